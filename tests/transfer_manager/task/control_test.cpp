#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "engine_fixture.h"
#include "support/log_capture.h"

namespace tidewell::test {
namespace {

const std::string kCanceled = R"({"type":"user_canceled"})";

class ControlTest : public EngineTest {
 protected:
  // Folder tasks queue their stored children under their own key when they start, as the
  // folder classes do; each child reports back through `child_results`.
  void SetUp() override {
    EngineTest::SetUp();
    registry->on_start = [results = child_results](TestTask& task) {
      if (task.get_transmission_type() != Transmission_type::download_folder) return;
      auto& engine = task.engine();
      for (const int64_t child : engine.storage->get_children_task(task.get_task_id(), nullptr)) {
        engine.task_manager.add_pending_task(
            download_task_type,
            std::make_shared<PendingTask>(child, task.get_task_id(), task.source(), task.guard()->create_sub(child),
                                          [results](int64_t id, bool ok) {
                                            std::lock_guard lock(results->mutex);
                                            results->values[id] = ok;
                                          },
                                          false));
      }
    };
  }

  struct Results {
    std::mutex mutex;
    std::map<int64_t, bool> values;
    bool has(int64_t id) {
      std::lock_guard lock(mutex);
      return values.count(id) != 0;
    }
    bool ok(int64_t id) {
      std::lock_guard lock(mutex);
      return values.at(id);
    }
  };

  // A folder download with `n` stored children.
  std::pair<int64_t, std::vector<int64_t>> add_folder_with_children(int n) {
    const int64_t folder = add_download_folder();
    std::vector<int64_t> children;
    for (int i = 0; i < n; ++i) children.push_back(add_download(folder));
    store().update_children_task_total(folder, n, nullptr);
    return {folder, children};
  }

  void wait_queued(const std::vector<int64_t>& children) {
    ASSERT_TRUE(wait_until([&] {
      return std::all_of(children.begin(), children.end(), [&](int64_t id) {
        return engine->task_manager.is_pending_task(download_task_type, id);
      });
    }));
  }

  // Fills `n` download slots with running top-level tasks.
  void occupy_download_slots(int n) {
    const auto ids = add_downloads(n);
    engine->start_task(ids, download_task_type);
    pass(registry->started_count() + n);
  }

  // Gives a stored download a temporary file.
  std::filesystem::path give_temp_file(int64_t id, const std::string& name) {
    const auto path = dir.write("temp/" + name, "partial");
    auto task = store().get_one_task(id, nullptr);
    auto record = std::static_pointer_cast<DownloadFileTask>(task->sub_task);
    record->local_temp_path = path.string();
    store().update_download_task(*record, nullptr);
    return path;
  }

  std::shared_ptr<Results> child_results = std::make_shared<Results>();
};

TEST_F(ControlTest, PausingAFolderStopsRunningChildrenAndDropsQueuedOnes) {
  occupy_download_slots(22);
  auto [folder, children] = add_folder_with_children(13);
  engine->start_task({folder}, download_task_type);
  pass(23);  // the folder runs and queues its 13 children
  wait_queued(children);
  pass(26);  // three slots were free
  std::vector<int64_t> running_children;
  for (const int64_t child : children) {
    if (engine->task_manager.is_running_task(download_task_type, child)) running_children.push_back(child);
  }
  ASSERT_EQ(running_children.size(), 3u);
  EXPECT_EQ(load(children[12])->status, pending);

  engine->register_task_progress_updated_callback([](std::vector<TaskProgressInfo>) {});
  for (std::size_t i = 0; i < running_children.size(); ++i) {
    registry->task(running_children[i])->guard()->update(100 * static_cast<int64_t>(i + 1));
  }
  engine->progress_manager->notify();
  take_changed();

  engine->pause_task({folder});
  const auto changed = take_changed();
  EXPECT_TRUE(changed.count(folder));
  for (std::size_t i = 0; i < running_children.size(); ++i) {
    const int64_t child = running_children[i];
    EXPECT_TRUE(changed.count(child)) << child;
    EXPECT_EQ(load(child)->transfer_size, 100 * static_cast<int64_t>(i + 1));
    EXPECT_FALSE(engine->task_manager.is_running_task(download_task_type, child));
  }
  for (const int64_t child : children) {
    EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, child)) << child;
    EXPECT_EQ(load(child)->status, stopped) << child;
    EXPECT_EQ(load(child)->finish_time, 0);  // paused, not finished
  }
  EXPECT_FALSE(engine->task_manager.is_running_task(download_task_type, folder));
  EXPECT_EQ(load(folder)->status, stopped);
  EXPECT_EQ(engine->task_manager.running_count(download_task_type), 22u);
}

