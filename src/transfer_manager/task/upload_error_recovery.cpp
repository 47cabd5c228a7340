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
//     no answer body (transport failure, time-out, cancellation)
//                                          -> is_file_exist, waited for here (bounded)
//                                             -> held: finish ok; else finish with the error
//                                             -> the task stopped (pause, cancel, exit) first:
//                                                end, the record left to the engine
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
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
// How often that wait looks whether the task was stopped meanwhile.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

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
  // No answer body: the upload may still have reached the service. Its existence check uses a
  // token of its own, so that the check's own failure is told apart from a stop of the task.
  // A stopped task (pause, cancel, exit) does not wait for the check: its record holds the
  // file's SHA-1, so its next start asks the service the same question first.
  LOG_ERROR("task[{}] user_canceled_error", task_id);
  const auto task_token = cancellation_source.get_token();
  const auto stopped = [this, &text] {
    LOG_ERROR("task[{}] stopped before the service told whether it holds the file", task_id);
    finish_task(text);
  };
  if (task_token.is_canceled()) {
    stopped();
    return;
  }
  struct Answer {
    int64_t id = 0;
    std::string name;
    bool existed = false;
    nlohmann::json body;
  };
  auto promise = std::make_shared<std::promise<Answer>>();
  auto result = promise->get_future();
  pplx::cancellation_token_source check_source;
  const std::string local_name = local_file_name();
  transferee->http_client->check_file_exist(
      file_task->server_parent_id, file_task->sha1, file_info_.file_name, check_source.get_token(),
      [promise, local_name](bool, nlohmann::json answer, CurlError&) {
        Answer out;
        out.id = get_json_value<int64_t>(answer, "id", 0);
        out.name = get_json_value<std::string>(answer, "name", local_name);
        out.existed = get_json_value<bool>(answer, "is_file_existed", false);
        out.body = std::move(answer);
        promise->set_value(std::move(out));
      });
  const auto give_up_at = std::chrono::steady_clock::now() + kExistenceCheckWait;
  while (result.wait_for(kStopPoll) != std::future_status::ready) {
    if (task_token.is_canceled()) {
      check_source.cancel();
      stopped();
      return;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      check_source.cancel();
      LOG_ERROR("task[{}] check_file_exist did not answer in time", task_id);
      finish_task(text);
      return;
    }
  }
  const Answer answer = result.get();
  if (answer.existed && answer.id < 1) {
    finish_without_file_id(answer.body, "is_file_exist");
    return;
  }
  if (answer.existed) {
    finish_as_uploaded(answer.id, answer.name);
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
