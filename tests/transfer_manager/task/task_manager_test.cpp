#include <gtest/gtest.h>

#include <atomic>

#include "api/runtime.h"
#include "support/wait.h"
#include "transfer_manager/task/task_manager.h"
#include "transfer_manager/task/transmission_task.h"

namespace {

using tidewell::PendingTask;
using tidewell::Task_type;
using tidewell::TaskManager;
using tidewell::transmission_task;
using tidewell::Transmission_type;

// A task object without an engine: it only answers is_done and its kind.
class StubTask : public transmission_task {
 public:
  StubTask(int64_t id, Transmission_type type)
      : transmission_task(id, nullptr, pplx::cancellation_token_source(), nullptr, type) {}
  void start_task() override {}
  bool token_canceled() const { return cancellation_source.get_token().is_canceled(); }
  // Whether a request creating something on the service would be given up at once.
  bool creations_aborted() const { return create_request_stop().always_canceled(); }
};

std::shared_ptr<PendingTask> entry(int64_t id, int64_t group, bool folder = false) {
  return std::make_shared<PendingTask>(id, group, pplx::cancellation_token_source(), nullptr, nullptr, folder);
}

std::vector<int64_t> ids_of(const std::vector<std::shared_ptr<PendingTask>>& batch) {
  std::vector<int64_t> ids;
  for (const auto& e : batch) ids.push_back(e->task_id);
  return ids;
}

// Puts `n` running file tasks of the direction in place, ids from `first`.
std::vector<std::shared_ptr<StubTask>> run_files(TaskManager& manager, Task_type type, int n, int64_t first) {
  std::vector<std::shared_ptr<StubTask>> tasks;
  const auto kind = type == tidewell::download_task_type ? Transmission_type::download_file : Transmission_type::upload_file;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(std::make_shared<StubTask>(first + i, kind));
    manager.add_running_task(type, first + i, tasks.back());
  }
  return tasks;
}

TEST(TaskManager, ThirtyQueuedDownloadsTakeTwentyFiveThenFreedSlots) {
  TaskManager manager;
  for (int64_t id = 1; id <= 30; ++id) manager.add_pending_task(tidewell::download_task_type, entry(id, id));
  auto first = manager.get_pending_tasks(tidewell::download_task_type);
  ASSERT_EQ(first.size(), 25u);
  std::vector<std::shared_ptr<StubTask>> running;
  for (const auto& e : first) {
    running.push_back(std::make_shared<StubTask>(e->task_id, Transmission_type::download_file));
    manager.add_running_task(tidewell::download_task_type, e->task_id, running.back());
  }
  EXPECT_TRUE(manager.get_pending_tasks(tidewell::download_task_type).empty());

  for (int i = 0; i < 3; ++i) running[i]->finish_task("");
  auto second = manager.get_pending_tasks(tidewell::download_task_type);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(manager.running_count(tidewell::download_task_type), 22u);  // finished ones dropped
  EXPECT_FALSE(manager.is_running_task(tidewell::download_task_type, running[0]->get_task_id()));
}

