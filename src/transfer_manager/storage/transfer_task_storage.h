#pragma once
// The task store: every transfer task in one SQLite database file.
//
// Every operation takes a std::shared_ptr<DatabaseConnectionGuard> by value as its last
// parameter (only add_download_file_task has more after it). A non-empty guard is
// joined, so the operation runs in the caller's transaction; an empty one makes the
// operation take a guard of its own, committed when the operation returns. Failures are
// thrown as std::system_error (sqlite_error_category()); missing rows are never errors.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "transfer_manager/storage/database_connection.h"
#include "transfer_manager/storage/task_model.h"

namespace tidewell {

class TransferTaskStorage {
 public:
  // Direction of the id-list and by-scenario queries.
  enum TaskCategory : int64_t {
    upload_category = 0,    // kinds 2 and 4
    download_category = 1,  // kinds 1 and 3
  };

  using Guard = std::shared_ptr<DatabaseConnectionGuard>;

  // Logs the SQLite library version and thread-safety mode; opens nothing.
  static void init();

  // Opens the pool of 30 connections on db_path and brings the schema up to date.
  explicit TransferTaskStorage(const std::string& db_path);
  TransferTaskStorage(const std::string& db_path, const DatabaseOptions& options);
  ~TransferTaskStorage();

  // A guard for grouping several operations in one (write) transaction.
  std::shared_ptr<DatabaseConnectionGuard> get_connection_guard();
  // A guard for grouping several reads in one (read) transaction.
  std::shared_ptr<DatabaseConnectionGuard> get_read_guard();

  // Does nothing.
  void fix_data();

  // The write-ahead log wants a checkpoint, which checkpoint() runs (see DatabaseConnectionPool):
  // the engine runs it on a thread of its own, holding no lock.
  bool checkpoint_due() const;
  void checkpoint();

  // ---- Task creation: the "task_record" row, then the detail row; returns the task id.
  int64_t add_download_file_task(int64_t enterprise_id, int64_t server_id, int64_t version,
                                 const std::string& share_token, int64_t review_id, int64_t review_item_id,
                                 const std::string& workflow_id, const std::string& prefix,
                                 const std::string& local_parent_path, int64_t parent_id,
                                 const std::string& additional_info, Guard guard, bool is_watermark_file = false);
  int64_t add_upload_file_task(const std::string& local_path, int64_t enterprise_id, int64_t server_id,
                               int64_t server_parent_id, int64_t collection_id, int64_t parent_id, int64_t group_id,
                               const std::string& remark, const std::string& additional_info, Guard guard);
  int64_t add_download_folder_task(int64_t enterprise_id, int64_t server_id, const std::string& workflow_id,
                                   const std::string& share_token, const std::string& local_path,
                                   const std::string& additional_info, Guard guard);
  int64_t add_upload_folder_task(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                                 int64_t department_id, int64_t archive_id, int64_t group_id,
                                 const std::string& additional_info, Guard guard);

  // ---- Updates of one "task_record" row (a missing row changes nothing).
  void update_task_display_name(int64_t id, const std::string& display_name, Guard guard);
  void update_task_size(int64_t id, int64_t size, Guard guard);
  void update_task_transfer_size(int64_t id, int64_t transfer_size, Guard guard);
  void update_children_task_total(int64_t id, int64_t total, Guard guard);
  // Sets transfer_size (sic) and display_name.
  void update_task_size_and_display_name(int64_t id, int64_t size, const std::string& display_name, Guard guard);
  // Makes each task not finished again (finish_time 0, state 0, error '').
  void update_task_info(const std::vector<int64_t>& ids, Guard guard);
  // Stores the finish time, error and state; a child finished without error counts for its parent.
  void mark_task_finished(int64_t id, const std::string& error, Guard guard);
  // Corrects each task's parent, then deletes its rows in every table.
  void remove_task(const std::vector<int64_t>& ids, Guard guard);

  // ---- Updates of one detail row, matched by the sub-task's own id.
  void update_download_task(const DownloadFileTask& task, Guard guard);
  void update_upload_task(const UploadFileTask& task, Guard guard);
  void update_download_folder_task(const DownloadFolderTask& task, Guard guard);
  void update_upload_folder_task(const UploadFolderTask& task, Guard guard);

