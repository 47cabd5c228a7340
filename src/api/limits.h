#pragma once
// Bounds both clients apply to what the service sends.

#include <cstddef>

namespace tidewell {

// The largest answer a client keeps in memory: a REST answer or the body of an error status.
// Far above any real listing; a larger answer ends its request with kAnswerTooLargeError.
// Downloads are written to files and have no such bound.
constexpr size_t kMaxAnswerBytes = size_t{64} * 1024 * 1024;
constexpr const char* kAnswerTooLargeError = "answer larger than 67108864 bytes";

// Appends `size` bytes to `buffer` (a std::string or std::vector<char>) unless it would then hold
// more than kMaxAnswerBytes: false then, and nothing is appended.
template <class Buffer>
bool append_within_answer_bound(Buffer& buffer, const char* data, size_t size) {
  if (buffer.size() + size > kMaxAnswerBytes) return false;
  buffer.insert(buffer.end(), data, data + size);
  return true;
}

}  // namespace tidewell
