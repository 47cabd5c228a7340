// The two settings read from the environment, each read once per process: every case runs in a
// fresh child process with the variable set (or unset) as the case says.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime.h"
#include "api/share_link.h"
#include "support/fake_cloud.h"

namespace {

void set_variable(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

struct PoolCase {
  std::optional<std::string> value;
  std::size_t expected;
};

TEST(Settings, PoolThreadsWithinRangeElseDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<PoolCase> cases = {
      {std::nullopt, 128}, {"8", 8}, {"300", 300}, {"1024", 1024}, {"7", 128},
      {"1025", 128},       {"", 128}, {"abc", 128}, {"16x", 128},   {"-16", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    set_variable("TIDEWELL_POOL_THREADS", c.value);
    EXPECT_EXIT(
        {
          const std::size_t size = tidewell::runtime::ensure_thread_pool();
          // The pool really has that many threads: a task makes it start them.
          pplx::create_task([] {}).wait();
          const std::size_t threads = threads_of_this_process();
          std::cerr << "size " << size << " threads " << threads << std::endl;
          std::exit(size == c.expected && threads >= c.expected && threads < c.expected + 16 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::unsetenv("TIDEWELL_POOL_THREADS");
}

struct SaltCase {
  std::optional<std::string> value;
  std::string expected;
};

TEST(Settings, ShareLinkSaltOfFourteenBytesElseDefault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string fallback = "tidewell#salt!";
  const std::vector<SaltCase> cases = {
      {std::nullopt, fallback},
      {"ABCDEFGHIJKLMN", "ABCDEFGHIJKLMN"},
      {"ABCDEFGHIJKLM", fallback},
      {"ABCDEFGHIJKLMNO", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    set_variable("TIDEWELL_SHARE_LINK_SALT", c.value);
    EXPECT_EXIT(
        {
          const bool ok = tidewell::share_link_salt() == c.expected &&
                          tidewell::share_link_verification_code("AUTH", "SHARE") ==
                              tidewell::test::FakeCloud::md5_hex("AUTH" + c.expected + "SHARE");
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::unsetenv("TIDEWELL_SHARE_LINK_SALT");
}

}  // namespace
