// The two settings read from the environment, each read once per process: every case runs in a
// fresh child process with the variable set (or unset) as the case says.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <atomic>
#include <future>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/runtime.h"
#include "api/share_link.h"
#include "support/fake_cloud.h"
#include "support/wait.h"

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

// The setting caps the pool, which starts its threads as tasks need them: none before the first
// task; as many tasks as the cap run at once (each blocks until all have arrived); one more waits
// for a free thread rather than a thread beyond the cap.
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
          // A sanitizer starts a helper thread of its own with the first thread: start it first.
          std::thread([] {}).join();
          const std::size_t before = threads_of_this_process();
          const std::size_t size = tidewell::runtime::ensure_thread_pool();
          const std::size_t idle = threads_of_this_process();
          std::atomic<std::size_t> arrived{0};
          // The held tasks block, not poll: a thousand threads waking every millisecond starve
          // every other test on a small machine.
          std::promise<void> release;
          const std::shared_future<void> released = release.get_future().share();
          std::atomic<bool> extra_ran{false};
          std::vector<pplx::task<void>> held;
          for (std::size_t i = 0; i < size; ++i) {
            held.push_back(pplx::create_task([&arrived, released] {
              ++arrived;
              released.wait();
            }));
          }
          const bool all_at_once = tidewell::test::wait_until([&] { return arrived.load() == size; });
          auto extra = pplx::create_task([&] { extra_ran = true; });
          const std::size_t busy = threads_of_this_process();
          const bool extra_waited = !extra_ran.load();
          release.set_value();
          extra.wait();
          pplx::when_all(held.begin(), held.end()).wait();
          std::cerr << "size " << size << " threads before " << before << " idle " << idle << " busy " << busy
                    << " all at once " << all_at_once << " extra waited " << extra_waited << std::endl;
          std::exit(size == c.expected && idle == before && all_at_once && extra_waited &&
                            busy == before + size
                        ? 0
                        : 1);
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
