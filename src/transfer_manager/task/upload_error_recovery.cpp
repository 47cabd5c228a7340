// Recovery from a failed request of a file upload: the one place that decides between giving
// up, finishing as successful because the service already holds the file, and restarting the
// upload on the same task object.
//
//   upload_error_process(error)        [the failed request's completion thread]
//     third failure of this object -> finish with the error ("retry enough")
//     server error "url expired!"          -> forget the stored multipart upload
//                                             -> is_file_exist -> held: finish ok
//                                                              -> not held: file unchanged ? full restart
//                                                                                          : file changed
//     server error "invalid upload token"  -> get_upload_token -> store it -> light restart
//     server error "invalid upload parts"  -> file unchanged ? full restart : file changed
//     any other server error               -> finish with the error
//     no answer body (transport failure, time-out, cancellation, the task's own stop included)
//                                          -> is_file_exist on a token of its own, waited for here;
//                                             a pause, cancel or remove of the task does not end it
//                                             -> held: finish ok (stored even when the task stopped)
//                                             -> not held: finish with the error (a stopped task's
//                                                record is left to the engine)
//                                             -> the engine closes (owner released, process exit)
//                                                or 60 s pass first: finish with the error
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "api/json_helper.h"
#include "api/logging.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/task/upload_file_task.h"

