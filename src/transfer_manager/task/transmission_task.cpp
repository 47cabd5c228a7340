#include "transfer_manager/task/transmission_task.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "api/logging.h"
#include "api/pplx_task_helper.h"
#include "api/runtime.h"
#include "error/error.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"

namespace tidewell {

namespace {

// Never destroyed: a task may still start on a pool thread while the exit handlers run.
const auto& transmission_type = *new std::map<Transmission_type, std::string>{
    {Transmission_type::unknown, "unknown task"},
    {Transmission_type::download_file, "download file task"},
    {Transmission_type::upload_file, "upload file task"},
    {Transmission_type::download_folder, "download folder task"},
    {Transmission_type::upload_folder, "upload folder task"},
};

}  // namespace

const std::string& transmission_type_name(Transmission_type type) { return transmission_type.at(type); }

bool is_user_canceled(const std::string& stored_error) {
  if (stored_error.empty()) return false;
  const auto value = nlohmann::json::parse(stored_error, nullptr, false);
  if (!value.is_object()) return false;
  const auto it = value.find("type");
  return it != value.end() && it->is_string() && it->get<std::string>() == "user_canceled";
}

transmission_task::transmission_task(int64_t id, std::shared_ptr<ProgressGuard> progress_guard,
                                     pplx::cancellation_token_source source,
                                     std::shared_ptr<Transferee> transferee, Transmission_type type)
    : task_id(id),
      cancellation_source(std::move(source)),
      progress_guard(std::move(progress_guard)),
      transferee(std::move(transferee)),
      type(type) {
  LOG_INFO("task[{}] task start, type:{}", task_id, transmission_type_name(type));
}

transmission_task::~transmission_task() {
  run_->ended = true;
  if (finish_started_) return;
  if (complete_cb) {
    // Its run has ended: whoever waits for it (a folder, for its child stopped by its own id) is
    // told, as by a finishing, on a task of its own (this may run under the engine's operation
    // lock, which a folder's handler takes).
    runtime::ensure_thread_pool();
    pplx::create_task([callback = std::move(complete_cb), id = task_id] { callback(id, false); })
        .then([](pplx::task<void> t) { catch_and_log_exception(t); });
  }
  if (!transferee || !transferee->progress_manager || !progress_guard) return;
  try {
    transferee->progress_manager->finish(task_id, progress_guard.get());
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] finish progress failed: {}", task_id, e.what());
  }
}

std::string transmission_task::error_text_of(const std::exception& e) {
  if (dynamic_cast<const BaseError*>(&e) != nullptr) return e.what();
  return UnknownError(e.what()).what();
}

void transmission_task::register_complete_cb(CompleteCallback callback) { complete_cb = std::move(callback); }

void transmission_task::cancle_task() {
  canceled = true;
  cancellation_source.cancel();
}

RequestStop transmission_task::create_request_stop() const {
  std::vector<pplx::cancellation_token> always{run_->abort.get_token()};
  if (transferee) always.push_back(transferee->closing_token());
  return RequestStop(cancellation_source.get_token(), std::move(always));
}

bool transmission_task::stored_end_stands(const std::shared_ptr<DatabaseConnectionGuard>& guard) const {
  const auto end = transferee->storage->get_task_end(task_id, guard);
  if (!end.exists) return true;
  if (end.finish_time == 0) return false;
  if (end.error.empty()) return true;
  return canceled && !is_user_canceled(end.error);
}

void transmission_task::count_joined_child(int64_t child_id) {
  try {
    const auto child = transferee->storage->get_one_task(child_id, nullptr);
    if (child && child->finish_time != 0 && child->error.empty() && progress_guard) progress_guard->update(child->size);
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] read child {} failed: {}", task_id, child_id, e.what());
  }
}

void transmission_task::finish_once(const std::string& error, const char* failure_log,
                                    const std::function<bool()>& prepare,
                                    const std::function<void(const std::shared_ptr<DatabaseConnectionGuard>&)>& store,
                                    const std::function<void()>& after) {
  if (finishing_.exchange(true)) return;
  try {
    if (prepare() && store) {
      transferee->group_commit.run(store);
      result_stored_ = true;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] {}{}", task_id, failure_log, e.what());
  }
  if (after) after();
  try {
    transmission_task::finish_task(error);
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] {}{}", task_id, failure_log, e.what());
  } catch (...) {
    LOG_ERROR("task[{}] {}{}", task_id, failure_log, "unknown exception");
  }
}

void transmission_task::finish_task(const std::string& error) {
  // Whatever races call it twice, the protocol runs once.
  if (finish_started_.exchange(true)) return;

  if (progress_guard) progress_guard->mark_as_finished();
  done = true;
  run_->ended = true;
  if (!transferee) {
    if (complete_cb) complete_cb(task_id, error.empty());
    return;
  }
  if (transferee->progress_manager) transferee->progress_manager->finish(task_id, progress_guard.get());

  // A failing store must not keep the engine or a parent folder waiting: the changes are still
  // recorded and the completion callback still runs. The two reads share one read transaction;
  // without it each reads on its own.
  std::shared_ptr<DatabaseConnectionGuard> reads;
  try {
    reads = transferee->storage->get_read_guard();
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] open a read transaction failed: {}", task_id, e.what());
  }
  std::string stored_error;
  try {
    stored_error = transferee->storage->get_error(task_id, reads);
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] read error failed: {}", task_id, e.what());
  }
  if (!is_user_canceled(stored_error)) transferee->notify_task_status_updated(task_id);

  try {
    const int64_t parent_id = transferee->storage->get_parent_id(task_id, reads);
    if (parent_id != 0) transferee->notify_task_status_updated(parent_id);
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] read parent failed: {}", task_id, e.what());
  }
  reads.reset();

  // The slot is free (is_done): the scheduler's next pass need not wait for its tick. The engine
  // is held here since the callback may let go of this task.
  const auto engine = transferee;
  if (complete_cb) complete_cb(task_id, error.empty());
  engine->wake_scheduler();
}

}  // namespace tidewell
