#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transfer_manager/uuid_generator.h"

namespace {

using tidewell::UuidGenerator;

TEST(UuidGenerator, VersionFourTextInLowerCase) {
  UuidGenerator generator;
  const std::regex layout("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    const std::string text = generator.generate_uuid_str();
    ASSERT_TRUE(std::regex_match(text, layout)) << text;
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
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // Two generators are seeded apart.
  UuidGenerator other;
  EXPECT_EQ(seen.count(other.generate_uuid_str()), 0u);
}

}  // namespace
