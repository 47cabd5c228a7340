/*
 * Checks two process-wide resources: a thread pool whose size stays as first settled, and a count
 * of live CurlGlobal objects.
 */
#include <gtest/gtest.h>

#include <pplx/pplxtasks.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/curl_global.h"
#include "api/runtime.h"

namespace {

// Tasks that block until all of them run at once would deadlock a pool of fewer threads.
TEST(Runtime, PoolRunsManyBlockingTasksAtOnce) {
  const std::size_t threads = tidewell::runtime::ensure_thread_pool();
  ASSERT_GE(threads, 64u);
  // A later call that asks for another size still gets the first size back.
  EXPECT_EQ(tidewell::runtime::ensure_thread_pool(4), threads);

  // Stays below the 64 threads checked above, so every task can hold one.
  constexpr int kTasks = 60;
  std::atomic<int> arrived{0};
  std::vector<pplx::task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(pplx::create_task([&arrived] {
      ++arrived;
      while (arrived.load() < kTasks) std::this_thread::yield();
    }));
  }
  pplx::when_all(tasks.begin(), tasks.end()).wait();
  EXPECT_EQ(arrived.load(), kTasks);
}

TEST(Runtime, CurlGlobalIsCountedPerProcess) {
  // Compared relatively, since other users may already be counted.
  const int before = tidewell::CurlGlobal::users();
  {
    tidewell::CurlGlobal a;
    tidewell::CurlGlobal b;
    EXPECT_EQ(tidewell::CurlGlobal::users(), before + 2);
  }
  EXPECT_EQ(tidewell::CurlGlobal::users(), before);
}

}  // namespace
