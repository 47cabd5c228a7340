#pragma once
// A TransferManager on a real task database in a temp folder, talking to the fake service, with
// the folder-creation reports recorded. Folder uploads are created through the facade (new
// root) or straight in the store (an existing root), and run with the real file upload task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

class FolderUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<TransferManager>(cloud.host(), "", (dir / "tasks.db").string());
    manager->register_folders_create_progress_updated_callback(
        [this](std::unordered_map<int64_t, UploadFoldersCreateProgressInfo> batch) {
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& [id, info] : batch) folder_reports[id].push_back(info);
        });
  }

  void TearDown() override {
    std::weak_ptr<Transferee> engine = manager->transferee;
    manager.reset();
    EXPECT_TRUE(wait_until([&] { return engine.expired(); }, std::chrono::seconds(60))) << "engine still alive";
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }));
  }

  TransferTaskStorage& store() { return *manager->transferee->storage; }

  std::set<int64_t> top_level_uploads() {
    std::set<int64_t> ids;
    for (bool finished : {false, true}) {
      const auto some = finished ? store().get_all_finished_task_id(TransferTaskStorage::upload_category, nullptr)
                                 : store().get_all_unfinished_task_id(TransferTaskStorage::upload_category, nullptr);
      ids.insert(some.begin(), some.end());
    }
    return ids;
  }

  // A folder upload of `path` into service folder `parent` through the facade (a new root).
  int64_t upload_folder(const std::filesystem::path& path, int64_t parent, const std::string& info = "{}") {
    const auto before = top_level_uploads();
    manager->upload_folder(path.string(), 1, parent, 0, 0, 0, info);
    int64_t id = 0;
    EXPECT_TRUE(wait_until([&] {
      for (int64_t candidate : top_level_uploads()) {
        if (before.count(candidate) == 0) id = candidate;
      }
      return id != 0;
    })) << "no task was created";
    return id;
  }

  // A stored folder upload whose root already exists on the service (`root_id`); not started.
  int64_t stored_folder(const std::filesystem::path& path, int64_t parent, int64_t root_id,
                        const std::string& info = "{}") {
    const int64_t id = store().add_upload_folder_task(path.string(), 1, parent, 0, 0, 0, info, nullptr);
    auto task = store().get_one_task(id, nullptr);
    auto record = std::dynamic_pointer_cast<UploadFolderTask>(task->sub_task);
    record->server_id = root_id;
    store().update_upload_folder_task(*record, nullptr);
    return id;
  }

  std::shared_ptr<Task> load(int64_t id) {
    auto tasks = manager->get_task({id});
    return tasks.empty() ? nullptr : tasks.front();
  }

  std::shared_ptr<Task> wait_finished(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(90)) {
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

  // The folder has left the running set.
  bool wait_stopped(int64_t id) {
    return wait_until([&] {
      auto task = load(id);
      return task && task->status == stopped;
    });
  }

  std::vector<UploadFoldersCreateProgressInfo> reports_of(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    return folder_reports[id];
  }

  // Bytes of the file `name` in service folder `parent` ("" when there is none).
  std::string server_bytes(int64_t parent, const std::string& name) {
    auto file = cloud.find_file(parent, name);
    return file ? file->bytes : std::string();
  }
  int64_t server_folder(int64_t parent, const std::string& name) {
    auto folder = cloud.find_folder(parent, name);
    return folder ? folder->id : 0;
  }

  FakeCloud cloud;
  TempDir dir;
  std::shared_ptr<TransferManager> manager;
  std::mutex mutex;
  std::map<int64_t, std::vector<UploadFoldersCreateProgressInfo>> folder_reports;
};

}  // namespace tidewell::test
