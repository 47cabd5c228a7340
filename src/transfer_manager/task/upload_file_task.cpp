// The file upload task: reading the file, the fast upload, the upload start, the direct upload
// and the finishing. The multipart route is in upload_file_multipart.cpp, the recovery from
// failed requests in upload_error_recovery.cpp.
#include "transfer_manager/task/upload_file_task.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "api/json_helper.h"
#include "api/logging.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"

namespace tidewell {

namespace {

// presign_info is empty when null, an object without members or an array without elements.
bool is_empty_answer(const nlohmann::json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// The address with each query value masked ("a=x**y"), for the log.
std::string address_for_log(const std::string& url) {
  const auto mark = url.find('?');
  if (mark == std::string::npos) return url;
  std::string text = url.substr(0, mark + 1);
  std::string query = url.substr(mark + 1);
  const auto hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  std::size_t from = 0;
  bool first = true;
  while (from <= query.size()) {
    auto amp = query.find('&', from);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(from, amp - from);
    if (!first) text += '&';
    first = false;
    const auto eq = pair.find('=');
    text += eq == std::string::npos ? pair : pair.substr(0, eq + 1) + mask_secret(pair.substr(eq + 1));
    from = amp + 1;
  }
  return text;
}

}  // namespace

upload_file_task::upload_file_task(int64_t id, std::shared_ptr<UploadFileTask> task,
                                   std::shared_ptr<ProgressGuard> guard, pplx::cancellation_token_source source,
                                   std::shared_ptr<Transferee> transferee, Transmission_type type)
    : transmission_task(id, std::move(guard), std::move(source), std::move(transferee), type),
      file_task(std::move(task)),
      resumed_(file_task && !file_task->sha1.empty()) {}

upload_file_task::~upload_file_task() = default;

std::shared_ptr<upload_file_task> upload_file_task::shared_self() {
  return std::static_pointer_cast<upload_file_task>(shared_from_this());
}

std::weak_ptr<upload_file_task> upload_file_task::weak_self() { return shared_self(); }

void upload_file_task::run_step(const char* step, const std::function<void()>& body) {
  std::string error;
  try {
    body();
    return;
  } catch (const pplx::task_canceled&) {
    error = UserCanceled().what();
  } catch (const std::exception& e) {
    error = error_text_of(e);
  } catch (...) {
    error = UnknownError("unknown exception").what();
  }
  LOG_ERROR("task[{}] {} failed: {}", task_id, step, error);
  finish_task(error);
}

std::string upload_file_task::error_for_log(const CurlError& error) {
  return mask_json_for_log(error.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string upload_file_task::local_file_name() const {
  if (!file_task) return std::string();
  return std::filesystem::path(file_task->local_path).lexically_normal().filename().string();
}

// ---------------------------------------------------------------------------------------------
// Start

void upload_file_task::start_task() {
  // A restart reached after the task finished (a late failure) does nothing.
  if (finishing_) return;
  run_step("start", [this] {
    if (!file_task) throw UnknownError("task has no upload record");
    if (is_empty_answer(presign_info)) {
      if (!generate_file_info()) {
        LOG_ERROR("task[{}] {}", task_id, error_text);
        finish_task(error_text);
        return;
      }
    }

    auto record = transferee->storage->get_multi_upload_record(task_id, file_task->local_path, file_task->sha1,
                                                               file_size, nullptr);
    if (record) {
      LOG_INFO("task[{}] continue multi upload", task_id);
      progress_guard->clear();
      upload_id = record->upload_id;
      multi_upload_file(record, false);
      return;
    }

    auto weak = weak_self();
    auto upload = [weak] {
      if (auto self = weak.lock()) self->fast_or_new_upload();
    };
    if (!resumed_ || resume_checked_) {
      upload();
      return;
    }
    resume_checked_ = true;
    // An earlier start of this task may have sent the file, and the process ended before the
    // service's answer was stored: uploading again would leave a second copy on the service.
    LOG_INFO("task[{}] resumed: ask whether the file is already uploaded", task_id);
    finish_if_on_service(std::move(upload), false);
  });
}

void upload_file_task::finish_if_on_service(std::function<void()> absent, bool after_error) {
  auto weak = weak_self();
  const std::string local_name = local_file_name();
  transferee->http_client->check_file_exist(
      file_task->server_parent_id, file_task->sha1, file_info_.file_name, cancellation_source.get_token(),
      [weak, local_name, absent = std::move(absent), after_error](bool ok, nlohmann::json answer, CurlError& error) {
        auto self = weak.lock();
        if (!self) return;
        self->run_step("check_file_exist", [&] {
          if (!ok) {
            LOG_ERROR("task[{}] check_file_exist failed, error msg:{}", self->task_id, error_for_log(error));
            self->finish_task(error.get_error_msg());
            return;
          }
          if (!get_json_value<bool>(answer, "is_file_existed", false)) {
            absent();
            return;
          }
          const int64_t id = get_json_value<int64_t>(answer, "id", 0);
          if (id < 1 && !self->has_earlier_id()) {
            self->finish_without_file_id(answer, "is_file_exist");
            return;
          }
          const std::string name = get_json_value<std::string>(answer, "name", local_name);
          if (after_error) {
            LOG_ERROR("task[{}] file is already upload, file_info_.server_id:{}, file_info_.file_name:{}",
                      self->task_id, id, name);
          } else {
            LOG_INFO("task[{}] file is already uploaded, server_id:{}, name:{}", self->task_id, id, name);
          }
          self->finish_as_uploaded(id < 1 ? 0 : id, name);
        });
      });
}

void upload_file_task::fast_or_new_upload() {
  run_step("upload", [this] {
    auto weak = weak_self();
    try_fast_upload([weak](nlohmann::json existing) {
      auto self = weak.lock();
      if (!self) return;
      self->run_step("fast upload", [&] {
        if (!existing.is_null()) {
          const auto found = existing.find("file_info");
          const nlohmann::json info = found == existing.end() ? nlohmann::json() : *found;
          const int64_t id = get_json_value<int64_t>(info, "id", 0);
          if (id < 1) {
            self->finish_without_file_id(existing, "try_fast_upload");
            return;
          }
          self->progress_guard->update(self->file_size);
          self->file_info_.server_id = id;
          self->file_info_.file_name = get_json_value<std::string>(info, "name", "");
          self->finish_task("");
          return;
        }
        self->get_presign_info([weak] {
          if (auto task = weak.lock()) task->choose_route();
        });
      });
    });
  });
}

bool upload_file_task::generate_file_info() {
  const std::filesystem::path path(file_task->local_path);
  const std::string native = FileHelper::get_platform_path(path);
  file_stream = std::make_shared<FileStream>();

  // Only a regular file is a source, and its kind is told before anything opens it: a folder
  // opens for reading here but yields no data, a device yields data for ever, and opening a
  // FIFO waits for a writer. A folder keeps the error of a file that cannot be opened.
  const std::string kind = FileHelper::non_regular_kind(native);
  if (!kind.empty() && kind != "folder") {
    error_text = UnknownError(fmt::format("try open file {} get error: not a regular file ({}) ",
                                          file_task->local_path, kind))
                     .what();
    return false;
  }
  if (!kind.empty() || !file_stream->open_regular(native)) {
    const int code = !kind.empty() ? EISDIR : file_stream->last_error_code();
    error_text = UnknownError(fmt::format("try open file {} get error {} ", file_task->local_path, code)).what();
    return false;
  }

  file_info_.file_name = path.filename().string();
  file_size = FileHelper::get_stream_size(file_stream);
  file_stream->seek(0, SEEK_SET);
  if (file_size < 0) throw FilesystemError(file_stream->last_error_code());
  file_task->sha1 = FileHelper::get_sha1(file_stream, cancellation_source.get_token());

  try {
    int64_t owner = task_id;
    const auto task = transferee->storage->get_one_task(task_id, nullptr);
    if (task && task->parent_id != 0) owner = task->parent_id;
    const std::string info = transferee->storage->get_task_additional_info(owner, nullptr);
    try {
      const auto parsed = nlohmann::json::parse(info);
      batch_id = get_json_value<std::string>(parsed, "batch_id", "");
    } catch (const std::exception&) {
      LOG_INFO("task[{}] additional info json parse error,no batch_id,string = {}", task_id, info);
    }
  } catch (const std::exception& e) {
    LOG_INFO("task[{}] additional info json parse error,no batch_id,string = {}", task_id, e.what());
  }

  LOG_INFO("task[{}] open file {} successfully, size:{}, sha1:{}, batch_id:{}", task_id, file_task->local_path,
           file_size, file_task->sha1, batch_id);

  transferee->group_commit.run([this](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
    transferee->storage->update_upload_task(*file_task, guard);
    transferee->storage->update_task_size(task_id, file_size, guard);
  });
  transferee->progress_manager->set_total(task_id, file_size);
  transferee->notify_task_status_updated(task_id);
  return true;
}

void upload_file_task::try_fast_upload(std::function<void(nlohmann::json)> next) {
  if (file_size < kFastUploadMinSize || file_task->collection_id != 0 || file_task->server_id != 0) {
    next(nullptr);
    return;
  }
  LOG_INFO("task[{}] try_fast_upload group_id:{}", task_id, file_task->group_id);
  // The service may create the file from this request: its answer is waited for, and stored,
  // even by a task stopped meanwhile.
  auto self = shared_self();
  transferee->http_client->try_fast_upload(
      file_task->server_parent_id, file_size, file_task->group_id, file_info_.file_name, file_task->sha1, batch_id,
      create_request_stop(), [self, next](bool ok, nlohmann::json answer, CurlError& error) {
        if (!ok) {
          LOG_INFO("task[{}] try_fast_upload failed, error msg:{}", self->task_id, error_for_log(error));
          next(nullptr);
          return;
        }
        if (!get_json_value<bool>(answer, "is_file_existed", false)) {
          LOG_INFO("task[{}] fast upload fail", self->task_id);
          next(nullptr);
          return;
        }
        LOG_INFO("task[{}] fast upload success", self->task_id);
        next(std::move(answer));
      });
}

void upload_file_task::get_presign_info(std::function<void()> next) {
  if (!is_empty_answer(presign_info)) {
    next();
    return;
  }
  auto weak = weak_self();
  transferee->http_client->start_multi_upload(
      file_task->server_parent_id, file_size, file_task->server_id, file_task->collection_id, file_task->group_id,
      file_task->enterprise_id, file_info_.file_name, file_task->sha1, file_task->remark, batch_id,
      cancellation_source.get_token(), [weak, next](bool ok, nlohmann::json answer, CurlError& error) {
        auto self = weak.lock();
        if (!self) return;
        self->run_step("start_multi_upload", [&] {
          if (!ok) {
            const std::string text = error.get_error_msg();
            LOG_ERROR("task[{}] start_multi_upload failed, error msg:{}", self->task_id, error_for_log(error));
            self->finish_task(text);
            return;
          }
          self->presign_info = std::move(answer);
          next();
        });
      });
}

void upload_file_task::choose_route() {
  run_step("route", [this] {
    if (get_json_value<bool>(presign_info, "multi", false)) {
      start_new_multi_upload();
    } else {
      direct_upload_file(get_json_value<std::string>(presign_info, "upload_url", ""));
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Direct upload

void upload_file_task::direct_upload_file(const std::string& url) {
  auto self = shared_self();
  LOG_INFO("task[{}] direct_upload_file, url:{}", task_id, address_for_log(url));
  transferee->http_client->direct_upload_file(
      file_size, url, file_stream, capped_progress(progress_guard, file_size, std::make_shared<int64_t>(0)),
      create_request_stop(),
      [self](bool ok, nlohmann::json answer, CurlError& error) {
        self->run_step("direct upload", [&] {
          // A file that changed size while it was sent is not the file that was read. The
          // handle tells: the bytes came from it, whatever became of the path meanwhile.
          if (self->sent_file_changed()) {
            self->finish_file_changed();
            return;
          }
          if (!ok) {
            self->upload_error_process(error);
            return;
          }
          self->finish_with_answer(answer, "direct upload");
        });
      });
}

ProgressCallback upload_file_task::capped_progress(std::shared_ptr<ProgressGuard> guard, int64_t size,
                                                   std::shared_ptr<int64_t> sent) {
  return [guard = std::move(guard), sent = std::move(sent), size](bool restart, int64_t bytes) {
    if (restart) {
      guard->clear();
      *sent = 0;
    }
    const int64_t add = std::min(bytes, size - *sent);
    if (add > 0) {
      *sent += add;
      guard->update(add);
    }
  };
}

bool upload_file_task::sent_file_changed() const {
  return !file_stream || file_stream->handle_size() != file_size;
}

void upload_file_task::finish_file_changed() {
  LOG_ERROR("task[{}] file is changed, please try again", task_id);
  finish_task(UnknownError("file is changed, please try again").what());
}

// ---------------------------------------------------------------------------------------------
// Finishing

bool upload_file_task::has_earlier_id() const { return file_task && file_task->server_id > 0; }

void upload_file_task::finish_with_answer(const nlohmann::json& answer, const char* request) {
  const int64_t id = get_json_value<int64_t>(answer, "id", 0);
  if (id < 1 && !has_earlier_id()) {
    finish_without_file_id(answer, request);
    return;
  }
  // Without an id of its own the answer leaves the record's id (a new version's file) to
  // finish_task.
  file_info_.server_id = id < 1 ? 0 : id;
  file_info_.file_name = get_json_value<std::string>(answer, "name", "");
  finish_task("");
}

void upload_file_task::finish_without_file_id(const nlohmann::json& answer, const char* request) {
  // The service says it holds the file but names none: nothing the task could point to.
  constexpr std::size_t kAnswerShown = 512;
  std::string shown = mask_json_for_log(answer).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (shown.size() > kAnswerShown) {
    shown = fmt::format("{}... ({} bytes)", shown.substr(0, kAnswerShown), shown.size());
  }
  const std::string error = UnknownError(fmt::format("{} answer has no file id: {}", request, shown)).what();
  LOG_ERROR("task[{}] {}", task_id, error);
  finish_task(error);
}

void upload_file_task::finish_task(const std::string& error) {
  const auto prepare = [this] {
    if (file_stream) file_stream->close();
    if (file_info_.server_id == 0) file_info_.server_id = file_task ? file_task->server_id : 0;
    if (file_task) file_task->server_id = file_info_.server_id;
    return true;
  };
  const auto store = [this, &error](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
    // The task ended on another object since (a newer start, or a stopped object whose upload
    // had arrived): that end stands, and this one writes nothing, so that a folder counts its
    // child's success once.
    if (stored_end_stands(guard)) return;
    if (file_task) transferee->storage->update_upload_task(*file_task, guard);
    if (!file_info_.file_name.empty()) {
      transferee->storage->update_task_display_name(task_id, file_info_.file_name, guard);
    }
    transferee->storage->update_task_transfer_size(task_id, progress_guard->get_total(), guard);
    // A stopped object that ends with an error leaves the task's state to the engine, which
    // recorded the pause or cancellation; one whose upload still arrived is finished.
    if (!(canceled && !error.empty())) transferee->storage->mark_task_finished(task_id, error, guard);
  };
  finish_once(error, "finish_task error:", prepare, store);
}

}  // namespace tidewell
