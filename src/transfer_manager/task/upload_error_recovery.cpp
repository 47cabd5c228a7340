// Recovery from a failed request of a file upload.
#include "api/logging.h"
#include "error/error.h"
#include "transfer_manager/task/upload_file_task.h"

namespace tidewell {

void upload_file_task::upload_error_process(CurlError& error) {
  ++error_count;
  LOG_ERROR("task[{}] upload file failed, error msg:{}", task_id, error_for_log(error));
  finish_task(error.get_error_msg());
}

}  // namespace tidewell
