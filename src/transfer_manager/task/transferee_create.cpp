// The engine's four task-creating operations. Each returns at once; a short background task
// writes the task's rows in one transaction under the exclusive operation lock, then queues
// the new task with start_task. A failure is only logged ("get unexcept error: {}").
#include <pplx/pplxtasks.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "api/logging.h"
#include "api/pplx_task_helper.h"
#include "api/runtime.h"
#include "filesystem/filesystem.h"
#include "transfer_manager/storage/database_connection.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/task/transferee_utility.h"

namespace tidewell {

namespace {

// The native text of a local path with runs of separators collapsed.
std::string normalized_local_path(const std::string& path) {
  // "a//b///c" becomes "a/b/c", while a path that starts with exactly two slashes, such as
  // "//name/x", keeps both.
  return FileHelper::get_platform_path(transferee_utility::collapse_separators(path));
}

// Runs `write` (which adds the rows and returns the new id) in one transaction under the
// exclusive operation lock, commits, then queues the new task in `direction`.
template <typename Write>
void run_creation(const std::weak_ptr<Transferee>& weak_self, Task_type direction, const Write& write) {
  // The strong reference lasts to the end of this function, so the object, and the mutex locked
  // below, cannot be destroyed while the rows are written.
  const auto self = weak_self.lock();
  // Throws, so nothing below runs with a null `self`.
  if (!self) pplx::cancel_current_task();
  int64_t id = 0;
  {
    // Declared before the guard, so that also on an exception the guard is destroyed first and its
    // rollback happens while the lock is still held.
    std::unique_lock<std::shared_mutex> lock(self->operation_lock);
    auto guard = self->storage->get_connection_guard();
    id = write(*self->storage, guard);
    // A failed commit throws here and nothing is queued; the guard rolls back on the way out.
    guard->commit();
    guard.reset();
  }
  // Called after the block, with neither the lock nor the connection guard held. The rows are
  // already committed, so an exception from here does not undo them.
  self->start_task({id}, direction);
}

// Takes the work by value and moves it into the task, so the captured values live as long as the
// task needs them.
void start_creation(std::function<void()> work) {
  runtime::ensure_thread_pool();
  // The returned task is dropped, so this continuation is the one place where an exception of the
  // work can be observed; pplx treats an unobserved one as fatal.
  pplx::create_task(std::move(work)).then(catch_and_log_exception);
}

}  // namespace

// `name` reaches only the display name, joined to the prefix: "v2_" and "a.pdf" show as
// "v2_a.pdf".
void Transferee::download_file(int64_t enterprise_id, int64_t server_id, int64_t version,
                               const std::string& share_token, int64_t review_id, int64_t review_item_id,
                               const std::string& workflow_id, const std::string& name_prefix,
                               const std::string& local_parent_path, const std::string& name,
                               const std::string& additional_info) {
  // Runs on the caller's thread, so an exception here reaches the caller and no task is created.
  const std::string parent_path = normalized_local_path(local_parent_path);
  std::weak_ptr<Transferee> weak_self = weak_from_this();
  // Copies the strings behind the reference parameters, which may be gone when the task runs.
  // Naming a member in here would also capture a raw `this`, which the weak pointer does not
  // protect.
  start_creation([=] {
    // Capturing by reference works because run_creation calls this lambda before it returns.
    run_creation(weak_self, download_task_type, [&](TransferTaskStorage& storage, const auto& guard) {
      const int64_t id =
          storage.add_download_file_task(enterprise_id, server_id, version, share_token, review_id, review_item_id,
                                         workflow_id, name_prefix, parent_path, 0, additional_info, guard, false);
      // Uses the same guard as the insert, so the task and its display name are committed or
      // rolled back together.
      storage.update_task_display_name(id, name_prefix + name, guard);
      return id;
    });
  });
}

void Transferee::download_folder(int64_t enterprise_id, int64_t server_id, const std::string& share_token,
                                 const std::string& local_parent_path, const std::string& name,
                                 const std::string& additional_info, const std::string& workflow_id) {
  const std::string parent_path = normalized_local_path(local_parent_path);
  std::weak_ptr<Transferee> weak_self = weak_from_this();
  start_creation([=] {
    run_creation(weak_self, download_task_type, [&](TransferTaskStorage& storage, const auto& guard) {
      // Here `workflow_id` comes before `share_token`, the reverse of add_download_file_task; both
      // are strings, so the compiler would not notice a swap.
      const int64_t id = storage.add_download_folder_task(enterprise_id, server_id, workflow_id, share_token,
                                                          parent_path, additional_info, guard);
      storage.update_task_display_name(id, name, guard);
      return id;
    });
  });
}

void Transferee::upload_file(const std::string& local_path, int64_t enterprise_id, int64_t server_id,
                             int64_t server_parent_id, int64_t collection_id, int64_t group_id,
                             const std::string& remark, const std::string& additional_info) {
  const auto path = transferee_utility::collapse_separators(local_path);
  const std::string native_path = FileHelper::get_platform_path(path);
  // Taken from the collapsed path: "/data//a.txt" gives "a.txt".
  const std::string display_name = path.filename().string();
  std::weak_ptr<Transferee> weak_self = weak_from_this();
  start_creation([=] {
    run_creation(weak_self, upload_task_type, [&](TransferTaskStorage& storage, const auto& guard) {
      // The ids are neighbouring integers of one type, so only their order tells them apart.
      const int64_t id = storage.add_upload_file_task(native_path, enterprise_id, server_id, server_parent_id,
                                                      collection_id, 0, group_id, remark, additional_info, guard);
      storage.update_task_display_name(id, display_name, guard);
      return id;
    });
  });
}

void Transferee::upload_folder(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                               int64_t department_id, int64_t archive_id, int64_t group_id,
                               const std::string& additional_info) {
  const auto path = transferee_utility::collapse_separators(local_path);
  const std::string native_path = FileHelper::get_platform_path(path);
  // "/data//docs" gives "docs". A closing separator survives the collapsing and leaves this name
  // empty.
  const std::string display_name = path.filename().string();
  std::weak_ptr<Transferee> weak_self = weak_from_this();
  start_creation([=] {
    run_creation(weak_self, upload_task_type, [&](TransferTaskStorage& storage, const auto& guard) {
      const int64_t id = storage.add_upload_folder_task(native_path, enterprise_id, server_parent_id, department_id,
                                                        archive_id, group_id, additional_info, guard);
      storage.update_task_display_name(id, display_name, guard);
      // run_creation passes this id to start_task once the commit has succeeded.
      return id;
    });
  });
}

}  // namespace tidewell
