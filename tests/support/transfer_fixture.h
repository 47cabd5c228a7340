#pragma once
// The whole transfer stack as the binding sees it: a TransferManager facade on a real task
// database in a temp folder, talking HTTP to the fake service on loopback, with the real task
// classes. The three sinks record what the engine reports; the waits end with a deadline.
//
//   class MyTest : public tidewell::test::TransferFixture {};
//   TEST_F(MyTest, Downloads) {
//     const int64_t file = cloud().add_file(0, "a.txt", "hello");
//     manager().download_file(1, file, 0, target().string(), "a.txt", "{}");
//     const int64_t id = wait_new_task();
//     auto task = wait_finished(id);
//     EXPECT_EQ(task->error, "");
//   }
//
// Header only: suites link the engine libraries themselves (tw_engine tw_storage tw_network
// tw_http), so the support library does not depend on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/transfer_manager.h"

namespace tidewell::test {

// What the engine handed to the three sinks, in arrival order. Thread-safe.
class ReportRecorder {
 public:
  void add_status(const std::vector<int64_t>& ids) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_batches_.push_back(ids);
  }
  void add_progress(const std::vector<TaskProgressInfo>& entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++progress_batches_;
    progress_.insert(progress_.end(), entries.begin(), entries.end());
  }
  void add_folder_progress(const std::unordered_map<int64_t, UploadFoldersCreateProgressInfo>& entries) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, info] : entries) folder_progress_[id].push_back(info);
  }

  // Every changed id reported so far (with repeats, in order).
  std::vector<int64_t> changed_ids() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int64_t> ids;
    for (const auto& batch : status_batches_) ids.insert(ids.end(), batch.begin(), batch.end());
    return ids;
  }
  bool was_changed(int64_t id) const {
    const auto ids = changed_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // Number of status batches that named the id.
  std::size_t changed_count(int64_t id) const {
    const auto ids = changed_ids();
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  // Every progress entry of one task, in report order.
  std::vector<TaskProgressInfo> progress(int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TaskProgressInfo> entries;
    for (const auto& entry : progress_) {
      if (entry.task_id == id) entries.push_back(entry);
    }
    return entries;
  }
  // Progress entries of every task received so far.
  std::size_t progress_rows() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_.size();
  }
  std::size_t progress_batches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_batches_;
  }
  std::vector<UploadFoldersCreateProgressInfo> folder_progress(int64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = folder_progress_.find(id);
    return it == folder_progress_.end() ? std::vector<UploadFoldersCreateProgressInfo>{} : it->second;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    status_batches_.clear();
    progress_.clear();
    progress_batches_ = 0;
    folder_progress_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<int64_t>> status_batches_;
  std::vector<TaskProgressInfo> progress_;
  std::size_t progress_batches_ = 0;
  std::map<int64_t, std::vector<UploadFoldersCreateProgressInfo>> folder_progress_;
};

