// The multipart route of a file upload.
#include "api/logging.h"
#include "error/error.h"
#include "transfer_manager/task/upload_file_task.h"

namespace tidewell {

void upload_file_task::start_new_multi_upload() {
  finish_task(UnknownError("multipart upload is not available").what());
}

void upload_file_task::multi_upload_file(std::shared_ptr<MultiUploadTask>, bool) {
  finish_task(UnknownError("multipart upload is not available").what());
}

}  // namespace tidewell
