#pragma once
// The facade the JavaScript binding drives the transfer engine through. It owns the engine
// (Transferee), logs each call, maps its twelve task-creating operations onto the engine's four
// creation operations and forwards everything else unchanged. Called on the JavaScript thread.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/task/transferee.h"

namespace tidewell {

class TransferManager : public std::enable_shared_from_this<TransferManager> {
 public:
  // Makes the engine on these values (task store on db_path, clients on host and proxy) and
  // starts its timer. A failure while the engine is made throws out of the constructor.
  TransferManager(const std::string& host, const std::string& proxy, const std::string& db_path,
                  TransferScenario scenario = TransferScenario::normal);
  // Pauses every unfinished upload, then every unfinished download, and lets go of the engine,
  // which lives on until its last running task lets go. Never throws.
  ~TransferManager();
  TransferManager(const TransferManager&) = delete;
  TransferManager& operator=(const TransferManager&) = delete;

  // Once, when the module loads: logs the build's revision and has the task store log the
  // SQLite version and thread-safety mode.
  static void init();

  // The build's revision identifier as written by init().
  static const char* commit_id();

  // ---- callbacks and headers
  void register_task_status_updated_callback(TaskStatusUpdatedCallback callback);
  void register_task_progress_updated_callback(TaskProgressUpdatedCallback callback);
  void register_folders_create_progress_updated_callback(UploadCreateFoldersProgressCallback callback);
  void register_auth_token_callback(AuthTokenCallback callback);
  void set_headers(std::vector<std::pair<std::string, std::string>> headers);

  // ---- queries
  std::vector<std::shared_ptr<Task>> get_task(const std::vector<int64_t>& ids) const;
  std::vector<std::shared_ptr<Task>> get_children_task(int64_t task_id, int64_t page_num,
                                                       int64_t count_per_page) const;
  std::vector<Task> get_unfinished_task(int64_t start_index, int64_t count) const;
  std::vector<Task> get_finished_task(int64_t start_index, int64_t count) const;
  std::vector<Task> get_task_by_scenario(int64_t type, int64_t status, int64_t start_index,
                                         int64_t count) const;

  // ---- control
  void start_all_unfinished_task_for_upload();
  void start_all_unfinished_task_for_download();
  void pause_all_running_task_for_upload();
  void pause_all_running_task_for_download();
  void cancel_all_unfinished_task_for_upload();
  void cancel_all_unfinished_task_for_download();
  void remove_all_finished_task_for_upload();
  void remove_all_finished_task_for_download();
  void set_max_task_count(uint32_t count);
  void start_task(const std::vector<int64_t>& ids);
  void pause_task(const std::vector<int64_t>& ids);
  void cancel_task(const std::vector<int64_t>& ids);
  void remove_task(const std::vector<int64_t>& ids);

  // ---- task creation: each returns at once; the task is written on a background task and
  // announced by the next status report.
  void download_file(int64_t enterprise_id, int64_t server_id, int64_t version,
                     const std::string& local_parent_path, const std::string& name,
                     const std::string& additional_info);
  void download_history_file(int64_t enterprise_id, int64_t server_id, int64_t version, int64_t user_version,
                             const std::string& local_parent_path, const std::string& name,
                             const std::string& additional_info);
  void download_review_file(int64_t enterprise_id, int64_t server_id, int64_t review_id,
                            int64_t review_item_id, const std::string& local_parent_path,
                            const std::string& name, const std::string& additional_info);
  void download_share_file(int64_t enterprise_id, int64_t server_id, const std::string& share_token,
                           const std::string& local_parent_path, const std::string& name,
                           const std::string& additional_info);
  void download_file_workflow(int64_t enterprise_id, int64_t server_id, const std::string& workflow_id,
                              const std::string& local_parent_path, const std::string& name,
                              const std::string& additional_info);
  void download_folder(int64_t enterprise_id, int64_t server_id, const std::string& local_parent_path,
                       const std::string& name, const std::string& additional_info);
  void download_share_folder(int64_t enterprise_id, int64_t server_id, const std::string& share_token,
                             const std::string& local_parent_path, const std::string& name,
                             const std::string& additional_info);
  void download_folder_workflow(int64_t enterprise_id, int64_t server_id, const std::string& workflow_id,
                                const std::string& local_parent_path, const std::string& name,
                                const std::string& additional_info);
  void upload_new_file(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                       int64_t group_id, const std::string& remark, const std::string& additional_info);
  void upload_file_for_new_version(const std::string& local_path, int64_t enterprise_id, int64_t server_id,
                                   int64_t group_id, const std::string& remark,
                                   const std::string& additional_info);
  void upload_file_for_collection(const std::string& local_path, int64_t enterprise_id, int64_t collection_id,
                                  int64_t group_id, const std::string& remark,
                                  const std::string& additional_info);
  void upload_folder(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                     int64_t department_id, int64_t archive_id, int64_t group_id,
                     const std::string& additional_info);

  // The engine; set by the constructor, released by the destructor.
  std::shared_ptr<Transferee> transferee;
};

}  // namespace tidewell
