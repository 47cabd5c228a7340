#pragma once
// The transfer engine behind the TransferManager facade: it owns the task store, the progress
// counters, both service clients and the pending/running sets; it queues start requests, runs
// the 200 ms scheduling timer, controls and lists tasks, and hands batched reports to the sinks.
//
// The transfer tasks hold a std::shared_ptr<Transferee> and use its members directly (task store,
// operation lock, progress manager, clients, UUID generator, scenario, task manager).
//
// Locking. Each shared member below names what guards it. Where two locks are held at once they
// are taken in this order, and no other:
//   operation_lock -> TaskManager's pending lock -> TaskManager's running lock;
//   operation_lock -> status_changed_mutex, folders_progress_mutex, the ProgressManager's lock or
//                     the task store's pool mutex (each of these is a leaf: nothing is taken under it);
//   callbacks_mutex_, timer_mutex_ and the scheduler wake-up's mutex are leaves too: held only to
//   copy or replace what they guard, never while a sink runs or another lock is taken.
// A task's write through group_commit waits for operation_lock like a task that takes it itself:
// its batch runs under operation_lock (GroupCommit's own mutex is a leaf), so a caller holds no
// lock that comes after operation_lock, and the write takes none that comes before.
// The report sinks are called with no lock of the engine held. The scheduling pass only tries
// operation_lock; the listings and id queries of the *_all_* operations take it shared and release
// it before the exclusive single operations run.
#include <pplx/pplxtasks.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/group_commit.h"
#include "transfer_manager/task/task_manager.h"
#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

class TransferTaskStorage;
class ApiAdaptor;
class Http_client;
class UuidGenerator;
class SubTask;
struct Task;

// Scenario the engine runs in; kept for the transfer tasks.
enum class TransferScenario : int {
  normal = 0,       // "normal"
  online_edit = 1,  // "online_edit"
};

// Folder-creation progress of one folder upload.
struct UploadFoldersCreateProgressInfo {
  int64_t total_folder_count = 0;
  int64_t created_folder_count = 0;
};

using TaskStatusUpdatedCallback = std::function<void(std::vector<int64_t>)>;
using TaskProgressUpdatedCallback = std::function<void(std::vector<TaskProgressInfo>)>;
using UploadCreateFoldersProgressCallback =
    std::function<void(std::unordered_map<int64_t, UploadFoldersCreateProgressInfo>)>;
using AuthTokenCallback = std::function<std::string()>;

// Builds the task object of one stored task: (id, its sub-task record, progress guard,
// cancellation source, the engine, the kind). An empty result means no task can be made.
using TransferTaskFactory = std::function<std::shared_ptr<transmission_task>(
    int64_t id, const std::shared_ptr<SubTask>& sub_task, std::shared_ptr<ProgressGuard> guard,
    pplx::cancellation_token_source source, std::shared_ptr<Transferee> transferee,
    Transmission_type type)>;

// Thrown by create_transfer_task when the task class itself refuses the record.
struct TaskConstructionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Transferee : public std::enable_shared_from_this<Transferee> {
 public:
  static constexpr int kTimerIntervalMs = 200;
  static constexpr int kReportEveryTicks = 6;

  // Opens the task store on db_path, makes both service clients on host and proxy and starts
  // the network engine. No timer runs until start_timer_task. Always made with std::make_shared.
  Transferee(const std::string& host, const std::string& proxy, const std::string& db_path,
             TransferScenario scenario);
  ~Transferee();
  Transferee(const Transferee&) = delete;
  Transferee& operator=(const Transferee&) = delete;

  // Logs the SQLite version and thread-safety mode through the task store.
  static void init();

  // ---- registration and headers
  void register_task_status_updated_callback(TaskStatusUpdatedCallback callback);
  void register_task_progress_updated_callback(TaskProgressUpdatedCallback callback);
  void register_folders_create_progress_updated_callback(UploadCreateFoldersProgressCallback callback);
  void register_auth_token_callback(AuthTokenCallback callback);
  void set_headers(std::vector<std::pair<std::string, std::string>> headers);

