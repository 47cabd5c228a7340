/*
 * Exercises the transfer engine's scheduling on fake tasks held in a registry. start_task puts ids
 * into a pending set; a pass moves them to the running set as far as the limit per direction
 * allows, and a start-up task then starts them in turn on another thread, so results are awaited
 * rather than read at once. Some tests drive passes by hand through pass or run_task, the others
 * start the timer, whose ticks run the passes and on every sixth tick call the report sinks. Sinks
 * and registry are filled from other threads, so their contents are read under their mutexes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "engine_fixture.h"
#include "support/log_capture.h"

namespace tidewell::test {
namespace {

using SchedulerTest = EngineTest;

TEST_F(SchedulerTest, ThirtyDownloadsStartTwentyFiveThenTheRestAsSlotsFree) {
  const auto ids = add_downloads(30);
  engine->start_task(ids, download_task_type);
  // The argument is the total of starts since the test began, not the starts of this pass: 25
  // here, 28 after three tasks end, 30 after two more.
  pass(25);
  EXPECT_EQ(registry->started_count(), 25u);
  EXPECT_EQ(engine->task_manager.running_count(download_task_type), 25u);
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(),
                          [&](int64_t id) { return engine->task_manager.is_pending_task(download_task_type, id); }),
            5);

  engine->run_task();  // nothing is free
  EXPECT_EQ(engine->task_manager.running_count(download_task_type), 25u);

  auto finish_running = [&](int n) {
    // Ends at most n running tasks: with n = 3 the counter reads 3, 2, 1 for the tasks that are
    // finished and 0 at the fourth, which breaks out.
    for (const int64_t id : engine->task_manager.running_ids(download_task_type)) {
      if (n-- == 0) break;
      registry->task(id)->finish_task("");
    }
  };
  finish_running(3);
  pass(28);
  // 28 started less 3 finished is 25 again, so the freed slots were refilled and not exceeded.
  EXPECT_EQ(engine->task_manager.running_count(download_task_type), 25u);
  finish_running(2);
  pass(30);
  std::lock_guard lock(registry->mutex);
  // Sets compare without regard to order, because which waiting task gets a freed slot is not part
  // of the check.
  std::set<int64_t> started(registry->started.begin(), registry->started.end());
  EXPECT_EQ(started, std::set<int64_t>(ids.begin(), ids.end()));
}

TEST_F(SchedulerTest, LimitIsPerDirectionAndFolderTasksAreNotCounted) {
  // One download short of the limit of 25 and uploads exactly at it. All 49 start, which a limit
  // shared by both directions would prevent.
  const auto downloads = add_downloads(24);
  const auto uploads = add_uploads(25);
  engine->start_task(downloads, download_task_type);
  engine->start_task(uploads, upload_task_type);
  pass(49);
  EXPECT_EQ(engine->task_manager.running_count(upload_task_type), 25u);

  const int64_t folder = add_download_folder();
  engine->start_task({folder}, download_task_type);
  pass(50);  // the folder is taken and leaves the 25th file slot free
  EXPECT_TRUE(registry->was_started(folder));
  const int64_t file = add_download();
  const int64_t extra = add_download();
  // No direction is given here, so it has to come from the stored record; the count of running
  // downloads below shows that the started one landed there.
  engine->start_task({file, extra}, lookup_task_type);
  pass(51);
  // Unequal flags mean exactly one of the two started, without fixing which one.
  EXPECT_NE(registry->was_started(file), registry->was_started(extra));  // one slot was free
  // 24 files, the folder and one more file make 26: the running set holds folders too, while the
  // limit of 25 is applied to files alone.
  EXPECT_EQ(engine->task_manager.running_count(download_task_type), 26u);
}

TEST_F(SchedulerTest, StartTaskQueuesOnlyWhatIsNeitherPendingNorRunning) {
  const int64_t id = add_download();
  store().mark_task_finished(id, R"({"type":"network_error"})", nullptr);
  engine->start_task({id});
  // Reading the changed ids also empties them, which is why the later checks for an empty set
  // speak only of the start_task call just before them.
  EXPECT_EQ(take_changed(), std::unordered_set<int64_t>{id});
  EXPECT_EQ(load(id)->status, pending);

  // Marks the stored record as finished while the id still waits in memory, so that the two
  // disagree when start_task is called again.
  store().mark_task_finished(id, R"({"type":"network_error"})", nullptr);
  engine->start_task({id});  // already pending: the stored state is still cleared
  EXPECT_TRUE(take_changed().empty());
  EXPECT_EQ(load(id)->finish_time, 0);
  EXPECT_EQ(load(id)->error, "");

  // Moves the id from pending to running. Were the next call to queue it again, one task could be
  // started twice.
  pass(1);
  engine->start_task({id});  // running
  EXPECT_TRUE(take_changed().empty());
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, id));
}

// A closing owner's engine starts nothing more: neither what was queued before nor what a
// creation still in flight queues after.
TEST_F(SchedulerTest, ClosedEngineQueuesAndStartsNothing) {
  // The first id is queued before the close and the second after it, so both sides of the close
  // are covered by one pass.
  const auto ids = add_downloads(2);
  engine->start_task({ids[0]}, download_task_type);
  engine->close();
  engine->start_task({ids[1]}, download_task_type);
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, ids[1]));
  engine->run_task();
  EXPECT_EQ(engine->task_manager.running_count(download_task_type), 0u);
  EXPECT_EQ(registry->started_count(), 0u);
  EXPECT_EQ(load(ids[1])->finish_time, 0);  // still stored for the next engine
}

// A task holds its engine: one that ends after the close still leaves the running set, or the
// engine would never be destroyed.
TEST_F(SchedulerTest, ClosedEngineLetsGoOfTasksThatEndAfterTheClose) {
  const auto ids = add_downloads(2);
  engine->start_task(ids, download_task_type);
  pass(2);
  engine->close();
  // Only the first task ends, so the second must be exactly what remains in the running set after
  // the pass.
  registry->task(ids[0])->finish_task("");
  engine->run_task();
  EXPECT_EQ(engine->task_manager.running_ids(download_task_type), std::vector<int64_t>{ids[1]});
}

TEST_F(SchedulerTest, MissingRecordIsQueuedAsDownloadAndDropped) {
  LogCapture capture;
  // No record has this id, so no direction can be looked up. It is queued as a download all the
  // same, and the pass that fails to load it removes it without making it a running task.
  engine->start_task({4242});
  EXPECT_TRUE(engine->task_manager.is_pending_task(download_task_type, 4242));
  engine->run_task();
  EXPECT_TRUE(capture.contains("task[4242] can not find record", "WARNING")) << capture.dump();
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, 4242));
  EXPECT_FALSE(engine->task_manager.is_running_task(download_task_type, 4242));
}

TEST_F(SchedulerTest, FailedStartDoesNotStrandTheOthers) {
  LogCapture capture;
  const auto ids = add_downloads(3);
  // Must be set before the pass, since the start-up task consults it on its own thread. The middle
  // id is chosen so that one task comes after the failure.
  registry->fail_start.insert(ids[1]);
  engine->start_task(ids, download_task_type);
  pass(3);
  // The error is stored by the start-up task, possibly after pass has returned, so it is awaited.
  ASSERT_TRUE(wait_until([&] { return !load(ids[1])->error.empty(); }));
  EXPECT_TRUE(capture.contains("run task faied, what:start failed", "ERROR")) << capture.dump();
  EXPECT_NE(load(ids[1])->error.find("unknown_error"), std::string::npos);
  EXPECT_TRUE(registry->was_started(ids[2]));
  EXPECT_TRUE(wait_until([&] { return take_changed().count(ids[1]) != 0; }));
  // Another pass after the failure: the failed task must no longer hold a place in the running
  // set, while its neighbour keeps its own.
  engine->run_task();
  EXPECT_FALSE(engine->task_manager.is_running_task(download_task_type, ids[1]));
  EXPECT_TRUE(engine->task_manager.is_running_task(download_task_type, ids[2]));
}

TEST_F(SchedulerTest, CancelledEntryIsNeverStarted) {
  const int64_t id = add_download();
  pplx::cancellation_token_source source;
  source.cancel();
  // Added directly rather than through start_task, so that the entry carries a token which is
  // already cancelled when the pass meets it.
  engine->task_manager.add_pending_task(
      download_task_type, std::make_shared<PendingTask>(id, id, source, engine->progress_manager->create_guard(id),
                                                        nullptr, false));
  // A second task that does start gives pass something to wait for. Without it, the cancelled one
  // not having started could just mean that no pass had got that far.
  const int64_t other = add_download();
  engine->start_task({other}, download_task_type);
  pass(1);
  EXPECT_FALSE(registry->was_started(id));
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, id));
}

// Paused between the pass that selected it and its start, a folder's child never starts, and its
// folder hears that it ended (or the folder would wait for it forever).
TEST_F(SchedulerTest, TaskPausedBeforeTheStartUpTaskReachesItIsNeverStartedAndItsFolderIsTold) {
  const auto ids = add_downloads(3);
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership, because the start hook keeps using the gate on the start-up task's thread
  // and may outlast the test body if an assertion returns early.
  auto gate = std::make_shared<Gate>();
  registry->on_start = [gate, blocker = ids[0]](TestTask& task) {
    if (task.get_task_id() != blocker) return;
    std::unique_lock lock(gate->m);
    // Bounded, so a failed assertion below ends the test instead of hanging the start-up task.
    gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
  };
  struct Ended {
    std::mutex m;
    std::vector<std::pair<int64_t, bool>> calls;
  };
  auto ended = std::make_shared<Ended>();
  const auto on_end = [ended](int64_t id, bool ok) {
    std::lock_guard lock(ended->m);
    ended->calls.emplace_back(id, ok);
  };
  // One queue keeps its order: the start-up task starts ids[0], ids[1], ids[2] in turn.
  for (const int64_t id : ids) {
    // The three share ids[0] as second argument but have a token source each, so pausing ids[1]
    // cancels neither of its neighbours.
    engine->task_manager.add_pending_task(
        download_task_type, std::make_shared<PendingTask>(id, ids[0], pplx::cancellation_token_source(),
                                                          engine->progress_manager->create_guard(id), on_end, false));
  }
  pass(1);  // the start-up task now waits inside the first task's start
  // At this point ids[1] has been selected but its turn cannot come while ids[0] blocks, so the
  // pause is certain to fall between the two steps.
  engine->pause_task({ids[1]});
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  // ids[2] comes last, so once it has started the turn of ids[1] is over and the checks that it
  // never started are conclusive.
  ASSERT_TRUE(wait_until([&] { return registry->was_started(ids[2]); }));
  EXPECT_FALSE(registry->was_started(ids[1]));
  EXPECT_EQ(registry->task(ids[1]), nullptr);
  const auto calls = [&] {
    std::lock_guard lock(ended->m);
    return ended->calls;
  };
  ASSERT_TRUE(wait_until([&] { return !calls().empty(); }));
  // Exactly one call, with false for the paused task. ids[0] and ids[2] are still running and so
  // report no end.
  EXPECT_EQ(calls(), (std::vector<std::pair<int64_t, bool>>{{ids[1], false}}));
}

// The sinks of one report tick, as they were called.
struct SinkLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<uint64_t> progress_ticks;
  std::vector<std::vector<int64_t>> status_batches;
  std::vector<std::unordered_map<int64_t, UploadFoldersCreateProgressInfo>> folder_batches;
  std::size_t progress_count() {
    // Takes the mutex itself, so it must not be called by a holder of that mutex: std::mutex is
    // not recursive.
    std::lock_guard lock(mutex);
    return progress_ticks.size();
  }
};

TEST_F(SchedulerTest, ReportsEverySixthTickInOrderProgressStatusFolders) {
  auto log = std::make_shared<SinkLog>();
  // The engine keeps the callback, so a shared pointer captured in it would make the engine own
  // itself and never be destroyed.
  std::weak_ptr<Transferee> weak = engine;
  engine->register_task_progress_updated_callback([log, weak](std::vector<TaskProgressInfo>) {
    auto engine = weak.lock();
    std::lock_guard lock(log->mutex);
    log->calls.push_back("progress");
    if (engine) log->progress_ticks.push_back(engine->timer_ticks());
  });
  engine->register_task_status_updated_callback([log](std::vector<int64_t> ids) {
    std::lock_guard lock(log->mutex);
    log->calls.push_back("status");
    log->status_batches.push_back(ids);
  });
  engine->register_folders_create_progress_updated_callback(
      [log](std::unordered_map<int64_t, UploadFoldersCreateProgressInfo> map) {
        std::lock_guard lock(log->mutex);
        log->calls.push_back("folders");
        log->folder_batches.push_back(map);
      });
  // Two notices for one id before the first report must merge into a single entry, and of the two
  // folder counts for id 8 the later one, 3, must win.
  engine->notify_task_status_updated(5);
  engine->notify_task_status_updated(5);
  engine->update_folders_create_progress(8, 4, 1);
  engine->update_folders_create_progress(8, 4, 3);
  engine->start_timer_task();

  ASSERT_TRUE(wait_until([&] { return log->progress_count() >= 3; }, std::chrono::seconds(30)));
  // The timer is still running, so more reports may have come in by now. Holding the mutex freezes
  // the log, and only its first five calls are compared.
  std::lock_guard lock(log->mutex);
  // Ticks 6, 12, 18: the tick counter reads 5, 11, 17 while the tick runs.
  for (auto tick : log->progress_ticks) EXPECT_EQ(tick % Transferee::kReportEveryTicks, 5u) << tick;
  ASSERT_GE(log->calls.size(), 5u);
  // The first report makes three calls. The next two make only the progress call, as no status or
  // folder change is left to deliver.
  EXPECT_EQ(std::vector<std::string>(log->calls.begin(), log->calls.begin() + 5),
            (std::vector<std::string>{"progress", "status", "folders", "progress", "progress"}));
  ASSERT_EQ(log->status_batches.size(), 1u);
  EXPECT_EQ(log->status_batches[0], std::vector<int64_t>{5});
  ASSERT_EQ(log->folder_batches.size(), 1u);
  EXPECT_EQ(log->folder_batches[0].at(8).created_folder_count, 3);
}

TEST_F(SchedulerTest, SecondTimerStartLeavesOneTimer) {
  // The count is static and spans engines, so a timer left from an earlier test has to end before
  // the counts below mean anything.
  ASSERT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }));
  engine->start_timer_task();
  engine->start_timer_task();
  // The first one ends at its next wake-up; then exactly one stays.
  ASSERT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 1; }));
  const uint64_t base = engine->timer_ticks();
  const auto start = std::chrono::steady_clock::now();
  while (engine->timer_ticks() < base + 10) {
    EXPECT_EQ(Transferee::active_timer_tasks(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
  // Two timers would tick twice as fast.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9 * Transferee::kTimerIntervalMs));
}

TEST_F(SchedulerTest, ThrowingSinkIsLoggedAndSchedulingAndReportsGoOn) {
  LogCapture capture;
  auto log = std::make_shared<SinkLog>();
  auto throws = std::make_shared<std::atomic<int>>(1);
  engine->register_task_status_updated_callback([log, throws](std::vector<int64_t> ids) {
    // fetch_sub returns the value before the subtraction: 1 on the first call, which throws, then
    // 0 and below, which do not.
    if (throws->fetch_sub(1) > 0) throw std::runtime_error("status sink failed");
    std::lock_guard lock(log->mutex);
    log->status_batches.push_back(ids);
  });
  engine->notify_task_status_updated(41);
  engine->start_timer_task();
  ASSERT_TRUE(wait_until([&] { return capture.contains("status sink failed", "ERROR"); }, std::chrono::seconds(30)))
      << capture.dump();

  // The timer goes on: a task queued now is started, and a later change reaches the sink.
  const int64_t id = add_download();
  engine->start_task({id}, download_task_type);
  engine->notify_task_status_updated(42);
  EXPECT_TRUE(wait_until([&] { return registry->was_started(id); }, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(log->mutex);
        // Every batch is searched, since 42 may arrive in any of them and possibly together with
        // other ids.
        for (const auto& batch : log->status_batches) {
          if (std::find(batch.begin(), batch.end(), 42) != batch.end()) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
}

TEST_F(SchedulerTest, TickSkipsItsPassWhileTheOperationLockIsTakenButStillReports) {
  auto log = std::make_shared<SinkLog>();
  engine->register_task_status_updated_callback([log](std::vector<int64_t> ids) {
    std::lock_guard lock(log->mutex);
    log->status_batches.push_back(ids);
  });
  const int64_t id = add_download();
  engine->start_task({id}, download_task_type);
  {
    // Taken before the timer starts, so that not even the first tick can run a pass.
    std::unique_lock held(engine->operation_lock);
    engine->notify_task_status_updated(id);
    engine->start_timer_task();
    // The report needs no operation lock: it arrives while every pass is skipped.
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lock(log->mutex);
          return !log->status_batches.empty();
        },
        std::chrono::seconds(30)));
    // The first report comes during the sixth tick, when the counter reads 5. At least five ticks
    // have therefore gone by without starting the task.
    EXPECT_GE(engine->timer_ticks(), static_cast<uint64_t>(Transferee::kReportEveryTicks - 1));
    EXPECT_FALSE(registry->was_started(id));
    EXPECT_TRUE(engine->task_manager.is_pending_task(download_task_type, id));
  }
  // The first tick after the lock is free runs the pass.
  EXPECT_TRUE(wait_until([&] { return registry->was_started(id); }, std::chrono::seconds(30)));
}

TEST_F(SchedulerTest, TaskWhoseClassCannotBeBuiltFinishesWithUnknownErrorAndItsFolderIsTold) {
  const int64_t folder = add_download_folder();
  const int64_t child = add_download(folder);
  const int64_t other = add_download();
  // Here building the task object fails, a step before the start that fail_start breaks, so there
  // is no task that could report its own end.
  registry->fail_create.insert(child);
  auto told = std::make_shared<std::atomic<int>>(0);
  engine->task_manager.add_pending_task(
      download_task_type,
      std::make_shared<PendingTask>(child, folder, pplx::cancellation_token_source(),
                                    engine->progress_manager->create_guard(child),
                                    [told, child](int64_t id, bool ok) {
                                      // Counts only a failed end of this child, so the final value
                                      // of 1 also shows that the folder was not told twice.
                                      if (id == child && !ok) ++*told;
                                    },
                                    false));
  engine->start_task({other}, download_task_type);
  pass(1);
  EXPECT_TRUE(wait_until([&] { return told->load() == 1; }));
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, child));
  EXPECT_FALSE(engine->task_manager.is_running_task(download_task_type, child));
  EXPECT_NE(load(child)->error.find("unknown_error"), std::string::npos) << load(child)->error;
  EXPECT_NE(load(child)->error.find("bad record"), std::string::npos);
  // Taken once and kept, because a second take would come back without the ids that the first one
  // removed.
  const auto changed = take_changed();
  EXPECT_EQ(changed.count(child), 1u);
  // The folder counts as changed along with its child, although only the child's record received
  // the error.
  EXPECT_EQ(changed.count(folder), 1u);
  // Later passes leave it alone.
  engine->run_task();
  EXPECT_EQ(told->load(), 1);
  EXPECT_TRUE(registry->was_started(other));
}

}  // namespace
}  // namespace tidewell::test
