#pragma once
// The task records of the transfer engine: what the task store keeps and hands out.
//
// `Task` is one row of "task_record" with the typed detail of its kind (`SubTask`);
// `MultiUploadTask` is the resumable state of one multipart upload session.
#include <cstdint>
#include <memory>
#include <string>

namespace tidewell {

// Status of a task as the engine computes it on every query; never stored.
enum TaskStatus : int32_t {
  stopped = 0,
  pending = 1,
  running = 2,
  preparing = 3,
};

// Column "is_normal_finished" of "task_record".
enum FinishState : int64_t {
  not_finished = 0,         // new, running, paused or restarted
  finished_ok = 1,          // finished without an error
  finished_with_error = 2,  // finished with an error text
};

namespace orm {

// Column "type" of "task_record"; the same numbers as SubTask::type().
enum TaskType : int64_t {
  file_download = 1,
  file_upload = 2,
  folder_download = 3,
  folder_upload = 4,
};

}  // namespace orm

// Typed detail of a task. `id` of every concrete record is the row id of its own detail
// row, not the task id.
class SubTask {
 public:
  virtual ~SubTask() = default;
  // The task kind, 1 to 4 (orm::TaskType).
  virtual int type() const = 0;
  // A new object holding a copy of this one.
  virtual std::shared_ptr<SubTask> clone() const = 0;
};

class DownloadFileTask : public SubTask {
 public:
  int64_t id = 0;
  std::string local_path;
  std::string local_parent_path;
  std::string local_temp_path;
  int64_t enterprise_id = 0;
  int64_t server_id = 0;
  int64_t version = 0;
  std::string share_token;
  int64_t review_id = 0;
  int64_t review_item_id = 0;
  std::string workflow_id;
  std::string prefix;
  int64_t is_watermark_file = 0;

  int type() const override { return orm::file_download; }
  std::shared_ptr<SubTask> clone() const override { return std::make_shared<DownloadFileTask>(*this); }
};

class UploadFileTask : public SubTask {
 public:
  int64_t id = 0;
  std::string local_path;
  int64_t enterprise_id = 0;
  int64_t server_id = 0;
  int64_t server_parent_id = 0;
  int64_t group_id = 0;
  std::string sha1;
  std::string remark;
  int64_t collection_id = 0;

  int type() const override { return orm::file_upload; }
  std::shared_ptr<SubTask> clone() const override { return std::make_shared<UploadFileTask>(*this); }
};

// The two paths are stored crosswise: column "local_path" holds `local_parent_path` (the
// folder given at creation), column "local_parent_path" holds `local_path` (the folder the
// task creates locally).
class DownloadFolderTask : public SubTask {
 public:
  int64_t id = 0;
  std::string local_path;
  std::string local_parent_path;
  std::string workflow_id;
  int64_t enterprise_id = 0;
  int64_t server_id = 0;
  std::string share_token;

  int type() const override { return orm::folder_download; }
  std::shared_ptr<SubTask> clone() const override { return std::make_shared<DownloadFolderTask>(*this); }
};

class UploadFolderTask : public SubTask {
 public:
  int64_t id = 0;
  std::string local_path;
  int64_t enterprise_id = 0;
  int64_t server_id = 0;
  int64_t server_parent_id = 0;
  int64_t department_id = 0;
  int64_t archive_id = 0;
  int64_t group_id = 0;
  int64_t limitation = 0;
  // 1 once a start has asked the service to create the root (server_id still 0 then): a later
  // start that meets the name taken may take the root as its own.
  int64_t root_requested = 0;

  int type() const override { return orm::folder_upload; }
  std::shared_ptr<SubTask> clone() const override { return std::make_shared<UploadFolderTask>(*this); }
};

// One task as the store returns it. Copies get their own sub-task (clone); moves move it.
struct Task {
  int64_t id = 0;
  int64_t parent_id = 0;
  std::string display_name;
  TaskStatus status = stopped;
  int64_t finish_time = 0;
  int64_t children_task_total = 0;
  int64_t children_task_success_num = 0;
  std::string error;
  int64_t size = 0;
  int64_t transfer_size = 0;
  std::string additional_info;
  std::shared_ptr<SubTask> sub_task;

  Task() = default;
  Task(const Task& other)
      : id(other.id),
        parent_id(other.parent_id),
        display_name(other.display_name),
        status(other.status),
        finish_time(other.finish_time),
        children_task_total(other.children_task_total),
        children_task_success_num(other.children_task_success_num),
        error(other.error),
        size(other.size),
        transfer_size(other.transfer_size),
        additional_info(other.additional_info),
        sub_task(other.sub_task ? other.sub_task->clone() : nullptr) {}
  Task(Task&&) noexcept = default;
  Task& operator=(const Task& other) {
    if (this != &other) {
      Task copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;
};

// Resumable state of a multipart upload ("multi_upload_record").
struct MultiUploadTask {
  int64_t id = 0;
  int64_t task_id = 0;
  std::string local_path;
  std::string sha1;
  int64_t size = 0;
  std::string upload_server;
  std::string upload_id;
  std::string upload_token;
  std::string checksum;
  int64_t block_size = 0;
};

// Whole seconds since the Unix epoch (system clock, truncated).
int64_t get_second_since_epoch();

}  // namespace tidewell