  // ---- task creation (each starts one background task and returns at once)
  void download_file(int64_t enterprise_id, int64_t server_id, int64_t version,
                     const std::string& share_token, int64_t review_id, int64_t review_item_id,
                     const std::string& workflow_id, const std::string& name_prefix,
                     const std::string& local_parent_path, const std::string& name,
                     const std::string& additional_info);
  void download_folder(int64_t enterprise_id, int64_t server_id, const std::string& share_token,
                       const std::string& local_parent_path, const std::string& name,
                       const std::string& additional_info, const std::string& workflow_id);
  void upload_file(const std::string& local_path, int64_t enterprise_id, int64_t server_id,
                   int64_t server_parent_id, int64_t collection_id, int64_t group_id,
                   const std::string& remark, const std::string& additional_info);
  void upload_folder(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                     int64_t department_id, int64_t archive_id, int64_t group_id,
                     const std::string& additional_info);

  // ---- scheduling
  // From now on no task is queued or started (the owner is closing; what is stored stays for
  // the next engine), and closing_token() is cancelled. Takes operation_lock exclusively; the
  // token is cancelled after it was let go.
  void close();
  // Cancelled by close(): a running task's wait that its own stop does not end (an upload's
  // existence check after a failure) watches it, so that the owner's release and the process
  // exit do not wait for the service. A callback registered on it runs on the closing thread,
  // with no lock of the engine held, and must take none.
  pplx::cancellation_token closing_token() const { return closing_source_.get_token(); }
  void start_timer_task();
  void start_task(const std::vector<int64_t>& ids);
  void start_task(const std::vector<int64_t>& ids, Task_type type);
  Task_type get_task_type(int64_t id);
  bool is_folder(int64_t id);
  // One scheduling pass; called by the timer task (at each tick, and at once when a task ends).
  void run_task();
  // A task ended and freed its slot: the timer task runs its next pass now, not at the next tick.
  // Any thread; takes no engine lock.
  void wake_scheduler() { scheduler_wake_->notify(); }
  std::shared_ptr<transmission_task> create_transfer_task(int64_t id, std::shared_ptr<ProgressGuard> guard,
                                                          pplx::cancellation_token_source source);
  // Replaces the builder of task objects used by create_transfer_task.
  void set_task_factory(TransferTaskFactory factory);
  // The builder every new Transferee starts with (the four task classes).
  static TransferTaskFactory default_task_factory();

  // ---- task control
  void pause_task(const std::vector<int64_t>& ids);
  void pause_task(const std::vector<int64_t>& ids, Task_type type);
  void cancel_task(const std::vector<int64_t>& ids);
  void cancel_task(const std::vector<int64_t>& ids, Task_type type);
  void remove_task(const std::vector<int64_t>& ids);
  void remove_task(const std::vector<int64_t>& ids, Task_type type);
  void start_all_unfinished_task_for_upload();
  void start_all_unfinished_task_for_download();
  void pause_all_running_task_for_upload();
  void pause_all_running_task_for_download();
  void cancel_all_unfinished_task_for_upload();
  void cancel_all_unfinished_task_for_download();
  void remove_all_finished_task_for_upload();
  void remove_all_finished_task_for_download();

  // ---- queries (each task's status is computed at the moment of the call)
  std::vector<std::shared_ptr<Task>> get_task(const std::vector<int64_t>& ids) const;
  std::vector<std::shared_ptr<Task>> get_children_task(int64_t task_id, int64_t page_num,
                                                       int64_t count_per_page) const;
  std::vector<int64_t> get_children_task(int64_t task_id) const;
  std::vector<Task> get_unfinished_task(int64_t start_index, int64_t count) const;
  std::vector<Task> get_finished_task(int64_t start_index, int64_t count) const;
  std::vector<Task> get_task_by_scenario(int64_t type, int64_t status, int64_t start_index,
                                         int64_t count) const;