TEST(TaskManager, FolderEntriesNeedAFreeSlotButDoNotUseOne) {
  TaskManager manager;
  auto full = run_files(manager, tidewell::download_task_type, 25, 100);
  manager.add_pending_task(tidewell::download_task_type, entry(1, 1, true));
  EXPECT_TRUE(manager.get_pending_tasks(tidewell::download_task_type).empty());
  EXPECT_TRUE(manager.is_pending_task(tidewell::download_task_type, 1));

  full.back()->finish_task("");  // 24 running
  manager.add_pending_task(tidewell::download_task_type, entry(2, 1));
  manager.add_pending_task(tidewell::download_task_type, entry(3, 1));
  EXPECT_EQ(ids_of(manager.get_pending_tasks(tidewell::download_task_type)), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(manager.is_pending_task(tidewell::download_task_type, 3));
}

TEST(TaskManager, LimitIsPerDirectionAndRunningFoldersDoNotCount) {
  TaskManager manager;
  auto downloads = run_files(manager, tidewell::download_task_type, 25, 100);
  auto folder = std::make_shared<StubTask>(500, Transmission_type::upload_folder);
  manager.add_running_task(tidewell::upload_task_type, 500, folder);
  auto uploads = run_files(manager, tidewell::upload_task_type, 24, 200);
  manager.add_pending_task(tidewell::upload_task_type, entry(1, 1));
  manager.add_pending_task(tidewell::upload_task_type, entry(2, 2));
  EXPECT_EQ(manager.get_pending_tasks(tidewell::upload_task_type).size(), 1u);
}

TEST(TaskManager, RunningAndPendingBookkeeping) {
  TaskManager manager;
  auto first = std::make_shared<StubTask>(7, Transmission_type::download_file);
  auto second = std::make_shared<StubTask>(7, Transmission_type::download_file);
  manager.add_running_task(tidewell::download_task_type, 7, first);
  manager.add_running_task(tidewell::download_task_type, 7, second);
  EXPECT_EQ(second.use_count(), 1);  // the second one was not kept
  EXPECT_FALSE(manager.is_running_task(tidewell::upload_task_type, 7));

  // A folder's children wait under its key and are found by their own ids.
  manager.add_pending_task(tidewell::download_task_type, entry(10, 10, true));
  manager.add_pending_task(tidewell::download_task_type, entry(11, 10));
  manager.add_pending_task(tidewell::download_task_type, entry(12, 10));
  EXPECT_TRUE(manager.is_pending_task(tidewell::download_task_type, 12));
  manager.remove_pending_task(11, tidewell::download_task_type);  // a child's id names no group
  EXPECT_TRUE(manager.is_pending_task(tidewell::download_task_type, 11));
  auto taken = manager.remove_pending_entries(11, tidewell::download_task_type);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_FALSE(manager.is_pending_task(tidewell::download_task_type, 11));
  manager.remove_pending_task(10, tidewell::download_task_type);
  EXPECT_FALSE(manager.is_pending_task(tidewell::download_task_type, 12));

  std::unordered_set<int64_t> ids{7, 8};
  EXPECT_EQ(manager.remove_and_get_running_task(ids, tidewell::download_task_type), std::vector<int64_t>{7});
  EXPECT_EQ(ids, std::unordered_set<int64_t>{8});
  EXPECT_TRUE(first->is_canceled());
  EXPECT_TRUE(first->token_canceled());
}

// An id queued in two groups stays pending until its last entry leaves, whichever way each goes.
TEST(TaskManager, AnIdQueuedTwiceIsPendingUntilItsLastEntryLeaves) {
  TaskManager manager;
  const auto down = tidewell::download_task_type;
  manager.add_pending_task(down, entry(20, 20));
  manager.add_pending_task(down, entry(20, 30, false));
  manager.add_pending_task(down, entry(21, 30));
  manager.remove_pending_task(30, down);  // the group of the second entry
  EXPECT_TRUE(manager.is_pending_task(down, 20));
  EXPECT_FALSE(manager.is_pending_task(down, 21));
  manager.add_pending_task(down, entry(20, 40));
  EXPECT_EQ(manager.remove_pending_entries(20, down).size(), 2u);
  EXPECT_FALSE(manager.is_pending_task(down, 20));
  EXPECT_TRUE(manager.remove_pending_entries(20, down).empty());

  manager.add_pending_task(down, entry(20, 20));
  manager.add_pending_task(down, entry(20, 50));
  EXPECT_EQ(ids_of(manager.get_pending_tasks(down)), (std::vector<int64_t>{20, 20}));
  EXPECT_FALSE(manager.is_pending_task(down, 20));
  EXPECT_FALSE(manager.is_pending_task(tidewell::upload_task_type, 20));
}

// A run ends when its task leaves the running set, whichever way it leaves: whoever waits for that
// end is told once, on a task of its own. An object taken out before it finished is stopping for
// as long as it lives unfinished.
TEST(TaskManager, TheEndOfARunIsToldOnceWhicheverWayItLeaves) {
  const auto down = tidewell::download_task_type;
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "finished");
    TaskManager manager;
    auto task = std::make_shared<StubTask>(7, Transmission_type::download_file);
    manager.add_running_task(down, 7, task);
    auto told = std::make_shared<std::atomic<int>>(0);
    EXPECT_TRUE(manager.await_run_end(down, 7, [told] { ++*told; }));
    EXPECT_FALSE(manager.await_run_end(down, 8, [told] { ++*told; }));  // not running
    EXPECT_FALSE(manager.await_run_end(tidewell::upload_task_type, 7, [told] { ++*told; }));
    if (paused) {
      std::unordered_set<int64_t> ids{7};
      manager.remove_and_get_running_task(ids, down);
    } else {
      task->finish_task("");
      // Finished but still in the running set: its run has ended, nothing waits for it.
      EXPECT_FALSE(manager.await_run_end(down, 7, [told] { ++*told; }));
      manager.get_pending_tasks(down);
    }
    EXPECT_TRUE(tidewell::test::wait_until([&] { return told->load() == 1; }));
    EXPECT_EQ(manager.is_stopping(down, 7), paused);
    manager.drop_finished_tasks();
    EXPECT_EQ(told->load(), 1);
    if (paused) {
      task->finish_task("");
      EXPECT_FALSE(manager.is_stopping(down, 7));
    }
  }
  // An object stopped and then let go (destroyed) is not stopping either.
  TaskManager manager;
  manager.add_running_task(down, 9, std::make_shared<StubTask>(9, Transmission_type::download_file));
  std::unordered_set<int64_t> ids{9};
  manager.remove_and_get_running_task(ids, down);
  EXPECT_FALSE(manager.is_stopping(down, 9));
}

