/*
 * Checks that generated identifiers have the version 4 text form and do not repeat, also when
 * eight threads share one generator. The form is judged by a hand-written predicate, which is
 * first tried on texts it must refuse, so that a predicate accepting everything cannot make the
 * test pass.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transfer_manager/uuid_generator.h"

namespace {

using tidewell::UuidGenerator;

// 8-4-4-4-12 lower-case hex digits, version digit 4, variant digit one of 8, 9, a, b.
bool is_v4_text(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // In 01234567-89ab-4def-8123-456789abcdef index 14 is the 4 and index 19 the 8 that open the
  // third and fourth groups.
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(UuidGenerator, VersionFourTextInLowerCase) {
  UuidGenerator generator;
  // Each text breaks another rule: length, dashes (with the right length of 36), variant digit,
  // lower case, version digit.
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef0123", "01234567-89ab-4def-c123-456789abcdef",
                          "01234567-89AB-4def-8123-456789abcdef", "01234567-89ab-3def-8123-456789abcdef"}) {
    EXPECT_FALSE(is_v4_text(bad)) << bad;
  }
  for (int i = 0; i < 200; ++i) {
    const std::string text = generator.generate_uuid_str();
    ASSERT_TRUE(is_v4_text(text)) << text;
  }
}

TEST(UuidGenerator, UniqueAcrossThreadsSharingOneGenerator) {
  UuidGenerator generator;
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(generator.generate_uuid_str());
      // The lock covers only the merge, so the threads generate at the same time.
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  // A set drops duplicates, so 8 * 2000 = 16000 entries mean that no text came twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // Two generators are seeded apart.
  UuidGenerator other;
  EXPECT_EQ(seen.count(other.generate_uuid_str()), 0u);
}

}  // namespace