  // ---- report feeds (any thread)
  void notify_task_status_updated(int64_t id);
  void update_folders_create_progress(int64_t id, int64_t total_folder_count, int64_t created_folder_count);
  void set_max_task_count(uint32_t count);

  // ---- helpers; the caller holds operation_lock exclusively
  void pause_running_task(std::unordered_set<int64_t>& ids, Task_type type);
  void cancel_running_task(std::unordered_set<int64_t>& ids, Task_type type);
  void remove_running_task(std::unordered_set<int64_t>& ids, Task_type type);
  void unsafe_remove_download_temp_file(const std::vector<int64_t>& ids);
  // A folder task about to queue its children takes the ones paused by their own id while it had
  // them stored but not queued (it leaves them out); the caller holds operation_lock exclusively.
  std::unordered_set<int64_t> take_paused_unqueued_children(int64_t folder_id);
  // A folder about to queue its child takes the child's own queued start out of the queues, so
  // that the task waits in one queue only; the caller holds operation_lock exclusively.
  void take_own_start(Task_type direction, int64_t child_id);
  // Writes the task's computed status; safe under any mode of operation_lock or none.
  void unsafe_fill_task_status(Task& task) const;

  // Number of completed timer ticks of this engine, and timer tasks alive in the process
  // (for diagnostics).
  uint64_t timer_ticks() const { return timer_ticks_.load(); }
  static int active_timer_tasks();

  // ---- members, in construction order
  std::mutex status_changed_mutex;
  std::unordered_set<int64_t> status_changed_ids;  // guarded by status_changed_mutex
  TaskStatusUpdatedCallback task_status_updated_callback;  // guarded by callbacks_mutex_
  std::mutex folders_progress_mutex;
  UploadCreateFoldersProgressCallback folders_create_progress_updated_callback;  // guarded by callbacks_mutex_
  std::unordered_map<int64_t, UploadFoldersCreateProgressInfo> folders_create_progress;  // folders_progress_mutex
  AuthTokenCallback auth_token_callback;  // guarded by callbacks_mutex_
  // Set by the constructor and never replaced; each object guards its own state. Every sequence of
  // task-store writes runs under operation_lock held exclusively.
  std::shared_ptr<TransferTaskStorage> storage;
  std::shared_ptr<ProgressManager> progress_manager;
  std::shared_ptr<ApiAdaptor> api_adaptor;
  std::shared_ptr<Http_client> http_client;
  // Exclusive: task creation, start, pause, cancel, remove, get_task, get_task_by_scenario and the
  // task-store write sequences of the tasks; shared: the listings and the id queries.
  mutable std::shared_mutex operation_lock;
  // The tasks' frequent store writes (results, a download's final path, an upload's hash and
  // size), committed together under operation_lock (see GroupCommit).
  GroupCommit group_commit;
  TaskManager task_manager;  // its own pending and running locks (taken after operation_lock)
  std::atomic<uint32_t> max_task_count{1};
  TransferScenario scenario;  // set by the constructor
  pplx::cancellation_token_source timer_source;  // replaced under timer_mutex_
  std::shared_ptr<UuidGenerator> uuid_generator;  // set by the constructor; thread-safe
  std::unordered_set<int64_t> removed_task_ids;  // guarded by operation_lock (exclusive)
  // Children paused by their own id while neither queued nor running, with their folder queued or
  // running, mapped to their folder: a pause that finds nothing to stop is remembered here until
  // the folder queues its children, or a start of the child or its folder lifts it. Guarded by
  // operation_lock (exclusive).
  std::unordered_map<int64_t, int64_t> paused_unqueued_children;

