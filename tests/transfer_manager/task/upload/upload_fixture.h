#pragma once
// A TransferManager on a real task database in a temp folder, talking to the fake service, with
// the engine's three sinks recorded. The upload suites create tasks through the facade and wait
// for their stored result.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/transfer_manager.h"

namespace tidewell::test {

// Bytes that differ from file to file (seeded), for byte-exact comparisons.
inline std::string make_bytes(std::size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = (dir / "tasks.db").string();
    manager = make_manager();
  }

  void TearDown() override { stop_manager(); }

  std::shared_ptr<TransferManager> make_manager() {
    auto m = std::make_shared<TransferManager>(cloud.host(), "", db_path);
    m->register_task_status_updated_callback([this](std::vector<int64_t> ids) {
      std::lock_guard<std::mutex> lock(mutex);
      changed.insert(ids.begin(), ids.end());
    });
    m->register_task_progress_updated_callback([this](std::vector<TaskProgressInfo> batch) {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& entry : batch) progress[entry.task_id].push_back(entry);
    });
    return m;
  }

  // Lets go of the manager and waits until its engine and timer are gone.
  void stop_manager() {
    if (!manager) return;
    std::weak_ptr<Transferee> engine = manager->transferee;
    manager.reset();
    EXPECT_TRUE(wait_until([&] { return engine.expired(); }, std::chrono::seconds(60))) << "engine still alive";
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }));
  }

  TransferTaskStorage& store() { return *manager->transferee->storage; }

  std::set<int64_t> upload_ids() {
    std::set<int64_t> ids;
    for (auto category : {true, false}) {
      const auto some = category
                            ? store().get_all_unfinished_task_id(TransferTaskStorage::upload_category, nullptr)
                            : store().get_all_finished_task_id(TransferTaskStorage::upload_category, nullptr);
      ids.insert(some.begin(), some.end());
    }
    return ids;
  }

  // Runs `create` (a facade creation call) and returns the id of the task it made.
  template <typename Create>
  int64_t create(const Create& create_call) {
    const auto before = upload_ids();
    create_call();
    int64_t id = 0;
    EXPECT_TRUE(wait_until([&] {
      for (int64_t candidate : upload_ids()) {
        if (before.count(candidate) == 0) id = candidate;
      }
      return id != 0;
    })) << "no task was created";
    return id;
  }

  int64_t upload_new(const std::filesystem::path& path, int64_t parent_id = 0, const std::string& info = "") {
    return create([&] { manager->upload_new_file(path.string(), 1, parent_id, 0, "", info); });
  }

  std::shared_ptr<Task> load(int64_t id) {
    auto tasks = manager->get_task({id});
    return tasks.empty() ? nullptr : tasks.front();
  }

  const UploadFileTask& record(const Task& task) { return dynamic_cast<const UploadFileTask&>(*task.sub_task); }

  // Waits until the task is finished (with or without an error) and returns it.
  std::shared_ptr<Task> wait_finished(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::shared_ptr<Task> task;
    EXPECT_TRUE(wait_until(
        [&] {
          task = load(id);
          return task && task->finish_time != 0;
        },
        timeout))
        << "task " << id << " did not finish";
    return task;
  }

  // Waits until the engine has let go of the task (it left the running set).
  void wait_not_running(int64_t id) {
    EXPECT_TRUE(wait_until([&] {
      auto task = load(id);
      return task && task->status == stopped;
    }));
  }

  bool was_reported(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return changed.count(id) != 0;
  }

  std::vector<TaskProgressInfo> progress_of(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = progress.find(id);
    return it == progress.end() ? std::vector<TaskProgressInfo>{} : it->second;
  }

  // Waits for the final progress entry (speed 0, the full size) and checks that no entry ran
  // past the size.
  void expect_final_progress(int64_t id, int64_t size) {
    EXPECT_TRUE(wait_until([&] {
      const auto entries = progress_of(id);
      return !entries.empty() && entries.back().transfer_size == size && entries.back().speed == 0;
    })) << "no final progress entry of " << size << " bytes";
    for (const auto& entry : progress_of(id)) {
      EXPECT_LE(entry.transfer_size, size);
      EXPECT_GE(entry.transfer_size, 0);
    }
  }

  TempDir dir;
  FakeCloud cloud;
  std::string db_path;
  std::shared_ptr<TransferManager> manager;
  std::mutex mutex;
  std::set<int64_t> changed;
  std::map<int64_t, std::vector<TaskProgressInfo>> progress;
};

}  // namespace tidewell::test