TEST_F(ControlTest, QueuedChildStoppedByItsOwnIdNeverStarts) {
  occupy_download_slots(24);
  auto [folder, children] = add_folder_with_children(3);
  engine->start_task({folder}, download_task_type);
  pass(25);
  wait_queued(children);
  pass(26);  // one child runs, two wait
  std::vector<int64_t> queued;
  for (const int64_t child : children) {
    if (engine->task_manager.is_pending_task(download_task_type, child)) queued.push_back(child);
  }
  ASSERT_EQ(queued.size(), 2u);

  engine->cancel_task({queued[0]});
  engine->pause_task({queued[1]});
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, queued[0]));
  EXPECT_FALSE(engine->task_manager.is_pending_task(download_task_type, queued[1]));
  // The folder hears that neither will run.
  ASSERT_TRUE(wait_until([&] { return child_results->has(queued[0]) && child_results->has(queued[1]); }));
  EXPECT_FALSE(child_results->ok(queued[0]));
  EXPECT_FALSE(child_results->ok(queued[1]));
  EXPECT_EQ(load(queued[0])->error, kCanceled);
  EXPECT_EQ(load(queued[1])->finish_time, 0);

  // Free every slot: neither child starts.
  for (const int64_t id : engine->task_manager.running_ids(download_task_type)) {
    if (id != folder) registry->task(id)->finish_task("");
  }
  const auto before = registry->started_count();
  engine->run_task();
  engine->run_task();
  EXPECT_EQ(registry->started_count(), before);
  EXPECT_FALSE(registry->was_started(queued[0]));
  EXPECT_FALSE(registry->was_started(queued[1]));
}

