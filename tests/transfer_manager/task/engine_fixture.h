#pragma once
// A Transferee on a real task database in a temp folder, with test tasks in place of the
// transfer classes. Test tasks record their start, can fail their start, and finish when the
// test says so, storing their result the way a real task does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"

namespace tidewell::test {

class TestTask;

// What the test tasks of one engine share with the test.
struct TaskRegistry {
  std::mutex mutex;
  std::vector<int64_t> started;                   // in start order
  std::unordered_set<int64_t> fail_start;         // these throw from start_task()
  std::unordered_set<int64_t> fail_create;        // their constructor throws
  std::map<int64_t, std::weak_ptr<TestTask>> tasks;  // the latest object per id
  std::function<void(TestTask&)> on_start;        // extra work at start (folders queue children)

  std::size_t started_count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
  bool was_started(int64_t id) {
    std::lock_guard lock(mutex);
    return std::find(started.begin(), started.end(), id) != started.end();
  }
  std::shared_ptr<TestTask> task(int64_t id) {
    std::lock_guard lock(mutex);
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : it->second.lock();
  }
};

class TestTask : public transmission_task {
 public:
  TestTask(int64_t id, std::shared_ptr<ProgressGuard> guard, pplx::cancellation_token_source source,
           std::shared_ptr<Transferee> engine, Transmission_type type, std::shared_ptr<TaskRegistry> registry)
      : transmission_task(id, std::move(guard), std::move(source), std::move(engine), type),
        registry_(std::move(registry)) {}

  void start_task() override {
    {
      std::lock_guard lock(registry_->mutex);
      registry_->started.push_back(task_id);
      if (registry_->fail_start.count(task_id) != 0) throw std::runtime_error("start failed");
    }
    if (registry_->on_start) registry_->on_start(*this);
  }

  // As a real task: store the result under the operation lock unless the engine stopped the
  // task (it stored the pause or cancel itself), then run the base protocol.
  void finish_task(const std::string& error) override {
    if (!is_canceled()) {
      std::unique_lock lock(transferee->operation_lock);
      transferee->storage->mark_task_finished(task_id, error, nullptr);
    }
    transmission_task::finish_task(error);
  }

  std::shared_ptr<ProgressGuard> guard() const { return progress_guard; }
  pplx::cancellation_token_source source() const { return cancellation_source; }
  Transferee& engine() const { return *transferee; }
  std::shared_ptr<Transferee> engine_ptr() const { return transferee; }

 private:
  std::shared_ptr<TaskRegistry> registry_;
};

inline TransferTaskFactory test_factory(std::shared_ptr<TaskRegistry> registry) {
  return [registry](int64_t id, const std::shared_ptr<SubTask>&, std::shared_ptr<ProgressGuard> guard,
                    pplx::cancellation_token_source source, std::shared_ptr<Transferee> engine,
                    Transmission_type type) -> std::shared_ptr<transmission_task> {
    {
      std::lock_guard lock(registry->mutex);
      if (registry->fail_create.count(id) != 0) throw std::runtime_error("bad record");
    }
    auto task = std::make_shared<TestTask>(id, std::move(guard), std::move(source), std::move(engine), type, registry);
    std::lock_guard lock(registry->mutex);
    registry->tasks[id] = task;
    return task;
  };
}

// Lets go of every running task so that the engine can be destroyed.
inline void release_running_tasks(Transferee& engine) {
  for (auto type : {download_task_type, upload_task_type}) {
    auto ids = engine.task_manager.running_ids(type);
    std::unordered_set<int64_t> set(ids.begin(), ids.end());
    engine.task_manager.remove_and_get_running_task(set, type);
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_shared<Transferee>("http://127.0.0.1:9", "", (dir / "tasks.db").string(),
                                          TransferScenario::normal);
    engine->set_task_factory(test_factory(registry));
  }

  void TearDown() override {
    if (engine) {
      std::weak_ptr<Transferee> weak = engine;
      engine->timer_source.cancel();
      release_running_tasks(*engine);
      engine.reset();
      // Every task object has let go: the engine is gone (the start-up task may hold it briefly).
      EXPECT_TRUE(wait_until([&] { return weak.expired(); })) << "engine still alive after the test";
    }
    // No timer outlives its test.
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }));
  }

  TransferTaskStorage& store() { return *engine->storage; }

  int64_t add_download(int64_t parent_id = 0) {
    return store().add_download_file_task(1, 100, 1, "", 0, 0, "", "", dir.path().string(), parent_id, "{}", nullptr);
  }
  int64_t add_upload(int64_t parent_id = 0) {
    return store().add_upload_file_task((dir / "up.bin").string(), 1, 0, 5, 0, parent_id, 0, "", "{}", nullptr);
  }
  int64_t add_download_folder() {
    return store().add_download_folder_task(1, 200, "", "", dir.path().string(), "{}", nullptr);
  }
  int64_t add_upload_folder() {
    return store().add_upload_folder_task(dir.path().string(), 1, 5, 0, 0, 0, "{}", nullptr);
  }
  std::vector<int64_t> add_downloads(int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(add_download());
    return ids;
  }
  std::vector<int64_t> add_uploads(int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(add_upload());
    return ids;
  }

  // One scheduling pass, then waits until the tasks it made were started.
  void pass(std::size_t expect_started_total) {
    engine->run_task();
    ASSERT_TRUE(wait_until([&] { return registry->started_count() >= expect_started_total; }))
        << "started " << registry->started_count() << " of " << expect_started_total;
  }

  std::unordered_set<int64_t> take_changed() {
    std::lock_guard lock(engine->status_changed_mutex);
    std::unordered_set<int64_t> ids;
    ids.swap(engine->status_changed_ids);
    return ids;
  }

  std::shared_ptr<Task> load(int64_t id) { return engine->get_task({id}).front(); }

  TempDir dir;
  std::shared_ptr<TaskRegistry> registry = std::make_shared<TaskRegistry>();
  std::shared_ptr<Transferee> engine;
};

}  // namespace tidewell::test
