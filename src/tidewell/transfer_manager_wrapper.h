#pragma once
// The JavaScript class "TransferManager": the desktop application's handle on the transfer
// engine (the TransferManager facade). Every method runs on the JavaScript thread: entry line,
// argument check (a TypeError with the method's usage text, and nothing else happens), one
// facade call, result, exit line.
//
// Reports travel from the engine's timer thread to JavaScript through PendingReports:
//
//   timer thread: status/progress/folder sink --lock--> merge into PendingReports,
//                 uv_async_send(handle) --unlock-->
//   JS thread:    on_async -> swap the containers out under the lock -> call the status,
//                 progress and folder-creation callbacks (without the lock), in that order.
//
// Teardown (destructor, JS thread): the facade is released (it pauses the unfinished tasks),
// then the handle pointer of PendingReports is cleared under its mutex, the handle's data field
// is cleared and the handle closed. The sinks signal only while they hold the mutex and only a
// handle that is still set, so no report reaches a freed wrapper; the engine may outlive the
// wrapper and its later reports are dropped.
//
// Process exit with the wrapper still alive (the host exits without collecting it): the facade
// is released through tidewell/utils/exit_release.h (the unfinished tasks are paused) and the
// exit waits, bounded, for the engine to end.
#include <napi.h>
#include <uv.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "transfer_manager/transfer_manager.h"

namespace tidewell {

// What the sinks hand to the JavaScript thread. Everything below is guarded by `mutex`.
struct PendingReports {
  struct Progress {
    int64_t transfer_size = 0;
    int64_t total = 0;
    int64_t speed = 0;
  };
  struct FolderProgress {
    int64_t total_folder_count = 0;
    int64_t created_folder_count = 0;
  };

  std::mutex mutex;
  std::unordered_set<int64_t> status_ids;
  std::unordered_map<int64_t, Progress> progress;             // latest per task
  std::unordered_map<int64_t, FolderProgress> folder_progress;  // latest per task
  uv_async_t* handle = nullptr;                                // empty once teardown began
};

class TransferManagerWrapper : public Napi::ObjectWrap<TransferManagerWrapper> {
 public:
  explicit TransferManagerWrapper(const Napi::CallbackInfo& info);
  ~TransferManagerWrapper() override;

  Napi::Value upload_new_file(const Napi::CallbackInfo& info);
  Napi::Value upload_file_for_new_version(const Napi::CallbackInfo& info);
  Napi::Value upload_file_for_collection(const Napi::CallbackInfo& info);
  Napi::Value download_file(const Napi::CallbackInfo& info);
  Napi::Value download_history_file(const Napi::CallbackInfo& info);
  Napi::Value download_review_file(const Napi::CallbackInfo& info);
  Napi::Value download_share_file(const Napi::CallbackInfo& info);
  Napi::Value downloadWorkflowFile(const Napi::CallbackInfo& info);
  Napi::Value downloadWorkflowFolder(const Napi::CallbackInfo& info);
  Napi::Value upload_folder(const Napi::CallbackInfo& info);
  Napi::Value download_folder(const Napi::CallbackInfo& info);
  Napi::Value download_share_folder(const Napi::CallbackInfo& info);
  Napi::Value start_task(const Napi::CallbackInfo& info);
  Napi::Value pause_task(const Napi::CallbackInfo& info);
  Napi::Value cancel_task(const Napi::CallbackInfo& info);
  Napi::Value remove_task(const Napi::CallbackInfo& info);
  Napi::Value get_task(const Napi::CallbackInfo& info);
  Napi::Value get_children_task(const Napi::CallbackInfo& info);
  Napi::Value get_unfinished_task(const Napi::CallbackInfo& info);
  Napi::Value get_finished_task(const Napi::CallbackInfo& info);
  Napi::Value get_task_by_scenario(const Napi::CallbackInfo& info);
  Napi::Value set_max_task_count(const Napi::CallbackInfo& info);
  Napi::Value start_all_unfinished_task_for_upload(const Napi::CallbackInfo& info);
  Napi::Value start_all_unfinished_task_for_download(const Napi::CallbackInfo& info);
  Napi::Value pause_all_running_task_for_upload(const Napi::CallbackInfo& info);
  Napi::Value pause_all_running_task_for_download(const Napi::CallbackInfo& info);
  Napi::Value cancel_all_unfinished_task_for_upload(const Napi::CallbackInfo& info);
  Napi::Value cancel_all_unfinished_task_for_download(const Napi::CallbackInfo& info);
  Napi::Value remove_all_finished_task_for_upload(const Napi::CallbackInfo& info);
  Napi::Value remove_all_finished_task_for_download(const Napi::CallbackInfo& info);
  Napi::Value set_custom_headers(const Napi::CallbackInfo& info);
  Napi::Value set_auth_token(const Napi::CallbackInfo& info);
  Napi::Value register_task_progress_updated_callback(const Napi::CallbackInfo& info);
  Napi::Value register_task_status_updated_callback(const Napi::CallbackInfo& info);
  Napi::Value register_folders_create_progress_updated_callback(const Napi::CallbackInfo& info);

 private:
  static void on_async(uv_async_t* handle);
  // Hands the pending reports to the registered callbacks (JavaScript thread).
  void deliver();
  // Entry line, the facade operation `call` with no arguments, exit line.
  Napi::Value bulk(const Napi::CallbackInfo& info, const char* name, void (TransferManager::*call)());
  // start/pause/cancel/remove of the ids in the first argument.
  Napi::Value control(const Napi::CallbackInfo& info, const char* name,
                      void (TransferManager::*call)(const std::vector<int64_t>&));
  Napi::Value register_callback(const Napi::CallbackInfo& info, const char* name, Napi::FunctionReference* slot);
  Napi::Value undefined_exit(const Napi::CallbackInfo& info, const char* name);
  // downloadWorkflowFile and downloadWorkflowFolder: the same arguments, one facade operation.
  using WorkflowCall = void (TransferManager::*)(int64_t, int64_t, const std::string&, const std::string&,
                                                 const std::string&, const std::string&);
  Napi::Value workflow_download(const Napi::CallbackInfo& info, const char* name, WorkflowCall call);
  TransferManager& core(const char* name) const;
  // Steps of the constructor, in this order.
  void register_token_provider();
  // Throws when there is no event loop or the handle cannot be made.
  void open_report_handle(Napi::Env env);
  void register_report_sinks();
  void register_exit_release();

  // The auth token set from JavaScript, shared with the provider the engine keeps.
  struct AuthToken {
    std::shared_mutex mutex;
    std::string value;  // guarded by mutex
  };

  // Set by the constructor; released first by the destructor.
  std::shared_ptr<TransferManager> core_;
  std::shared_ptr<AuthToken> token_;  // set by the constructor, never replaced
  // JavaScript thread only.
  Napi::FunctionReference status_callback_;
  Napi::FunctionReference progress_callback_;
  Napi::FunctionReference folders_progress_callback_;
  std::unique_ptr<Napi::AsyncContext> async_context_;
  uv_async_t* async_ = nullptr;  // fixed after construction; handed to uv_close by the destructor
  std::shared_ptr<PendingReports> pending_;
};

// The class "TransferManager" with its 35 methods, for the module's exports.
Napi::Function generate_transfer_manager_class_define(Napi::Env env);

}  // namespace tidewell