TEST_F(ControlTest, CancelAndRemoveDeleteTemporaryFilesOfRunningAndPausedDownloads) {
  struct Case {
    const char* name;
    bool paused;
    bool remove;
  };
  const Case cases[] = {
      {"cancel running", false, false},
      {"cancel paused", true, false},
      {"remove running", false, true},
      {"remove paused", true, true},
  };
  std::size_t started = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_download();
    const auto temp = give_temp_file(id, c.name);
    engine->start_task({id}, download_task_type);
    pass(++started);
    if (c.paused) {
      engine->pause_task({id});
      EXPECT_TRUE(std::filesystem::exists(temp));  // a pause keeps it for the resume
    }
    if (c.remove) {
      engine->remove_task({id});
      EXPECT_EQ(load(id), nullptr);
    } else {
      engine->cancel_task({id});
      EXPECT_EQ(load(id)->error, kCanceled);
      EXPECT_EQ(load(id)->status, stopped);
    }
    EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST_F(ControlTest, CancelKeepsASuccessAndRemoveKeepsAFinishedFile) {
  const int64_t id = add_download();
  const auto file = give_temp_file(id, "done.bin");
  auto record = std::static_pointer_cast<DownloadFileTask>(store().get_one_task(id, nullptr)->sub_task);
  record->local_path = record->local_temp_path;  // the final name was the temporary one
  store().update_download_task(*record, nullptr);
  engine->start_task({id}, download_task_type);
  pass(1);
  registry->task(id)->finish_task("");
  const auto finished_at = load(id)->finish_time;
  ASSERT_NE(finished_at, 0);

  engine->cancel_task({id});
  EXPECT_EQ(load(id)->error, "");
  EXPECT_EQ(load(id)->finish_time, finished_at);
  engine->remove_task({id});
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ControlTest, RemovingAChildCorrectsItsParentAndIsDoneOnce) {
  LogCapture capture;
  auto [folder, children] = add_folder_with_children(3);
  store().mark_task_finished(children[0], "", nullptr);
  ASSERT_EQ(load(folder)->children_task_success_num, 1);
  take_changed();

  engine->remove_task({children[0], children[0]});
  EXPECT_EQ(capture.count("remove_task"), 1u);
  const auto changed = take_changed();
  EXPECT_TRUE(changed.count(folder));
  EXPECT_TRUE(changed.count(children[0]));
  EXPECT_EQ(load(children[0]), nullptr);
  EXPECT_EQ(load(folder)->children_task_total, 2);
  EXPECT_EQ(load(folder)->children_task_success_num, 0);
  EXPECT_TRUE(engine->removed_task_ids.count(children[0]));

  engine->remove_task({children[0]});
  EXPECT_TRUE(take_changed().empty());
  EXPECT_EQ(load(folder)->children_task_total, 2);

  engine->remove_task({folder});
  EXPECT_EQ(load(folder), nullptr);
  EXPECT_EQ(load(children[1]), nullptr);
  EXPECT_TRUE(engine->get_children_task(folder).empty());
}

TEST_F(ControlTest, StatusTable) {
  const int64_t finished = add_download();
  const int64_t running_file = add_download();
  const int64_t pending_file = add_upload();
  const int64_t idle_file = add_download();
  const int64_t folder_with_child = add_download_folder();
  const int64_t folder_without_child = add_upload_folder();
  const int64_t pending_folder = add_download_folder();
  const int64_t idle_folder = add_download_folder();
  const int64_t child_of_running = add_download(folder_with_child);
  const int64_t child_of_pending = add_download(pending_folder);
  const int64_t child_of_idle = add_download(idle_folder);
  const int64_t child_running = add_download(folder_with_child);
  store().mark_task_finished(finished, "", nullptr);

  auto queue = [&](int64_t id, Task_type type) {
    engine->task_manager.add_pending_task(type, std::make_shared<PendingTask>(id, id, pplx::cancellation_token_source(),
                                                                              nullptr, nullptr, false));
  };
  auto run = [&](int64_t id, Task_type type, Transmission_type kind) {
    engine->task_manager.add_running_task(
        type, id, std::make_shared<TestTask>(id, nullptr, pplx::cancellation_token_source(), engine, kind, registry));
  };
  queue(finished, download_task_type);
  queue(pending_file, upload_task_type);
  queue(pending_folder, download_task_type);
  run(running_file, download_task_type, Transmission_type::download_file);
  run(child_running, download_task_type, Transmission_type::download_file);
  run(folder_with_child, download_task_type, Transmission_type::download_folder);
  run(folder_without_child, upload_task_type, Transmission_type::upload_folder);
  engine->progress_manager->start(folder_with_child);
  engine->progress_manager->bind_child(folder_with_child, child_running);

  const std::vector<std::pair<int64_t, TaskStatus>> expected = {
      {finished, stopped},           {running_file, running},           {pending_file, pending},
      {idle_file, stopped},          {folder_with_child, running},      {folder_without_child, preparing},
      {pending_folder, pending},     {idle_folder, stopped},            {child_of_running, preparing},
      {child_of_pending, preparing}, {child_of_idle, stopped},          {child_running, running},
  };
  std::vector<int64_t> ids;
  for (const auto& [id, status] : expected) ids.push_back(id);
  ids.push_back(999999);
  const auto tasks = engine->get_task(ids);
  ASSERT_EQ(tasks.size(), ids.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(tasks[i]);
    EXPECT_EQ(tasks[i]->status, expected[i].second) << "task " << expected[i].first;
  }
  EXPECT_EQ(tasks.back(), nullptr);  // a missing id keeps its place

  const auto page = engine->get_children_task(folder_with_child, 1, 10);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]->status, preparing);
  EXPECT_EQ(page[1]->status, running);

  // Pages of any size and number, as JavaScript may ask for them: no overflow, a page past the
  // end is empty, a page before the first reads as the first.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::vector<std::tuple<int64_t, int64_t, std::size_t>> pages = {
      {2, 1, 1u},    {3, 1, 0u},    {kMax, 10, 0u}, {kMin, 10, 2u}, {2, kMax, 0u},
      {kMax, kMax, 0u}, {kMin, kMax, 2u}, {0, 10, 2u},  {kMin, kMin, 0u},
  };
  for (const auto& [page_num, count, size] : pages) {
    EXPECT_EQ(engine->get_children_task(folder_with_child, page_num, count).size(), size)
        << "page " << page_num << " of " << count;
  }
}

