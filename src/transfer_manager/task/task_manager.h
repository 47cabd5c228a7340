#pragma once
// Pending start requests and running transfer tasks, per direction, with the running limit
// of file tasks.
#include <pplx/pplxtasks.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tidewell {

class ProgressGuard;
class transmission_task;
struct TaskRun;

// Engine direction: 0 download (kinds 1 and 3), 1 upload (kinds 2 and 4), 2 look the
// direction up per task id from the stored task.
enum Task_type : int {
  download_task_type = 0,
  upload_task_type = 1,
  lookup_task_type = 2,
};

// A queued start request.
struct PendingTask {
  PendingTask(int64_t task_id, int64_t group_key, pplx::cancellation_token_source cancellation_source,
              std::shared_ptr<ProgressGuard> progress_guard,
              std::function<void(int64_t, bool)> complete_cb, bool is_folder)
      : task_id(task_id),
        group_key(group_key),
        cancellation_source(std::move(cancellation_source)),
        progress_guard(std::move(progress_guard)),
        complete_cb(std::move(complete_cb)),
        is_folder(is_folder) {}

  int64_t task_id;
  // Key of the queue it waits in: its own id, or its folder task's id for a folder's child.
  int64_t group_key;
  pplx::cancellation_token_source cancellation_source;
  std::shared_ptr<ProgressGuard> progress_guard;
  std::function<void(int64_t, bool)> complete_cb;
  bool is_folder;  // folder tasks do not count against the running limit
};

class TaskManager {
 public:
  using PendingMap = std::unordered_map<int64_t, std::list<std::shared_ptr<PendingTask>>>;
  using RunningMap = std::unordered_map<int64_t, std::shared_ptr<transmission_task>>;

  static constexpr int32_t kMaxRunningFileTasks = 25;

  TaskManager();
  ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Every operation accepts directions 0 and 1 only; any other value does nothing and answers
  // false or an empty result.
  void add_pending_task(Task_type type, const std::shared_ptr<PendingTask>& entry);
  bool is_pending_task(Task_type type, int64_t id) const;
  bool is_running_task(Task_type type, int64_t id) const;
  // Drops finished tasks from the running map, then takes pending entries while fewer than
  // 25 file tasks of the direction run. An entry whose task runs, or whose stopped object still
  // acts (is_stopping), keeps its place in its queue and is not counted; one whose source was
  // cancelled is dropped without a count.
  std::vector<std::shared_ptr<PendingTask>> get_pending_tasks(Task_type type);
  void add_running_task(Task_type type, int64_t id, std::shared_ptr<transmission_task> task);
  // Cancels and takes out every running task whose id is in `ids`; returns their ids and
  // leaves in `ids` only those that were not running.
  std::vector<int64_t> remove_and_get_running_task(std::unordered_set<int64_t>& ids, Task_type type);
  // Erases the whole pending group keyed by `key`.
  void remove_pending_task(int64_t key, Task_type type);
  // Drops the finished tasks of both directions from the running maps (each holds its engine, so
  // a closed engine that takes nothing new still lets go of them).
  void drop_finished_tasks();

  // A run ends when its task leaves the running map: it finished (and a pass dropped it), or it
  // was paused, cancelled or removed. When `id` runs and has not finished yet, `on_end` is kept
  // and called once that run ends, on a background task of its own with no lock of this class
  // held; answers false (and keeps nothing) otherwise.
  bool await_run_end(Task_type type, int64_t id, std::function<void()> on_end);
  // Whether the object of a run of `id` that was taken out of the running map (paused, cancelled
  // or removed) may still act on the task: it is alive and has not finished. A new run of the
  // task waits for it, so that the two never act on the task at once.
  bool is_stopping(Task_type type, int64_t id);
  // Gives up every request of the running or stopping objects of `ids` (transmission_task::
  // abort_requests): cancel and remove, unlike a pause, end even a request that creates something.
  void abort_requests(const std::unordered_set<int64_t>& ids, Task_type type);