// A queued start of a task that runs, or whose stopped object still acts, waits in its place: the
// entries behind it are taken, it takes no slot, and it is the first of its queue once it is free.
// A stopped entry leaves without a slot too.
TEST(TaskManager, AnEntryThatMustWaitKeepsItsPlaceAndTakesNoSlot) {
  const auto down = tidewell::download_task_type;
  TaskManager manager;
  auto others = run_files(manager, down, 23, 100);  // two slots free
  auto stopped = std::make_shared<StubTask>(7, Transmission_type::download_file);
  manager.add_running_task(down, 7, stopped);
  std::unordered_set<int64_t> paused{7};
  manager.remove_and_get_running_task(paused, down);
  ASSERT_TRUE(manager.is_stopping(down, 7));
  auto halted = entry(11, 5);
  halted->cancellation_source.cancel();
  for (const auto& queued : {entry(7, 5), halted, entry(100, 5), entry(8, 5), entry(9, 5)}) {
    manager.add_pending_task(down, queued);
  }
  EXPECT_EQ(ids_of(manager.get_pending_tasks(down)), (std::vector<int64_t>{8, 9}));
  EXPECT_TRUE(manager.is_pending_task(down, 7));
  EXPECT_TRUE(manager.is_pending_task(down, 100));
  EXPECT_FALSE(manager.is_pending_task(down, 11));

  manager.add_pending_task(down, entry(10, 5));
  stopped->finish_task("");
  others.front()->finish_task("");  // 22 running: three slots, one for each free entry
  EXPECT_EQ(ids_of(manager.get_pending_tasks(down)), (std::vector<int64_t>{7, 100, 10}));
}

// Cancel and remove give up every request of a running object and of one that a pause stopped
// earlier, those that create something on the service included; a pause alone does not.
TEST(TaskManager, AbortingReachesRunningAndStoppingObjects) {
  const auto up = tidewell::upload_task_type;
  TaskManager manager;
  auto running = std::make_shared<StubTask>(1, Transmission_type::upload_file);
  auto stopping = std::make_shared<StubTask>(2, Transmission_type::upload_file);
  auto other = std::make_shared<StubTask>(3, Transmission_type::upload_file);
  for (const auto& task : {running, stopping, other}) manager.add_running_task(up, task->get_task_id(), task);
  std::unordered_set<int64_t> paused{2};
  manager.remove_and_get_running_task(paused, up);
  EXPECT_TRUE(stopping->token_canceled());
  EXPECT_FALSE(stopping->creations_aborted());

  manager.abort_requests({1, 2}, up);
  EXPECT_TRUE(running->creations_aborted());
  EXPECT_TRUE(stopping->creations_aborted());
  EXPECT_FALSE(other->creations_aborted());
  EXPECT_FALSE(running->token_canceled());  // it still runs until taken out
}

// The first background work of a process sizes the pool that runs it: a run's end reported before
// any engine exists leaves the pool to be installed, not pplx's default scheduler in its place.
TEST(TaskManager, AReportedRunEndRunsOnThePool) {
  const auto down = tidewell::download_task_type;
  TaskManager manager;
  manager.add_running_task(down, 7, std::make_shared<StubTask>(7, Transmission_type::download_file));
  auto told = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(manager.await_run_end(down, 7, [told] { *told = true; }));
  std::unordered_set<int64_t> ids{7};
  manager.remove_and_get_running_task(ids, down);
  ASSERT_TRUE(tidewell::test::wait_until([&] { return told->load(); }));
  EXPECT_NO_THROW(tidewell::runtime::ensure_thread_pool());
}

TEST(TaskManager, OtherDirectionValuesDoNothing) {
  TaskManager manager;
  const auto bad = static_cast<Task_type>(2);
  manager.add_pending_task(bad, entry(1, 1));
  manager.add_running_task(bad, 1, std::make_shared<StubTask>(1, Transmission_type::download_file));
  EXPECT_FALSE(manager.is_pending_task(bad, 1));
  EXPECT_FALSE(manager.is_running_task(bad, 1));
  EXPECT_TRUE(manager.get_pending_tasks(bad).empty());
  std::unordered_set<int64_t> ids{1};
  EXPECT_TRUE(manager.remove_and_get_running_task(ids, bad).empty());
  EXPECT_FALSE(manager.is_pending_task(tidewell::download_task_type, 1));
  EXPECT_FALSE(manager.is_pending_task(tidewell::upload_task_type, 1));
}

}  // namespace
