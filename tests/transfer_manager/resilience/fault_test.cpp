// Faults across a mixed run: the fake service drops connections, stalls answers (released once
// both stalls hold a request), answers bursts of 5xx and sends bodies slowly while 50 transfers run. Every transfer
// ends byte-exact or with the error of the fault that stopped it, and once the facade is gone
// and the engine has wound down, no thread and no file descriptor is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <string>

#include "mixed_workload.h"
#include "support/transfer_fixture.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::size_t entries_in(const char* folder) {
  std::size_t count = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}
std::size_t open_fds() { return entries_in("/proc/self/fd"); }
std::size_t threads() { return entries_in("/proc/self/task"); }

std::size_t stalled(const FakeServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) count += request.fault == "stall";
  return count;
}

class FaultTest : public TransferFixture {
 protected:
  // Issues the workload and waits until every one of its top-level tasks has ended.
  std::vector<Task> run(const MixedWorkload& workload, std::chrono::milliseconds deadline) {
    const auto before = top_level_ids();
    workload.issue(manager());
    std::vector<Task> ended;
    const bool done = wait_until(
        [&] {
          ended.clear();
          std::size_t count = 0;
          for (const auto& task : all_tasks()) {
            if (before.count(task.id)) continue;
            ++count;
            if (task.finish_time == 0 || is_running(task.id) || is_pending(task.id)) return false;
            ended.push_back(task);
          }
          return count == workload.size();
        },
        deadline, milliseconds(20));
    EXPECT_TRUE(done) << "the transfers did not all end";
    return ended;
  }

  std::vector<Task> all_tasks() {
    auto tasks = manager().get_unfinished_task(0, 100000);
    auto finished = manager().get_finished_task(0, 100000);
    tasks.insert(tasks.end(), finished.begin(), finished.end());
    return tasks;
  }
};

TEST_F(FaultTest, MixedRunUnderFaultsEndsExactAndLeavesNoThreadOrDescriptor) {
  // Warm-up: the pools that live by design exist from here on.
  {
    MixedWorkload warm_up(cloud(), dir() / "warm", 1);
    for (const auto& task : run(warm_up, seconds(60))) EXPECT_EQ(task.error, "") << task.display_name;
  }
  make_manager();  // closes the warm-up's facade and waits until its engine is gone
  close_manager();
  const std::size_t fds_before = open_fds();
  const std::size_t threads_before = threads();
  make_manager();

  MixedWorkload workload(cloud(), dir() / "run", 2);
  // At most five faults per route: the client's own retries (five per request) always outlast
  // them, so every transfer must end successfully, whichever request meets which fault.
  FakeServer& s = server();
  const std::string download = "/api/v1/file/download/\\d+";
  s.drop(download, 2);
  s.fail_with(download, 503, R"({"error":"busy","status_code":503})", 2);
  s.stall(download, 1);
  s.slow_body(download, 64 * 1024, milliseconds(10));
  s.drop("/direct_upload/.+", 2);
  s.fail_with("/direct_upload/.+", 502, R"({"error":"bad_gateway","status_code":502})", 2);
  s.drop("/upload_server/multi_upload", 2);
  s.fail_with("/upload_server/multi_upload", 500, R"({"error":"internal","status_code":500})", 2);
  s.stall("/upload_server/multi_upload", 1);
  s.fail_with("/api/v1/file/info/\\d+", 503, R"({"error":"busy","status_code":503})", 2);
  s.drop("/api/v1/folder/create", 2);
  s.drop("/api/v1/folder/bulk_synced_info", 2);

  // The stalled answers are let go once both stalls hold a request (a release lets go only the
  // answers stalled at that moment), however long the run takes to reach them; the rest of the
  // run goes on meanwhile.
  std::thread releaser;
  std::atomic<bool> stop_releasing{false};
  releaser = std::thread([&] {
    wait_until([&] { return stop_releasing.load() || stalled(s) == 2; }, seconds(90), milliseconds(20));
    s.release_stalls();
  });
  const auto ended = run(workload, seconds(90));
  stop_releasing = true;
  releaser.join();

  for (const auto& task : ended) EXPECT_EQ(task.error, "") << task.display_name;
  // Every fault met a request.
  std::map<std::string, int> faults;
  for (const auto& request : s.requests()) {
    if (!request.fault.empty()) ++faults[request.fault];
  }
  EXPECT_EQ(faults["drop"], 10);
  EXPECT_EQ(faults["status"], 8);
  EXPECT_EQ(faults["stall"], 2);
  EXPECT_GT(faults["slow_body"], 0);
  workload.expect_uploads_exact();
  workload.expect_downloads_exact();

  close_manager();
  EXPECT_TRUE(wait_until([&] { return open_fds() <= fds_before; }, seconds(20)))
      << open_fds() << " descriptors open, " << fds_before << " before";
  EXPECT_TRUE(wait_until([&] { return threads() <= threads_before; }, seconds(20)))
      << threads() << " threads, " << threads_before << " before";
  make_manager();  // the fixture's tear-down closes one
}

}  // namespace
}  // namespace tidewell::test
