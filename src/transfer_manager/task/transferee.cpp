#include "transfer_manager/task/transferee.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>

#include "api/logging.h"
#include "api/pplx_task_helper.h"
#include "api/runtime.h"
#include "error/error.h"
#include "http_client/src/http_client.h"
#include "network/network/api_adaptor.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/download_file_task.h"
#include "transfer_manager/task/download_floder_task.h"
#include "transfer_manager/task/transferee_utility.h"
#include "transfer_manager/task/upload_file_task.h"
#include "transfer_manager/task/upload_floder_task.h"
#include "transfer_manager/uuid_generator.h"

namespace tidewell {

namespace {

const char* const kUserCanceledError = R"({"type":"user_canceled"})";

std::atomic<int> g_active_timer_tasks{0};

// Counts one timer task while it lives.
struct TimerTaskCount {
  TimerTaskCount() { ++g_active_timer_tasks; }
  ~TimerTaskCount() { --g_active_timer_tasks; }
  TimerTaskCount(const TimerTaskCount&) = delete;
  TimerTaskCount& operator=(const TimerTaskCount&) = delete;
};

bool is_upload_kind(int kind) { return kind == orm::file_upload || kind == orm::folder_upload; }
bool is_folder_kind(int kind) { return kind == orm::folder_download || kind == orm::folder_upload; }
int kind_of(const Task& task) { return task.sub_task ? task.sub_task->type() : 0; }

// Removes each temporary name a successful download left that is a second name of its final file
// (anything else at that path is left alone), and returns the records whose stored temporary path
// is to be emptied: all of them.
std::vector<int64_t> remove_second_names(const std::vector<TransferTaskStorage::LeftTempPath>& left) {
  std::vector<int64_t> records;
  records.reserve(left.size());
  for (const auto& entry : left) {
    if (transferee_utility::same_regular_file(entry.temp_path, entry.local_path)) {
      LOG_INFO("remove the temporary name {} of {}", entry.temp_path, entry.local_path);
      transferee_utility::remove_file(entry.temp_path);
    }
    records.push_back(entry.record_id);
  }
  return records;
}

// Runs the completion callbacks of queued children that will never start (paused, cancelled or
// removed by their own id), so that their folder task does not wait for them. They run on a
// background task: the callers hold the operation lock, which the folder's handler may take.
void report_dropped_entries(std::vector<std::shared_ptr<PendingTask>> dropped) {
  dropped.erase(std::remove_if(dropped.begin(), dropped.end(),
                               [](const auto& entry) { return !entry || !entry->complete_cb; }),
                dropped.end());
  if (dropped.empty()) return;
  pplx::create_task([dropped = std::move(dropped)] {
    for (const auto& entry : dropped) {
      try {
        entry->complete_cb(entry->task_id, false);
      } catch (const std::exception& e) {
        LOG_ERROR("task[{}] complete callback failed: {}", entry->task_id, e.what());
      }
    }
  }).then([](pplx::task<void> t) { catch_and_log_exception(t); });
}

// The store's write-ahead log is copied into the database (and the disk synced) on a task of its
// own, so that no commit, and none of the operation lock's holders, waits for the disk.
void checkpoint_store_if_due(const std::shared_ptr<TransferTaskStorage>& storage) {
  if (!storage->checkpoint_due()) return;
  pplx::create_task([storage] { storage->checkpoint(); }).then([](pplx::task<void> t) { catch_and_log_exception(t); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and set-up

Transferee::Transferee(const std::string& host, const std::string& proxy, const std::string& db_path,
                       TransferScenario scenario)
    : storage(std::make_shared<TransferTaskStorage>(db_path)),
      progress_manager(std::make_shared<ProgressManager>()),
      api_adaptor(std::make_shared<ApiAdaptor>(host, proxy)),
      http_client(std::make_shared<Http_client>(host, proxy)),
      group_commit(
          operation_lock, [this] { return storage->get_connection_guard(); },
          [this] {
            // A pass that found the lock held by this batch runs now, not at its retry.
            if (pass_wanted_.exchange(false)) wake_scheduler();
          }),
      scenario(scenario),
      uuid_generator(std::make_shared<UuidGenerator>()),
      task_factory_(default_task_factory()) {
  runtime::ensure_thread_pool();
  http_client->init();
  remove_left_temp_files();
}

void Transferee::remove_left_temp_files() {
  try {
    const auto left = storage->get_finished_download_temp_paths(nullptr);
    if (!left.empty()) storage->clear_download_temp_paths(remove_second_names(left), nullptr);
  } catch (const std::exception& e) {
    LOG_ERROR("remove left temporary files failed: {}", e.what());
  }
}

Transferee::~Transferee() {
  timer_source.cancel();
  scheduler_wake_->interrupt();
  try {
    http_client->uninit();
  } catch (const std::exception& e) {
    LOG_ERROR("Http_client uninit failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("Http_client uninit failed");
  }
}

void Transferee::init() { TransferTaskStorage::init(); }

void Transferee::register_task_status_updated_callback(TaskStatusUpdatedCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  task_status_updated_callback = std::move(callback);
}

void Transferee::register_task_progress_updated_callback(TaskProgressUpdatedCallback callback) {
  progress_manager->register_progress_updated(std::move(callback));
}

void Transferee::register_folders_create_progress_updated_callback(UploadCreateFoldersProgressCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  folders_create_progress_updated_callback = std::move(callback);
}

void Transferee::register_auth_token_callback(AuthTokenCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  auth_token_callback = std::move(callback);
}

void Transferee::set_headers(std::vector<std::pair<std::string, std::string>> headers) {
  http_client->add_generic_headers(headers);
  api_adaptor->set_headers(std::move(headers));
}

void Transferee::set_task_factory(TransferTaskFactory factory) {
  std::unique_lock lock(operation_lock);
  task_factory_ = std::move(factory);
}

TransferTaskFactory Transferee::default_task_factory() {
  // One class per stored kind; a kind without a class yet cannot be built.
  return [](int64_t id, const std::shared_ptr<SubTask>& sub_task, std::shared_ptr<ProgressGuard> guard,
            pplx::cancellation_token_source source, std::shared_ptr<Transferee> transferee,
            Transmission_type type) -> std::shared_ptr<transmission_task> {
    (void)sub_task;
    (void)guard;
    (void)source;
    (void)transferee;
    switch (type) {
      case Transmission_type::download_file:
        if (auto record = std::dynamic_pointer_cast<DownloadFileTask>(sub_task)) {
          return std::make_shared<download_file_task>(id, std::move(record), std::move(guard), std::move(source),
                                                      std::move(transferee), type);
        }
        break;

      case Transmission_type::upload_file: {
        auto record = std::dynamic_pointer_cast<UploadFileTask>(sub_task);
        if (!record) break;
        return std::make_shared<upload_file_task>(id, std::move(record), std::move(guard), std::move(source),
                                                  std::move(transferee), type);
      }

      case Transmission_type::download_folder: {
        auto record = std::dynamic_pointer_cast<DownloadFolderTask>(sub_task);
        if (!record) break;
        return std::make_shared<download_floder_task>(id, std::move(record), std::move(guard), std::move(source),
                                                      std::move(transferee), type);
      }

      case Transmission_type::upload_folder: {
        auto record = std::dynamic_pointer_cast<UploadFolderTask>(sub_task);
        if (!record) break;
        return std::make_shared<upload_floder_task>(id, std::move(record), std::move(guard), std::move(source),
                                                    std::move(transferee), type);
      }

      default:
        break;
    }
    LOG_WARN("task[{}] unknown task_type {}", id, static_cast<int>(type));
    return nullptr;
  };
}

// ---------------------------------------------------------------------------------------------
// Timer task

void Transferee::start_timer_task() {
  runtime::ensure_thread_pool();
  pplx::cancellation_token token = pplx::cancellation_token::none();
  {
    std::lock_guard lock(timer_mutex_);
    timer_source.cancel();
    timer_source = pplx::cancellation_token_source();
    token = timer_source.get_token();
  }
  scheduler_wake_->interrupt();  // the timer task this one replaces ends now
  std::weak_ptr<Transferee> weak_self = weak_from_this();
  // Counted from now, not from when the pool gets to it, so a start is visible at once; the
  // count ends with the task's function.
  auto count = std::make_shared<TimerTaskCount>();
  auto wake = scheduler_wake_;
  pplx::create_task([weak_self, token, count, wake] {
    using Clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(kTimerIntervalMs);
    // An extra pass that found the operation lock busy is tried again this much later.
    constexpr auto kBusyRetry = std::chrono::milliseconds(5);
    int tick = 0;
    auto next_tick = Clock::now() + kInterval;
    auto retry_at = Clock::time_point::max();
    for (;;) {
      bool woken = false;
      {
        std::unique_lock lock(wake->mutex);
        const auto until = std::min(next_tick, retry_at);
        wake->cv.wait_until(lock, until, [&] { return wake->pending || token.is_canceled(); });
        woken = wake->pending || retry_at <= Clock::now();
        wake->pending = false;
      }
      if (token.is_canceled()) return;
      auto self = weak_self.lock();
      if (!self) pplx::cancel_current_task();
      if (Clock::now() >= next_tick) {
        // The tick: a pass (which also serves any wake-up) and, every sixth time, the reports.
        self->timer_tick(tick);
        retry_at = Clock::time_point::max();
        next_tick = Clock::now() + kInterval;
      } else if (woken) {
        retry_at = self->extra_pass() ? Clock::time_point::max() : Clock::now() + kBusyRetry;
      }
      // `self` may be the last reference: the engine is then destroyed here, on the timer thread.
    }
  }).then([](pplx::task<void> t) {
    try {
      t.get();
    } catch (const pplx::task_canceled&) {
    } catch (const std::exception& e) {
      LOG_ERROR("timer task ended: {}", e.what());
    } catch (...) {
      LOG_ERROR("timer task ended");
    }
  });
}

int Transferee::active_timer_tasks() { return g_active_timer_tasks.load(); }

void Transferee::timer_tick(int& tick) {
  try {
    tick = (tick + 1) % kReportEveryTicks;
    run_task();
    // Deferred store writes that no task's batch has taken since (the last tasks have ended).
    group_commit.flush_deferred();
    if (tick == 0) flush_reports();
    checkpoint_store_if_due(storage);
  } catch (const std::exception& e) {
    LOG_ERROR(std::string(e.what()));
  } catch (...) {
    LOG_ERROR("unknown exception in timer tick");
  }
  ++timer_ticks_;
}

void Transferee::flush_reports() {
  progress_manager->notify();

  std::unordered_set<int64_t> changed;
  {
    std::lock_guard lock(status_changed_mutex);
    changed.swap(status_changed_ids);
  }
  std::unordered_map<int64_t, UploadFoldersCreateProgressInfo> folders;
  {
    std::lock_guard lock(folders_progress_mutex);
    folders.swap(folders_create_progress);
  }
  TaskStatusUpdatedCallback status_sink;
  UploadCreateFoldersProgressCallback folders_sink;
  {
    std::lock_guard lock(callbacks_mutex_);
    status_sink = task_status_updated_callback;
    folders_sink = folders_create_progress_updated_callback;
  }
  if (!changed.empty() && status_sink) status_sink(std::vector<int64_t>(changed.begin(), changed.end()));
  if (!folders.empty() && folders_sink) folders_sink(std::move(folders));
}

// ---------------------------------------------------------------------------------------------
// Scheduling

bool Transferee::extra_pass() {
  try {
    checkpoint_store_if_due(storage);
    // Wanted before the lock is tried: a batch of store writes that holds it wakes the
    // scheduler when it lets go (see group_commit), so the pass need not wait for its retry.
    pass_wanted_.store(true);
    const bool ran = run_pass();
    if (ran) pass_wanted_.store(false);
    return ran;
  } catch (const std::exception& e) {
    LOG_ERROR(std::string(e.what()));
  } catch (...) {
    LOG_ERROR("unknown exception in scheduling pass");
  }
  return true;
}

void Transferee::run_task() { run_pass(); }

bool Transferee::run_pass() {
  std::unique_lock lock(operation_lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (closed_) {
    // Nothing starts any more, but a task that ended since must not keep the engine alive.
    task_manager.drop_finished_tasks();
    return true;
  }

  auto tasks = select(download_task_type);
  auto uploads = select(upload_task_type);
  tasks.insert(tasks.end(), uploads.begin(), uploads.end());
  if (tasks.empty()) return true;

  LOG_INFO("running_tasks.size:{}", tasks.size());
  std::weak_ptr<Transferee> weak_self = weak_from_this();
  pplx::create_task([weak_self, tasks = std::move(tasks)] { start_tasks(weak_self, tasks); })
      .then([](pplx::task<void> t) {
        try {
          t.get();
        } catch (const std::exception& e) {
          LOG_ERROR("run task faied, what:{}", e.what());
        } catch (...) {
          LOG_ERROR("run task faied, what:{}", "");
        }
      });
  return true;
}

std::vector<std::weak_ptr<transmission_task>> Transferee::select(Task_type type) {
  std::vector<std::weak_ptr<transmission_task>> started;
  std::vector<std::shared_ptr<PendingTask>> waiting;
  // One run of a task at a time: a start request whose task runs, or whose earlier run's object
  // (stopped by the engine) may still act on it (an upload's existence check or its answer, a
  // late end), is not taken; it waits in its place, and the new run then finds what that object
  // stored.
  const auto batch = task_manager.get_pending_tasks(type);
  for (const auto& entry : batch) {
    if (!entry || entry->task_id == 0) continue;
    if (entry->cancellation_source.get_token().is_canceled()) continue;
    try {
      std::shared_ptr<Task> finished;
      auto task = build_transfer_task(entry->task_id, entry->progress_guard, entry->cancellation_source, &finished);
      if (finished) {
        // That object finished the task meanwhile: there is nothing left to run. A folder's child
        // counts its bytes for the folder, as a child that ran does.
        LOG_INFO("task[{}] finished already, not started again", entry->task_id);
        if (entry->group_key != entry->task_id && entry->progress_guard) {
          entry->progress_guard->update(finished->size);
          entry->progress_guard->mark_as_finished();
        }
        notify_task_status_updated(entry->task_id);
        report_entry_end(*entry, true);
        continue;
      }
      if (!task) continue;
      task->register_complete_cb(entry->complete_cb);
      task_manager.add_running_task(type, entry->task_id, task);
      started.push_back(task);
    } catch (const TaskConstructionError& e) {
      // A record its class cannot be built from would fail the same way on every pass.
      LOG_ERROR("task[{}] can not create task: {}", entry->task_id, e.what());
      finish_unbuilt_task(*entry, UnknownError(e.what()).what());
    } catch (const std::exception& e) {
      // One failing record does not strand the rest of the batch; it waits for a later pass.
      LOG_ERROR("task[{}] can not create task: {}", entry->task_id, e.what());
      waiting.push_back(entry);
    }
  }
  for (const auto& entry : waiting) task_manager.add_pending_task(type, entry);
  return started;
}

void Transferee::report_entry_end(const PendingTask& entry, bool ok) {
  // A folder's handler takes the operation lock: it is told from a task of its own.
  if (!entry.complete_cb) return;
  runtime::ensure_thread_pool();
  pplx::create_task([callback = entry.complete_cb, id = entry.task_id, ok] { callback(id, ok); })
      .then(catch_and_log_exception);
}

void Transferee::finish_unbuilt_task(const PendingTask& entry, const std::string& error) {
  // Called by the scheduling pass, which holds operation_lock exclusively.
  storage->mark_task_finished(entry.task_id, error, nullptr);
  if (entry.progress_guard) entry.progress_guard->mark_as_finished();
  progress_manager->finish(entry.task_id, entry.progress_guard.get());
  notify_task_status_updated(entry.task_id);
  const int64_t parent_id = storage->get_parent_id(entry.task_id, nullptr);
  if (parent_id != 0) notify_task_status_updated(parent_id);
  report_entry_end(entry, false);
}

void Transferee::start_tasks(std::weak_ptr<Transferee> weak_self, std::vector<std::weak_ptr<transmission_task>> tasks) {
  auto self = weak_self.lock();
  if (!self) pplx::cancel_current_task();
  for (const auto& selected : tasks) {
    auto task = selected.lock();
    // Paused, cancelled or removed by its own id between the pass and here, it never starts; its
    // object told its folder as it went.
    if (!task) continue;
    try {
      task->start_task();
    } catch (const std::exception& e) {
      // The task ends with its error and leaves the running set; the others still start.
      LOG_ERROR("run task faied, what:{}", e.what());
      const std::string error = transmission_task::error_text_of(e);
      try {
        task->finish_task(error);
      } catch (const std::exception& finish_error) {
        LOG_ERROR("task[{}] finish failed: {}", task->get_task_id(), finish_error.what());
      }
      if (!task->is_done()) {
        std::unordered_set<int64_t> ids{task->get_task_id()};
        const auto kind = task->get_transmission_type();
        const Task_type type = (kind == Transmission_type::upload_file || kind == Transmission_type::upload_folder)
                                   ? upload_task_type
                                   : download_task_type;
        self->task_manager.remove_and_get_running_task(ids, type);
      }
    }
  }
}

std::shared_ptr<transmission_task> Transferee::create_transfer_task(int64_t id, std::shared_ptr<ProgressGuard> guard,
                                                                    pplx::cancellation_token_source source) {
  return build_transfer_task(id, std::move(guard), std::move(source), nullptr);
}

std::shared_ptr<transmission_task> Transferee::build_transfer_task(int64_t id, std::shared_ptr<ProgressGuard> guard,
                                                                   pplx::cancellation_token_source source,
                                                                   std::shared_ptr<Task>* finished) {
  const auto tasks = storage->get_task({id}, nullptr);
  const auto task = tasks.empty() ? nullptr : tasks.front();
  if (!task) {
    LOG_WARN("task[{}] can not find record", id);
    return nullptr;
  }
  if (finished != nullptr && task->finish_time != 0 && task->error.empty()) {
    *finished = task;
    return nullptr;
  }
  auto self = weak_from_this().lock();
  if (!self) return nullptr;
  progress_manager->start(id, guard);
  const int kind = kind_of(*task);
  if (kind < orm::file_download || kind > orm::folder_upload) {
    LOG_WARN("task[{}] unknown task_type {}", id, kind);
    return nullptr;
  }
  if (!task_factory_) return nullptr;
  std::shared_ptr<transmission_task> created;
  try {
    created = task_factory_(id, task->sub_task, std::move(guard), std::move(source), std::move(self),
                            static_cast<Transmission_type>(kind));
  } catch (const std::exception& e) {
    throw TaskConstructionError(e.what());
  }
  if (created) created->set_stored_row(task);
  return created;
}

void Transferee::start_task(const std::vector<int64_t>& ids) { start_task(ids, lookup_task_type); }

void Transferee::start_task(const std::vector<int64_t>& ids, Task_type type) {
  queue_start(ids, type);
  // The queued tasks start in a pass at once rather than at the next tick.
  wake_scheduler();
}

void Transferee::close() {
  {
    std::unique_lock lock(operation_lock);
    closed_ = true;
  }
  // Cancelled with operation_lock let go: no callback on the token runs under the engine's lock.
  closing_source_.cancel();
}

void Transferee::queue_start(const std::vector<int64_t>& ids, Task_type type) {
  std::unique_lock lock(operation_lock);
  // A creation that ends after its owner began closing leaves its task stored, not queued.
  if (closed_) return;
  queue_start_locked(ids, type, type == lookup_task_type);
}

void Transferee::queue_start_locked(const std::vector<int64_t>& ids, Task_type type, bool reset_ends) {
  // Each task once, in the order first named: an id named twice starts once, and a finished
  // child's success leaves its folder's count once.
  std::vector<int64_t> unique;
  unique.reserve(ids.size());
  {
    std::unordered_set<int64_t> seen;
    for (const int64_t id : ids) {
      if (seen.insert(id).second) unique.push_back(id);
    }
  }
  // The kinds and parents of all ids in one read. The kind gives the answers of get_task_type
  // and is_folder (a task that cannot be loaded counts as a download and not a folder).
  struct Named {
    int64_t id;
    int kind;
    int64_t parent_id;
    Task_type direction;
    bool running;
    bool stopping;  // not running; the object of its earlier run may still store an end
  };
  std::vector<Named> tasks;
  tasks.reserve(unique.size());
  {
    const auto heads = storage->get_task_heads(unique, nullptr);
    for (const int64_t id : unique) {
      const auto found = heads.find(id);
      const auto head = found == heads.end() ? TransferTaskStorage::TaskHead{} : found->second;
      const int kind = static_cast<int>(head.kind);
      const Task_type direction =
          type == lookup_task_type ? (is_upload_kind(kind) ? upload_task_type : download_task_type) : type;
      const bool running = task_manager.is_running_task(direction, id);
      tasks.push_back(
          {id, kind, head.parent_id, direction, running, !running && task_manager.is_stopping(direction, id)});
    }
  }

  if (reset_ends) {
    // A running task keeps its stored state: its object may have stored its end already (it leaves
    // the running set at the next pass), and nothing would store that end again. So does a success
    // that a stopped object, still ending, stored (its start then finds the task finished); any
    // other end of such a task goes.
    std::vector<int64_t> reset;
    std::vector<int64_t> stopping;
    for (const auto& task : tasks) {
      if (!task.running) (task.stopping ? stopping : reset).push_back(task.id);
    }
    if (!reset.empty() || !stopping.empty()) {
      // A finished download started by id downloads its file again. Its stored success may still
      // name its temporary file, a second name of the final file when its removal after the
      // commit failed: that name goes (as at start-up), and the path with it, so that the start
      // does not take the final file for one an earlier start left in place. A child's success
      // leaves its folder's count, so that its next end counts once.
      auto guard = storage->get_connection_guard();
      for (const int64_t id : stopping) {
        const auto end = storage->get_task_end(id, guard);
        if (end.exists && end.finish_time != 0 && end.error.empty()) continue;
        reset.push_back(id);
      }
      const auto left = storage->get_finished_download_temp_paths(reset, guard);
      if (!left.empty()) storage->clear_download_temp_paths(remove_second_names(left), guard);
      storage->take_back_child_successes(reset, guard);
      storage->update_task_info(reset, guard);
      guard->commit();
    }
  }

  // A folder that this start queues, or finds queued, queues its unfinished children when it runs:
  // a child named beside it is started by it alone.
  std::unordered_set<int64_t> starting_folders;
  for (const auto& task : tasks) {
    if (is_folder_kind(task.kind) && !task.running) starting_folders.insert(task.id);
  }
  for (const auto& task : tasks) {
    // A start lifts an earlier pause of the task's own and, for a folder, of its children.
    if (!paused_unqueued_children.empty()) {
      paused_unqueued_children.erase(task.id);
      if (is_folder_kind(task.kind)) take_paused_unqueued_children(task.id);
    }
    if (is_active(task.direction, task.id)) continue;
    if (task.parent_id != 0 && starting_folders.count(task.parent_id) != 0) {
      notify_task_status_updated(task.id);
      continue;
    }
    auto guard = progress_manager->create_guard(task.id);
    pplx::cancellation_token_source source;
    auto entry =
        std::make_shared<PendingTask>(task.id, task.id, source, guard, nullptr, is_folder_kind(task.kind));
    task_manager.add_pending_task(task.direction, entry);
    notify_task_status_updated(task.id);
  }
}

bool Transferee::is_active(Task_type direction, int64_t id) const {
  return task_manager.is_running_task(direction, id) || task_manager.is_pending_task(direction, id);
}

Task_type Transferee::get_task_type(int64_t id) {
  const auto task = storage->get_one_task(id, nullptr);
  return task && is_upload_kind(kind_of(*task)) ? upload_task_type : download_task_type;
}

bool Transferee::is_folder(int64_t id) {
  const auto task = storage->get_one_task(id, nullptr);
  return task && is_folder_kind(kind_of(*task));
}

// ---------------------------------------------------------------------------------------------
// Task control

std::vector<int64_t> Transferee::stop_one_task(int64_t id, Task_type type, StopRunning stop_running,
                                              const std::function<void(int64_t)>& after_stop,
                                              std::vector<std::shared_ptr<PendingTask>>& dropped) {
  const Task_type direction = type == lookup_task_type ? get_task_type(id) : type;
  const auto child_ids = storage->get_children_task(id, nullptr);
  std::unordered_set<int64_t> children(child_ids.begin(), child_ids.end());
  (this->*stop_running)(children, direction);
  std::unordered_set<int64_t> self_set{id};
  (this->*stop_running)(self_set, direction);
  if (after_stop) after_stop(id);
  task_manager.remove_pending_task(id, direction);
  // A child queued under its folder's key never starts once stopped by its own id.
  auto taken = task_manager.remove_pending_entries(id, direction);
  dropped.insert(dropped.end(), taken.begin(), taken.end());
  notify_task_status_updated(id);
  return child_ids;
}

void Transferee::pause_task(const std::vector<int64_t>& ids) { pause_task(ids, lookup_task_type); }

void Transferee::pause_task(const std::vector<int64_t>& ids, Task_type type) {
  std::vector<std::shared_ptr<PendingTask>> dropped;
  {
    std::unique_lock lock(operation_lock);
    for (const int64_t id : ids) {
      remember_unqueued_child_pause(id, type);
      stop_one_task(id, type, &Transferee::pause_running_task, nullptr, dropped);
    }
  }
  report_dropped_entries(std::move(dropped));
}

void Transferee::remember_unqueued_child_pause(int64_t id, Task_type type) {
  // A folder stores its children before it queues them (and a started folder queues the ones an
  // earlier start stored): in between, a child's pause has nothing to stop.
  const Task_type direction = type == lookup_task_type ? get_task_type(id) : type;
  if (is_active(direction, id)) return;
  const int64_t parent = storage->get_parent_id(id, nullptr);
  if (parent == 0) return;
  if (is_active(direction, parent)) {
    paused_unqueued_children[id] = parent;
  }
}

std::unordered_set<int64_t> Transferee::take_paused_unqueued_children(int64_t folder_id) {
  std::unordered_set<int64_t> taken;
  for (auto it = paused_unqueued_children.begin(); it != paused_unqueued_children.end();) {
    if (it->second != folder_id) {
      ++it;
      continue;
    }
    taken.insert(it->first);
    it = paused_unqueued_children.erase(it);
  }
  return taken;
}

void Transferee::take_own_start(Task_type direction, int64_t child_id) {
  report_dropped_entries(task_manager.remove_pending_entries(child_id, direction));
}

void Transferee::pause_running_task(std::unordered_set<int64_t>& ids, Task_type type) {
  for (const int64_t id : task_manager.remove_and_get_running_task(ids, type)) {
    storage->update_task_transfer_size(id, progress_manager->get_transfer_size(id), nullptr);
    notify_task_status_updated(id);
  }
}

void Transferee::cancel_task(const std::vector<int64_t>& ids) { cancel_task(ids, lookup_task_type); }

void Transferee::cancel_task(const std::vector<int64_t>& ids, Task_type type) {
  std::vector<std::shared_ptr<PendingTask>> dropped;
  {
    std::unique_lock lock(operation_lock);
    const auto mark_canceled = [this](int64_t id) {
      // A task that already finished without an error keeps its success.
      const auto task = storage->get_one_task(id, nullptr);
      const bool finished_ok = task && task->finish_time != 0 && task->error.empty();
      if (!finished_ok) storage->mark_task_finished(id, kUserCanceledError, nullptr);
    };
    for (const int64_t id : ids) stop_one_task(id, type, &Transferee::cancel_running_task, mark_canceled, dropped);
  }
  report_dropped_entries(std::move(dropped));
}

void Transferee::cancel_running_task(std::unordered_set<int64_t>& ids, Task_type type) {
  std::vector<int64_t> affected(ids.begin(), ids.end());
  // Unlike a pause, a cancel gives up even a request that creates something, also one that a
  // stopped object still waits for.
  task_manager.abort_requests(ids, type);
  const auto stopped = task_manager.remove_and_get_running_task(ids, type);
  for (const int64_t id : stopped) {
    progress_manager->finish(id);
    notify_task_status_updated(id);
  }
  // Running or paused, a cancelled download's temporary file goes.
  unsafe_remove_download_temp_file(affected);
}

void Transferee::remove_task(const std::vector<int64_t>& ids) { remove_task(ids, lookup_task_type); }

void Transferee::remove_task(const std::vector<int64_t>& ids, Task_type type) {
  std::vector<std::shared_ptr<PendingTask>> dropped;
  {
    std::unique_lock lock(operation_lock);
    std::vector<int64_t> removed;
    for (const int64_t id : ids) {
      if (removed_task_ids.count(id) != 0) continue;
      const auto child_ids = stop_one_task(id, type, &Transferee::remove_running_task, nullptr, dropped);
      storage->remove_task(child_ids, nullptr);
      removed_task_ids.insert(id);
      removed.push_back(id);
    }
    std::unordered_set<int64_t> parents;
    for (const int64_t id : removed) {
      const int64_t parent = storage->get_parent_id(id, nullptr);
      if (parent != 0) parents.insert(parent);
    }
    storage->remove_task(removed, nullptr);
    for (const int64_t parent : parents) notify_task_status_updated(parent);
    LOG_INFO("remove_task");
  }
  report_dropped_entries(std::move(dropped));
}

void Transferee::remove_running_task(std::unordered_set<int64_t>& ids, Task_type type) {
  std::vector<int64_t> affected(ids.begin(), ids.end());
  task_manager.abort_requests(ids, type);
  task_manager.remove_and_get_running_task(ids, type);
  // Running or paused, a removed download's temporary file goes.
  unsafe_remove_download_temp_file(affected);
  for (const int64_t id : ids) progress_manager->finish(id);
}

void Transferee::unsafe_remove_download_temp_file(const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  for (const auto& task : storage->get_task(ids, nullptr)) {
    if (!task || kind_of(*task) != orm::file_download) continue;
    // A download that finished without an error has no temporary file any more; its path may
    // even name the final file.
    if (task->finish_time != 0 && task->error.empty()) continue;
    const auto* record = static_cast<const DownloadFileTask*>(task->sub_task.get());
    if (record->local_temp_path.empty() || record->local_temp_path == record->local_path) continue;
    transferee_utility::remove_file(record->local_temp_path);
  }
}

// ---------------------------------------------------------------------------------------------
// Operations on all tasks of one direction

void Transferee::start_all_unfinished_task_for_upload() {
  start_all_unfinished(upload_task_type);
}

void Transferee::start_all_unfinished_task_for_download() {
  start_all_unfinished(download_task_type);
}

void Transferee::start_all_unfinished(Task_type direction) {
  {
    // One exclusive section reads the ids, makes the tasks that are not running unfinished again
    // and queues them, as a start by id does: a task cannot store an end and leave the running set
    // in between, to be queued with that end still stored.
    std::unique_lock lock(operation_lock);
    if (closed_) return;
    const auto ids = storage->get_all_unfinished_task_id(
        direction == upload_task_type ? TransferTaskStorage::upload_category : TransferTaskStorage::download_category,
        nullptr);
    queue_start_locked(ids, direction, true);
  }
  wake_scheduler();
}

namespace {

// The ids of one direction's unfinished (or finished) tasks, read under the shared operation lock,
// which is released before the exclusive single operations run on them.
std::vector<int64_t> task_ids(Transferee& engine, TransferTaskStorage::TaskCategory category, bool finished) {
  std::shared_lock lock(engine.operation_lock);
  return finished ? engine.storage->get_all_finished_task_id(category, nullptr)
                  : engine.storage->get_all_unfinished_task_id(category, nullptr);
}

}  // namespace

void Transferee::pause_all_running_task_for_upload() {
  pause_task(task_ids(*this, TransferTaskStorage::upload_category, false), upload_task_type);
}

void Transferee::pause_all_running_task_for_download() {
  pause_task(task_ids(*this, TransferTaskStorage::download_category, false), download_task_type);
}

void Transferee::cancel_all_unfinished_task_for_upload() {
  cancel_task(task_ids(*this, TransferTaskStorage::upload_category, false), upload_task_type);
}

void Transferee::cancel_all_unfinished_task_for_download() {
  cancel_task(task_ids(*this, TransferTaskStorage::download_category, false), download_task_type);
}

void Transferee::remove_all_finished_task_for_upload() {
  remove_task(task_ids(*this, TransferTaskStorage::upload_category, true), upload_task_type);
  LOG_INFO("remove_all_finished_task_for_upload");
}

void Transferee::remove_all_finished_task_for_download() {
  remove_task(task_ids(*this, TransferTaskStorage::download_category, true), download_task_type);
  LOG_INFO("remove_all_finished_task_for_download");
}

// ---------------------------------------------------------------------------------------------
// Queries

void Transferee::unsafe_fill_task_status(Task& task) const {
  const int kind = kind_of(task);
  const Task_type direction = is_upload_kind(kind) ? upload_task_type : download_task_type;
  if (task.finish_time != 0) {
    task.status = stopped;
    return;
  }
  const bool is_running = task_manager.is_running_task(direction, task.id);
  const bool is_pending = !is_running && task_manager.is_pending_task(direction, task.id);
  if (is_folder_kind(kind)) {
    if (is_running) {
      task.status = progress_manager->has_child(task.id) ? running : preparing;
    } else {
      task.status = is_pending ? pending : stopped;
    }
    return;
  }
  if (kind == orm::file_download || kind == orm::file_upload) {
    if (is_running) {
      task.status = running;
    } else if (is_pending) {
      task.status = pending;
    } else if (task.parent_id == 0) {
      task.status = stopped;
    } else if (is_active(direction, task.parent_id)) {
      task.status = preparing;
    } else {
      task.status = stopped;
    }
    return;
  }
  task.status = stopped;
}

std::vector<std::shared_ptr<Task>> Transferee::get_task(const std::vector<int64_t>& ids) const {
  try {
    std::unique_lock lock(operation_lock);
    auto tasks = storage->get_task(ids, nullptr);
    for (auto& task : tasks) {
      if (task) unsafe_fill_task_status(*task);
    }
    return tasks;
  } catch (const std::exception& e) {
    LOG_INFO("get_task exception:{}", e.what());
    return {};
  }
}

std::vector<std::shared_ptr<Task>> Transferee::get_children_task(int64_t task_id, int64_t page_num,
                                                                 int64_t count_per_page) const {
  // Page numbers and sizes come straight from JavaScript: the first index is computed wide and
  // held to the 64-bit range (a negative one reads as the first page).
  const __int128 first = static_cast<__int128>(count_per_page) * (static_cast<__int128>(page_num) - 1);
  const int64_t start_index = first > std::numeric_limits<int64_t>::max()   ? std::numeric_limits<int64_t>::max()
                              : first < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                                            : static_cast<int64_t>(first);
  auto tasks = storage->get_children_task(task_id, start_index, count_per_page, nullptr);
  for (auto& task : tasks) {
    if (task) unsafe_fill_task_status(*task);
  }
  return tasks;
}

std::vector<int64_t> Transferee::get_children_task(int64_t task_id) const {
  return storage->get_children_task(task_id, nullptr);
}

std::vector<Task> Transferee::get_unfinished_task(int64_t start_index, int64_t count) const {
  std::shared_lock lock(operation_lock);
  auto tasks = storage->get_unfinished_task(start_index, count, nullptr);
  for (auto& task : tasks) unsafe_fill_task_status(task);
  // Stopped tasks lead, then the active ones; newest first within each.
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    const int ia = transferee_utility::get_task_status_index(a.status);
    const int ib = transferee_utility::get_task_status_index(b.status);
    if (ia != ib) return ia > ib;
    return a.id > b.id;
  });
  return tasks;
}

std::vector<Task> Transferee::get_finished_task(int64_t start_index, int64_t count) const {
  std::shared_lock lock(operation_lock);
  return storage->get_finished_task(start_index, count, nullptr);
}

std::vector<Task> Transferee::get_task_by_scenario(int64_t type, int64_t status, int64_t start_index,
                                                   int64_t count) const {
  try {
    std::unique_lock lock(operation_lock);
    auto tasks = storage->get_task_by_scenario(type, status, start_index, count, nullptr);
    for (auto& task : tasks) unsafe_fill_task_status(task);
    return tasks;
  } catch (const std::exception& e) {
    LOG_INFO("get_task_by_scenario exception:{}", e.what());
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Report feeds

void Transferee::notify_task_status_updated(int64_t id) {
  std::lock_guard lock(status_changed_mutex);
  status_changed_ids.insert(id);
}

void Transferee::update_folders_create_progress(int64_t id, int64_t total_folder_count,
                                                int64_t created_folder_count) {
  std::lock_guard lock(folders_progress_mutex);
  folders_create_progress[id] = UploadFoldersCreateProgressInfo{total_folder_count, created_folder_count};
}

void Transferee::set_max_task_count(uint32_t count) { max_task_count = count; }

}  // namespace tidewell