  // Twins working on one given map; the caller holds the matching lock.
  static void add_pending_task(PendingMap& pending, const std::shared_ptr<PendingTask>& entry);
  static bool is_pending_task(const PendingMap& pending, int64_t id);
  static bool is_running_task(const RunningMap& running, int64_t id);
  std::vector<std::shared_ptr<PendingTask>> get_pending_tasks(PendingMap& pending, RunningMap& running);
  static void add_running_task(RunningMap& running, int64_t id, std::shared_ptr<transmission_task> task);
  // Takes the tasks of `ids` out of `running` (cancelled, ids erased from the set) and hands the
  // objects to `released`, so they are destroyed after the caller drops the lock.
  static std::vector<int64_t> remove_and_get_running_task(std::unordered_set<int64_t>& ids, RunningMap& running,
                                                          std::vector<std::shared_ptr<transmission_task>>& released);
  static void remove_pending_task(PendingMap& pending, int64_t key);
  // Under running_lock: drops every task whose is_done() is true.
  void clean_complete_task(RunningMap& running);

  // Takes every queued entry whose own task id is `id` out of its group, whatever the group's
  // key (a folder's child queued under the folder), and returns the entries taken.
  std::vector<std::shared_ptr<PendingTask>> remove_pending_entries(int64_t id, Task_type type);

  // Number of running tasks of a direction (0 for another value) and their ids.
  std::size_t running_count(Task_type type) const;
  std::vector<int64_t> running_ids(Task_type type) const;

 private:
  static bool valid(Task_type type) { return type == download_task_type || type == upload_task_type; }
  void clean_complete_task(RunningMap& running, std::vector<std::shared_ptr<transmission_task>>& released,
                           std::vector<std::function<void()>>& ended);

  // Number of queued entries per task id, whatever their group (a folder's child is queued under
  // its folder's key): answers is_pending_task without walking the queues.
  using PendingIndex = std::unordered_map<int64_t, int32_t>;

  // Per direction, what follows a run out of the running map. Guarded by running_lock.
  struct RunEnds {
    // Callbacks waiting for the end of the run of a task id (await_run_end).
    std::unordered_map<int64_t, std::vector<std::function<void()>>> waiters;
    // The runs of objects taken out of the running map before they finished, by task id
    // (is_stopping); an entry goes once its object has ended.
    std::unordered_map<int64_t, std::shared_ptr<TaskRun>> stopping;
  };
  RunEnds& run_ends(const RunningMap& running) { return &running == &download_running ? download_ends : upload_ends; }
  // The caller holds running_lock exclusively and has just taken `task` (id `id`) out of
  // `running`: its waiters move to `ended`, and an object that has not finished is remembered as
  // stopping.
  void run_left(const RunningMap& running, int64_t id, const std::shared_ptr<transmission_task>& task,
                std::vector<std::function<void()>>& ended);
  // Calls the waiters of ended runs on a background task (no lock held by the caller).
  static void report_run_ends(std::vector<std::function<void()>> ended);

  // Under running_lock: whether a new run of `id` must wait (it runs, or its stopped object still
  // acts).
  bool busy(const RunningMap& running, int64_t id) const;

  static void index_add(PendingIndex& index, int64_t id);
  static void index_remove(PendingIndex& index, int64_t id);
  std::vector<std::shared_ptr<PendingTask>> take_pending(PendingMap& pending, PendingIndex& index, RunningMap& running,
                                                         std::vector<std::shared_ptr<transmission_task>>& released,
                                                         std::vector<std::function<void()>>& ended);

  // Lock order: pending_lock, then running_lock.
  PendingMap download_pending;   // guarded by pending_lock
  PendingMap upload_pending;     // guarded by pending_lock
  PendingIndex download_pending_ids;  // guarded by pending_lock; always matches download_pending
  PendingIndex upload_pending_ids;    // guarded by pending_lock; always matches upload_pending
  RunningMap download_running;   // guarded by running_lock
  RunningMap upload_running;     // guarded by running_lock
  RunEnds download_ends;         // guarded by running_lock
  RunEnds upload_ends;           // guarded by running_lock
  const int32_t max_running_file_tasks = kMaxRunningFileTasks;  // fixed
  mutable std::shared_mutex pending_lock;
  mutable std::shared_mutex running_lock;
};

}  // namespace tidewell