namespace tidewell {

namespace {

// The longest the existence check after a failure without an answer is waited for; the client
// answers every request, but a wait on the shared pool is never unbounded.
constexpr auto kExistenceCheckWait = std::chrono::seconds(60);

constexpr int kMaxFailures = 3;

}  // namespace

std::string upload_file_task::current_sha1() {
  // A handle of its own: the file may have been replaced since the start.
  auto file = std::make_shared<FileStream>();
  if (!file->open_regular(FileHelper::get_platform_path(std::filesystem::path(file_task->local_path)))) return "";
  const std::string sha1 = FileHelper::get_sha1(file, cancellation_source.get_token());
  file->close();
  return sha1;
}

void upload_file_task::finish_as_uploaded(int64_t server_id, const std::string& name) {
  // The whole file counts as sent, whatever this object itself sent of it.
  progress_guard->clear();
  progress_guard->update(file_size);
  file_info_.server_id = server_id;
  file_info_.file_name = name;
  finish_task("");
}

void upload_file_task::full_restart() {
  LOG_ERROR("task[{}] restart", task_id);
  presign_info = nlohmann::json();
  progress_guard->clear();
  start_task();
}

void upload_file_task::light_restart() {
  LOG_ERROR("task[{}] restart", task_id);
  start_task();
}

void upload_file_task::recover_without_answer(const std::string& text) {
  // No answer body: the upload may still have reached the service, whatever ended the request,
  // a pause, cancel or remove of the task included. The existence check runs on a token of its
  // own, which no stop of the task cancels, and is waited for here: a paused task whose file the
  // service holds finishes as successful. Only the engine's close (its owner released, the
  // process exiting) and the overall bound end the wait before the client answers.
  LOG_ERROR("task[{}] user_canceled_error", task_id);
  struct Answer {
    int64_t id = 0;
    std::string name;
    bool existed = false;
    nlohmann::json body;
  };
  struct Wait {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Answer> answer;  // guarded by mutex
    bool closing = false;          // guarded by mutex
  };
  auto wait = std::make_shared<Wait>();
  pplx::cancellation_token_source check_source;
  const std::string local_name = local_file_name();
  transferee->http_client->check_file_exist(
      file_task->server_parent_id, file_task->sha1, file_info_.file_name, check_source.get_token(),
      [wait, local_name](bool, nlohmann::json answer, CurlError&) {
        Answer out;
        out.id = get_json_value<int64_t>(answer, "id", 0);
        out.name = get_json_value<std::string>(answer, "name", local_name);
        out.existed = get_json_value<bool>(answer, "is_file_existed", false);
        out.body = std::move(answer);
        {
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->answer = std::move(out);
        }
        wait->changed.notify_all();
      });
  // The engine's close runs this on the closing thread (at once when it already closed): it only
  // wakes the wait below.
  auto closing_token = transferee->closing_token();
  const auto registration = closing_token.register_callback([wait] {
    {
      std::lock_guard<std::mutex> lock(wait->mutex);
      wait->closing = true;
    }
    wait->changed.notify_all();
  });
  std::optional<Answer> answered;
  bool closing = false;
  {
    std::unique_lock<std::mutex> lock(wait->mutex);
    wait->changed.wait_until(lock, std::chrono::steady_clock::now() + kExistenceCheckWait,
                             [&wait] { return wait->answer.has_value() || wait->closing; });
    answered = std::move(wait->answer);
    closing = wait->closing;
  }
  // Waits for a callback running on the closing thread; it takes only the wait's mutex, let go above.
  closing_token.deregister_callback(registration);
  if (!answered) {
    check_source.cancel();
    if (closing) {
      // The close pauses every running task; this object counts as paused already, so that its
      // error leaves the record to the engine whether or not that pause reached it first.
      cancle_task();
      LOG_ERROR("task[{}] stopped before the service told whether it holds the file", task_id);
    } else {
      LOG_ERROR("task[{}] check_file_exist did not answer in time", task_id);
    }
    finish_task(text);
    return;
  }
  const Answer& answer = *answered;
  if (answer.existed && answer.id < 1 && !has_earlier_id()) {
    finish_without_file_id(answer.body, "is_file_exist");
    return;
  }
  if (answer.existed) {
    finish_as_uploaded(answer.id < 1 ? 0 : answer.id, answer.name);
    return;
  }
  file_info_.server_id = answer.id;
  file_info_.file_name = answer.name;
  finish_task(text);
}

void upload_file_task::upload_error_process(CurlError& error) {
  if (finishing_) return;
  const std::string text = error.get_error_msg();
  if (++error_count >= kMaxFailures) {
    LOG_ERROR("task[{}] retry enough", task_id);
    finish_task(text);
    return;
  }

  const auto response = error.error.is_object() ? error.error.find("response") : error.error.end();
  if (!error.error.is_object() || response == error.error.end()) {
    recover_without_answer(text);
    return;
  }

  const std::string server_error = get_json_value<std::string>(*response, "error", "");
  auto weak = weak_self();
  if (server_error == "url expired!") {
    LOG_ERROR("task[{}] url expired!", task_id);
    try {
      transferee->storage->delete_multi_upload_record_by_task_id(task_id, nullptr);
    } catch (const std::exception& e) {
      LOG_ERROR("task[{}] delete multi upload record failed: {}", task_id, e.what());
    }
    finish_if_on_service(
        [weak] {
          auto self = weak.lock();
          if (!self) return;
          if (self->current_sha1() == self->file_task->sha1) {
            self->full_restart();
          } else {
            self->finish_file_changed();
          }
        },
        true);
    return;
  }

  if (server_error == "invalid upload token") {
    LOG_ERROR("task[{}] invalid upload token", task_id);
    const std::string id = upload_id;
    transferee->http_client->get_upload_token(
        id, file_task->server_parent_id, cancellation_source.get_token(),
        [weak, id](bool ok, nlohmann::json answer, CurlError& token_error) {
          auto self = weak.lock();
          if (!self) return;
          self->run_step("get_upload_token", [&] {
            if (!ok) {
              LOG_ERROR("task[{}] get_upload_token failed, error msg:{}", self->task_id, error_for_log(token_error));
              self->finish_task(token_error.get_error_msg());
              return;
            }
            self->transferee->storage->update_multi_upload_record_by_upload_id(
                id, get_json_value<std::string>(answer, "upload_token", ""),
                get_json_value<std::string>(answer, "checksum", ""), nullptr);
            self->light_restart();
          });
        });
    return;
  }

  if (server_error == "invalid upload parts") {
    LOG_ERROR("task[{}] invalid upload parts", task_id);
    if (current_sha1() == file_task->sha1) {
      full_restart();
    } else {
      finish_file_changed();
    }
    return;
  }

  LOG_ERROR("task[{}] upload file failed, error msg:{}", task_id, error_for_log(error));
  finish_task(text);
}

}  // namespace tidewell