 private:
  // Queues each id that is neither running nor pending (start_task, before the wake-up); with
  // type 2 it first makes every listed task that is not running unfinished again.
  void queue_start(const std::vector<int64_t>& ids, Task_type type);
  // queue_start's work with operation_lock held exclusively; `reset_ends`: make every listed task
  // that is not running unfinished again first (a start by id, start-all).
  void queue_start_locked(const std::vector<int64_t>& ids, Task_type type, bool reset_ends);
  // Running or pending in that direction.
  bool is_active(Task_type direction, int64_t id) const;
  // The two start-all operations: every unfinished top-level task of one direction that is not
  // running is made unfinished again and queued, in one exclusive section.
  void start_all_unfinished(Task_type direction);
  // Pause of one id (operation_lock held exclusively): a folder's child that nothing can stop yet
  // is remembered for its folder.
  void remember_unqueued_child_pause(int64_t id, Task_type type);
  // A successful download's temporary name that a process ending right after storing the result
  // left beside the final file goes, and its stored path with it.
  void remove_left_temp_files();

  using StopRunning = void (Transferee::*)(std::unordered_set<int64_t>&, Task_type);
  // The per-id part of pause, cancel and remove (operation_lock held exclusively): resolves the
  // direction, stops the running children and then the task with `stop_running`, calls
  // `after_stop` (may be empty), takes the task's queued start requests (its own and its
  // children's under its key) into `dropped` and reports the status. Returns the child ids.
  std::vector<int64_t> stop_one_task(int64_t id, Task_type type, StopRunning stop_running,
                                     const std::function<void(int64_t)>& after_stop,
                                     std::vector<std::shared_ptr<PendingTask>>& dropped);

  // What the timer task waits on between ticks: a finished task sets `pending` so that the next
  // scheduling pass runs at once instead of at the next tick. Held by the timer task as well,
  // which keeps only a weak reference to the engine.
  struct SchedulerWake {
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false;  // guarded by mutex

    void notify() {
      {
        std::lock_guard lock(mutex);
        if (pending) return;
        pending = true;
      }
      cv.notify_one();
    }
    // Wakes the timer task after its source was cancelled, so that it ends now rather than at
    // its next tick (the mutex orders the cancellation before the task's next check).
    void interrupt() {
      { std::lock_guard lock(mutex); }
      cv.notify_all();
    }
  };

  void timer_tick(int& tick);
  // The scheduling pass; false when the operation lock was busy and nothing was looked at.
  bool run_pass();
  // An extra pass between ticks (no tick counted, no report); false when it must be tried again.
  bool extra_pass();
  void flush_reports();
  // The tasks a pass put in the running set (held by it alone until they start).
  std::vector<std::weak_ptr<transmission_task>> select(Task_type type);
  // A task whose class could not be built ends with `error`; its folder, if any, is told.
  void finish_unbuilt_task(const PendingTask& entry, const std::string& error);
  // Tells the entry's folder, if any, that the child's start ended (on a task of its own).
  static void report_entry_end(const PendingTask& entry, bool ok);
  // create_transfer_task; given `finished`, a task stored as finished without an error is not
  // built: *finished receives its row and nothing else happens (no progress entry starts).
  std::shared_ptr<transmission_task> build_transfer_task(int64_t id, std::shared_ptr<ProgressGuard> guard,
                                                         pplx::cancellation_token_source source,
                                                         std::shared_ptr<Task>* finished);
  static void start_tasks(std::weak_ptr<Transferee> weak_self, std::vector<std::weak_ptr<transmission_task>> tasks);

  // Guard the sinks and timer_source against replacement while a report or start runs (leaves).
  mutable std::mutex callbacks_mutex_;
  mutable std::mutex timer_mutex_;
  TransferTaskFactory task_factory_;
  std::atomic<uint64_t> timer_ticks_{0};
  // Set by the constructor; its state is guarded by its own mutex.
  const std::shared_ptr<SchedulerWake> scheduler_wake_ = std::make_shared<SchedulerWake>();
  bool closed_ = false;  // guarded by operation_lock
  pplx::cancellation_token_source closing_source_;  // never replaced; cancelled by close()
  std::atomic<bool> pass_wanted_{false};  // an extra pass found operation_lock busy
};

}  // namespace tidewell
