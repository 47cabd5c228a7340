#pragma once
// Byte progress of running transfers: per-task counters (ProgressGuard) advanced by transfer
// code, aggregated by the ProgressManager into one report batch every report tick.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tidewell {

// One record of a progress report.
struct TaskProgressInfo {
  int64_t task_id = 0;
  int64_t transfer_size = 0;
  int64_t total = 0;
  int64_t speed = 0;  // bytes per second since the previous report
};

// The byte counter of one task (or of one part of it). Every operation takes the manager's
// progress lock, which all guards share, so a guard stays usable after the manager is gone.
class ProgressGuard : public std::enable_shared_from_this<ProgressGuard> {
 public:
  // Made by ProgressManager::create_guard and ProgressGuard::create_sub only.
  ProgressGuard(int64_t task_id, std::shared_ptr<std::shared_mutex> mutex);

  void update(int64_t delta);
  // Restart of a transfer: the own counter goes to 0 and every sub-guard is dropped.
  void clear();
  std::shared_ptr<ProgressGuard> create_sub(int64_t task_id);
  std::shared_ptr<ProgressGuard> create_sub();
  int64_t get_total() const;
  void mark_as_finished();
  void merge_and_dump(std::map<int64_t, int64_t>& output);

  // Tells whether a guard still counts for its task's own progress (it belongs to the task's
  // current start).
  using CountsForTask = std::function<bool(const ProgressGuard&)>;

  // The caller holds the progress lock (exclusively for the merge).
  // `folded` receives, per task id, the bytes of finished sub-guards of other tasks that were
  // folded into this guard by this merge (their final byte count). A sub-guard of another task
  // for which `counts` (when given) says no (a folder's piece of an earlier start of its child,
  // which was started again on its own) adds its bytes to this guard's task only.
  void unsafe_merge_and_dump(std::map<int64_t, int64_t>& output, std::map<int64_t, int64_t>* folded = nullptr,
                             const CountsForTask* counts = nullptr);
  int64_t unsafe_get_total() const;
  bool unsafe_is_finished() const { return finished_; }
  int64_t get_task_id() const { return task_id_; }
  // Tells guards apart across the life of the process (never reused).
  uint64_t serial() const { return serial_; }

 private:
  // Held by someone besides its owner list.
  static bool is_live(const std::shared_ptr<ProgressGuard>& guard) { return guard.use_count() > 1; }

  const int64_t task_id_;
  const uint64_t serial_;
  int64_t transfer_size_ = 0;
  std::shared_ptr<std::shared_mutex> mutex_;
  std::vector<std::shared_ptr<ProgressGuard>> sub_guards_;
  bool finished_ = false;
};

class ProgressManager : public std::enable_shared_from_this<ProgressManager> {
 public:
  using ProgressUpdated = std::function<void(std::vector<TaskProgressInfo>)>;
  // Milliseconds of a monotonic clock; speeds are measured with it.
  using Clock = std::function<int64_t()>;

  struct ProgressInfo {
    int64_t transfer_size = 0;       // bytes at the last report
    int64_t total = 0;
    int64_t last_transfer_size = 0;  // speed base of the next report
    bool finished = false;
    // The serial of the guard of the start that owns the entry; 0: any guard of the task.
    uint64_t guard_serial = 0;
  };

  ProgressManager();
  explicit ProgressManager(Clock clock);

  void register_progress_updated(ProgressUpdated&& callback);
  // A new entry for a start of the task. Given the start's guard, the entry belongs to that
  // start: the guard of an earlier start of the task (an object the engine stopped, which may
  // end after the task started again) neither adds to it nor finishes it.
  void start(int64_t id, const std::shared_ptr<ProgressGuard>& guard = nullptr);
  void set_total(int64_t id, int64_t total);
  int64_t get_transfer_size(int64_t id);
  // Marks the entry finished; given a guard, only when the entry belongs to that guard's start.
  void finish(int64_t id, const ProgressGuard* guard = nullptr);
  void bind_child(int64_t parent, int64_t child);
  void unbind_child(int64_t parent, int64_t child);
  bool has_child(int64_t parent) const;
  std::shared_ptr<ProgressGuard> create_guard(int64_t id);
  // Builds one report and hands it to the sink (outside the lock), also when it is empty.
  void notify();

  static int64_t steady_now_ms();

 private:
  std::shared_ptr<std::shared_mutex> mutex_;
  std::unordered_map<int64_t, ProgressInfo> progress_;
  std::vector<std::shared_ptr<ProgressGuard>> guards_;
  std::unordered_map<int64_t, std::unordered_set<int64_t>> children_;
  Clock clock_;
  int64_t last_notify_time_ = 0;
  ProgressUpdated progress_updated_;
};

}  // namespace tidewell
