/*
 * Supplies a transfer with request bytes and sorts the bytes that come back.
 * Response::write_data() picks a route at the first chunk of a response, from its status code, and
 * state_ holds that choice until reset(). Content goes to the subclass's write(), either memory or
 * a file, while error answers collect in error_body_. Returning fewer bytes than were offered is
 * how these classes make libcurl end the transfer.
 */
#include "http_client/src/http_body.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/limits.h"
#include "filesystem/filesystem.h"

namespace tidewell {


// ---------------------------------------------------------------- HttpRequestBody

HttpRequestBody::HttpRequestBody(std::vector<char>& data, ProgressCallback progress)
    : data_(std::move(data)), progress_(std::move(progress)) {
  // A moved-from vector is only valid but unspecified, so clearing it is what guarantees the
  // caller an empty one.
  data.clear();
}

size_t HttpRequestBody::read(char* buffer, size_t length) {
  // Cannot wrap below zero, because position_ only grows by n, which is at most left. With 10
  // bytes and a buffer of 4, calls return 4, 4, 2 and then 0.
  const size_t left = data_.size() - position_;
  const size_t n = std::min(length, left);
  if (n > 0) {
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
  }
  if (progress_) progress_(false, static_cast<int64_t>(n));
  return n;
}

void HttpRequestBody::reset() {
  position_ = 0;
  if (progress_) progress_(true, 0);
}

// ---------------------------------------------------------------- Response

void Response::reset() {
  error_body_.clear();
  state_ = 0;
  too_large_ = false;
}

size_t Response::write_data(const char* data, size_t length, void* easy_handle) {
  if (state_ == 0) {
    long status = 0;
    // Without a handle status stays 0, which counts as ordinary content that starts afresh.
    if (easy_handle != nullptr) curl_easy_getinfo(static_cast<CURL*>(easy_handle), CURLINFO_RESPONSE_CODE, &status);
    if (status < 400) {
      state_ = 1;
      // Only 206 continues content already held. A 200 to a resumed request carries the whole
      // content again, so the earlier bytes must go first. Later chunks pass false, or each would
      // wipe the one before.
      return write(data, length, status != 206);
    }
    state_ = 2;
  }
  if (state_ == 1) return write(data, length, false);
  if (!append_within_answer_bound(error_body_, data, length)) {
    too_large_ = true;
    return 0;  // ends the transfer
  }
  return length;
}

// ---------------------------------------------------------------- NormalHttpResponseBody

size_t NormalHttpResponseBody::write(const char* data, size_t length, bool restart) {
  if (restart) data_.clear();
  if (!append_within_answer_bound(data_, data, length)) {
    too_large_ = true;
    return 0;  // ends the transfer
  }
  return length;
}

std::string NormalHttpResponseBody::toString() const { return std::string(data_.begin(), data_.end()); }

void NormalHttpResponseBody::reset() {
  data_.clear();
  Response::reset();
}

// ---------------------------------------------------------------- FileHttpResponseBody

FileHttpResponseBody::FileHttpResponseBody(std::shared_ptr<FileStream> file, ProgressCallback progress)
    : file_(std::move(file)), progress_(std::move(progress)) {}

size_t FileHttpResponseBody::write(const char* data, size_t length, bool restart) {
  if (!file_) return 0;
  // A restart discards what the file holds (nothing to cut in an empty file or a device).
  if (restart && file_size() != 0 && !truncate(0)) return 0;  // a short write ends the transfer
  // The element size is 1, so the result counts bytes and can be compared with length directly.
  const size_t written = file_->write(data, 1, length);
  if (progress_) progress_(restart, static_cast<int64_t>(written));
  return written;
}

void FileHttpResponseBody::reset() { Response::reset(); }

int64_t FileHttpResponseBody::file_size() const {
  if (!file_ || !file_->seek(0, SEEK_END)) return -1;
  return file_->tell();
}

bool FileHttpResponseBody::truncate(int64_t size) const {
  return file_ && file_->truncate(size);
}

}  // namespace tidewell