TEST_F(ControlTest, UnfinishedTasksListStoppedFirstThenActiveNewestFirst) {
  const auto ids = add_downloads(4);  // ascending ids
  engine->start_task({ids[1], ids[3]}, download_task_type);
  engine->task_manager.remove_pending_task(ids[1], download_task_type);
  engine->task_manager.add_running_task(
      download_task_type, ids[1],
      std::make_shared<TestTask>(ids[1], nullptr, pplx::cancellation_token_source(), engine,
                                 Transmission_type::download_file, registry));
  const auto page = engine->get_unfinished_task(0, 10);
  std::vector<int64_t> order;
  for (const auto& task : page) order.push_back(task.id);
  EXPECT_EQ(order, (std::vector<int64_t>{ids[2], ids[0], ids[3], ids[1]}));
}

TEST_F(ControlTest, StartAllRestartsFailedTasksWithTheirErrorCleared) {
  const int64_t failed = add_download();
  const int64_t ok = add_download();
  const int64_t upload = add_upload();
  store().mark_task_finished(failed, R"({"type":"network_error"})", nullptr);
  store().mark_task_finished(ok, "", nullptr);
  engine->start_all_unfinished_task_for_download();
  const auto task = load(failed);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->finish_time, 0);
  EXPECT_EQ(task->status, pending);
  EXPECT_EQ(load(ok)->status, stopped);
  EXPECT_FALSE(engine->task_manager.is_pending_task(upload_task_type, upload));

  engine->cancel_all_unfinished_task_for_download();
  EXPECT_EQ(load(failed)->error, kCanceled);
  EXPECT_EQ(load(ok)->error, "");
  engine->remove_all_finished_task_for_download();
  EXPECT_EQ(load(failed), nullptr);
  EXPECT_EQ(load(ok), nullptr);
  EXPECT_NE(load(upload), nullptr);
}

// Start-all tells the running tasks from the others, makes the others unfinished again and queues
// them in one exclusive section. A running task whose object has stored its failure, and leaves the
// running set before the queueing, is queued with that failure cleared, as a start by id does.
TEST_F(ControlTest, StartAllClearsTheEndOfATaskThatLeftTheRunningSetMeanwhile) {
  const std::string failure = R"({"type":"network_error"})";
  const int64_t task = add_download();
  // A failed task that is not running: start-all makes it unfinished again at its first step.
  const int64_t marker = add_download();
  store().mark_task_finished(marker, failure, nullptr);
  engine->start_task({task}, download_task_type);
  pass(1);
  const auto object = registry->task(task);
  ASSERT_TRUE(object);
  {
    // The object stores its failure; it is still in the running set.
    std::unique_lock lock(engine->operation_lock);
    store().mark_task_finished(task, failure, nullptr);
  }

  std::thread start_all;
  {
    // Held shared, the operation lock lets start-all through at most a shared section of its own.
    // The object ends once start-all has reset the marker there, or after a second (an exclusive
    // section waits for this lock from the start: the wait then runs to its end).
    std::shared_lock held(engine->operation_lock);
    start_all = std::thread([this] { engine->start_all_unfinished_task_for_download(); });
    wait_until([&] { return store().get_one_task(marker, nullptr)->error.empty(); }, std::chrono::seconds(1));
    object->transmission_task::finish_task(failure);
    engine->task_manager.drop_finished_tasks();
  }
  start_all.join();

  const auto queued = load(task);
  EXPECT_EQ(queued->error, "");
  EXPECT_EQ(queued->finish_time, 0);
  EXPECT_EQ(queued->status, pending);
  EXPECT_EQ(load(marker)->status, pending);
}