  // A successful download whose record still names its temporary file.
  struct LeftTempPath {
    int64_t record_id = 0;  // the "download_file_record" row
    std::string temp_path;
    std::string local_path;
  };
  std::vector<LeftTempPath> get_finished_download_temp_paths(Guard guard) const;
  // The same, of the listed tasks only.
  std::vector<LeftTempPath> get_finished_download_temp_paths(const std::vector<int64_t>& task_ids,
                                                             Guard guard) const;
  // Empties the temporary path of each listed "download_file_record" row.
  void clear_download_temp_paths(const std::vector<int64_t>& record_ids, Guard guard);
  // Empties the temporary path of one "download_file_record" row while it is still `temp_path`.
  void clear_download_temp_path(int64_t record_id, const std::string& temp_path, Guard guard);
  // Each listed child that finished without an error counts one success fewer for its parent
  // (it is about to be made unfinished again); a count already at 0 stays there. An id listed
  // twice takes back twice: the caller lists each task once.
  void take_back_child_successes(const std::vector<int64_t>& ids, Guard guard);

  // ---- Multipart-upload records.
  int64_t add_record(const MultiUploadTask& record, Guard guard);
  std::shared_ptr<MultiUploadTask> get_multi_upload_record(int64_t task_id, const std::string& local_path,
                                                           const std::string& sha1, int64_t size, Guard guard);
  void update_multi_upload_record_by_upload_id(const std::string& upload_id, const std::string& upload_token,
                                               const std::string& checksum, Guard guard);
  void delete_multi_upload_record_by_task_id(int64_t task_id, Guard guard);

  // ---- Reads. Tasks come back with status 0.
  std::shared_ptr<Task> get_one_task(int64_t id, Guard guard) const;
  // One entry per requested id, in request order; an empty pointer where a task cannot be loaded.
  std::vector<std::shared_ptr<Task>> get_task(const std::vector<int64_t>& ids, Guard guard) const;
  // Children by id; count -1 means all, otherwise skip start_index and return at most count.
  std::vector<std::shared_ptr<Task>> get_children_task(int64_t parent_id, int64_t start_index, int64_t count,
                                                       Guard guard) const;
  std::vector<Task> get_finished_task(int64_t start_index, int64_t count, Guard guard) const;
  std::vector<Task> get_unfinished_task(int64_t start_index, int64_t count, Guard guard) const;
  // start_index and count are accepted and not applied.
  std::vector<Task> get_task_by_scenario(int64_t category, int64_t state, int64_t start_index, int64_t count,
                                         Guard guard) const;
  std::vector<int64_t> get_all_unfinished_task_id(TaskCategory category, Guard guard) const;
  std::vector<int64_t> get_all_finished_task_id(TaskCategory category, Guard guard) const;
  std::vector<int64_t> get_unfinished_sub_task(int64_t parent_id, Guard guard) const;
  std::vector<int64_t> get_children_task(int64_t parent_id, Guard guard) const;
  bool has_error_child_task(int64_t parent_id, Guard guard) const;
  int64_t get_parent_id(int64_t id, Guard guard) const;
  std::string get_error(int64_t id, Guard guard) const;
  // How a task stands: whether its row exists and, if so, its finish time and error.
  struct TaskEnd {
    bool exists = false;
    int64_t finish_time = 0;
    std::string error;
  };
  TaskEnd get_task_end(int64_t id, Guard guard) const;
  std::string get_task_additional_info(int64_t id, Guard guard) const;
  // The kind (TaskType) and parent of each listed task that get_one_task can load, by id, in one
  // statement; an id without a task or without its detail row is left out.
  struct TaskHead {
    int64_t kind = 0;
    int64_t parent_id = 0;
    bool operator==(const TaskHead& other) const { return kind == other.kind && parent_id == other.parent_id; }
  };
  std::unordered_map<int64_t, TaskHead> get_task_heads(const std::vector<int64_t>& ids, Guard guard) const;

 private:
  int64_t insert_task(int64_t parent_id, orm::TaskType type, const std::string& additional_info,
                      DatabaseConnection& connection);

  std::shared_ptr<DatabaseConnectionPool> pool_;
};

}  // namespace tidewell