class TransferFixture : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kTaskDeadline{30000};

  void SetUp() override { make_manager(); }

  void TearDown() override { close_manager(); }

  // (Re)creates the facade on the same database and fake service; the sinks feed `reports`.
  void make_manager(TransferScenario scenario = TransferScenario::normal) {
    close_manager();
    manager_ = std::make_shared<TransferManager>(cloud_.host(), "", db_path(), scenario);
    auto recorder = reports_;
    manager_->register_task_status_updated_callback([recorder](std::vector<int64_t> ids) { recorder->add_status(ids); });
    manager_->register_task_progress_updated_callback(
        [recorder](std::vector<TaskProgressInfo> entries) { recorder->add_progress(entries); });
    manager_->register_folders_create_progress_updated_callback(
        [recorder](std::unordered_map<int64_t, UploadFoldersCreateProgressInfo> entries) {
          recorder->add_folder_progress(entries);
        });
  }

  // Lets go of the facade (which pauses what runs) and waits until the engine is gone.
  void close_manager() {
    if (!manager_) return;
    std::weak_ptr<Transferee> engine = manager_->transferee;
    manager_.reset();
    EXPECT_TRUE(wait_until([&] { return engine.expired(); }, kTaskDeadline)) << "engine still alive";
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }, kTaskDeadline));
  }

  TransferManager& manager() { return *manager_; }
  Transferee& engine() { return *manager_->transferee; }
  // The engine's task store (to add rows directly, as a folder task does for its children).
  TransferTaskStorage& store() { return *manager_->transferee->storage; }
  FakeCloud& cloud() { return cloud_; }
  FakeServer& server() { return cloud_.server(); }
  ReportRecorder& reports() { return *reports_; }
  const TempDir& dir() const { return dir_; }
  std::string db_path() const { return (dir_ / "tasks.db").string(); }
  // A download target folder (made on first use) and an upload source folder.
  std::filesystem::path target() {
    const auto path = dir_ / "target";
    std::filesystem::create_directories(path);
    return path;
  }

  // ---- tasks
  // The stored task with its live status, or null.
  std::shared_ptr<Task> task(int64_t id) {
    auto tasks = manager_->get_task({id});
    return tasks.empty() ? nullptr : tasks.front();
  }
  template <typename Record>
  std::shared_ptr<Record> record(int64_t id) {
    auto t = task(id);
    return t ? std::dynamic_pointer_cast<Record>(t->sub_task) : nullptr;
  }
  // Ids of every top-level task in the store (finished or not).
  std::set<int64_t> top_level_ids() {
    std::set<int64_t> ids;
    for (const auto& t : manager_->get_unfinished_task(0, 100000)) ids.insert(t.id);
    for (const auto& t : manager_->get_finished_task(0, 100000)) ids.insert(t.id);
    return ids;
  }
  // Waits for a top-level task that this fixture has not handed out yet (the creation calls of
  // the facade return before the task exists) and returns its id; 0 after the deadline.
  int64_t wait_new_task() {
    int64_t found = 0;
    wait_until(
        [&] {
          for (int64_t id : top_level_ids()) {
            if (known_ids_.insert(id).second) {
              found = id;
              return true;
            }
          }
          return false;
        },
        kTaskDeadline);
    EXPECT_NE(found, 0) << "no new task appeared";
    return found;
  }
  // Waits until the task has a stored finish (success or error) and is out of the running set;
  // returns it (null after the deadline, with a test failure).
  std::shared_ptr<Task> wait_finished(int64_t id) {
    std::shared_ptr<Task> t;
    const bool ok = wait_until(
        [&] {
          t = task(id);
          return t && t->finish_time != 0 && !is_running(id);
        },
        kTaskDeadline);
    EXPECT_TRUE(ok) << "task " << id << " did not finish";
    return ok ? t : nullptr;
  }
  // Waits until the task is neither pending nor running (paused, finished or never started).
  bool wait_stopped(int64_t id) {
    const bool ok = wait_until([&] { return !is_active(id); }, kTaskDeadline);
    EXPECT_TRUE(ok) << "task " << id << " did not stop";
    return ok;
  }
  bool is_running(int64_t id) {
    return engine().task_manager.is_running_task(download_task_type, id) ||
           engine().task_manager.is_running_task(upload_task_type, id);
  }
  bool is_pending(int64_t id) {
    return engine().task_manager.is_pending_task(download_task_type, id) ||
           engine().task_manager.is_pending_task(upload_task_type, id);
  }
  // Pending or running, read under the engine's operation lock: a scheduling pass moves a task from
  // its queue into the running set under it, and a read without it may fall in between.
  bool is_active(int64_t id) {
    std::shared_lock lock(engine().operation_lock);
    return is_running(id) || is_pending(id);
  }
  // Waits until the status sink named the id.
  bool wait_reported(int64_t id) {
    const bool ok = wait_until([&] { return reports_->was_changed(id); }, kTaskDeadline);
    EXPECT_TRUE(ok) << "task " << id << " never reported as changed";
    return ok;
  }
  // Waits for the last progress entry of a finished task (speed 0 and the whole size) and
  // returns it; an entry with transfer_size -1 after the deadline.
  TaskProgressInfo wait_final_progress(int64_t id, int64_t size) {
    TaskProgressInfo last{id, -1, -1, -1};
    const bool ok = wait_until(
        [&] {
          for (const auto& entry : reports_->progress(id)) {
            if (entry.speed == 0 && entry.transfer_size == size && entry.total == size) {
              last = entry;
              return true;
            }
          }
          return false;
        },
        kTaskDeadline);
    EXPECT_TRUE(ok) << "no final progress entry of " << size << " bytes for task " << id;
    return last;
  }

  // ---- files
  // Names of the entries directly in a folder, sorted.
  static std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every path below a folder (recursively), relative to it, sorted.
  static std::vector<std::string> tree(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      names.push_back(std::filesystem::relative(it->path(), folder).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir dir_;
  FakeCloud cloud_;
  std::shared_ptr<ReportRecorder> reports_ = std::make_shared<ReportRecorder>();
  std::shared_ptr<TransferManager> manager_;
  std::set<int64_t> known_ids_;
};

}  // namespace tidewell::test