// A stopped object stores its success, and only then counts as ended; a start by id that comes in
// between keeps that success, as it keeps a running task's stored end. The start then finds the
// task finished and runs nothing.
TEST_F(ControlTest, AStartKeepsTheSuccessAStoppedObjectStoredBeforeItEnded) {
  const int64_t id = add_upload();
  engine->start_task({id}, upload_task_type);
  pass(1);
  auto object = registry->task(id);  // the paused object lives on, as one waiting for an answer does
  ASSERT_TRUE(object);
  engine->pause_task({id});
  ASSERT_TRUE(engine->task_manager.is_stopping(upload_task_type, id));
  {
    // The object's finishing has stored its success (committed under the operation lock).
    std::unique_lock lock(engine->operation_lock);
    store().mark_task_finished(id, "", nullptr);
  }
  engine->start_task({id});
  EXPECT_NE(load(id)->finish_time, 0) << "the start cleared the stored success";
  object->transmission_task::finish_task("");
  object.reset();
  engine->run_task();

  EXPECT_FALSE(engine->task_manager.is_pending_task(upload_task_type, id));
  EXPECT_EQ(registry->started_count(), 1u) << "the task ran again";
  const auto stored = load(id);
  EXPECT_NE(stored->finish_time, 0);
  EXPECT_EQ(stored->error, "");
}

// A run ends when its object goes, finished or not: an object the engine paused and let go before
// it finished (here before it ever started) leaves the progress reports after one last row.
TEST_F(ControlTest, APausedObjectThatGoesWithoutFinishingLeavesTheProgressReports) {
  std::vector<std::vector<TaskProgressInfo>> batches;
  engine->register_task_progress_updated_callback(
      [&batches](std::vector<TaskProgressInfo> rows) { batches.push_back(std::move(rows)); });
  const int64_t id = add_download();
  engine->start_task({id});
  pass(1);
  engine->progress_manager->notify();
  engine->pause_task({id});
  ASSERT_TRUE(wait_until([&] { return registry->task(id) == nullptr; }));
  engine->progress_manager->notify();
  engine->progress_manager->notify();
  ASSERT_EQ(batches.size(), 3u);
  const auto rows_of = [id](const std::vector<TaskProgressInfo>& batch) {
    return std::count_if(batch.begin(), batch.end(), [id](const TaskProgressInfo& row) { return row.task_id == id; });
  };
  EXPECT_EQ(rows_of(batches[0]), 1);
  EXPECT_EQ(rows_of(batches[1]), 1);  // the last one
  EXPECT_EQ(rows_of(batches[2]), 0);
}

TEST_F(ControlTest, FolderProgressKeepsTheLatestPair) {
  engine->update_folders_create_progress(3, 10, 2);
  engine->update_folders_create_progress(3, 10, 7);
  std::lock_guard lock(engine->folders_progress_mutex);
  ASSERT_EQ(engine->folders_create_progress.size(), 1u);
  EXPECT_EQ(engine->folders_create_progress.at(3).created_folder_count, 7);
}

}  // namespace
}  // namespace tidewell::test
