/*
 * Counts transferred bytes in trees of guards and turns them into one batch of task records per
 * notify call. Transfer code advances the guards; notify walks them, sums bytes per task, and
 * derives sizes and speeds for the entries that start created. Whether a guard is still in use is
 * read from its shared_ptr use count, so a holder marks it finished before letting go, or its
 * bytes drop out of the sums. The manager and its guards share one mutex, which the unsafe_
 * methods expect to be held already.
 */
#include "transfer_manager/progress/progress_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "api/logging.h"

namespace tidewell {

// ---------------------------------------------------------------------------------------------
// ProgressGuard

namespace {

// The first serial is 1, which leaves 0 free to mean an entry not tied to one start.
uint64_t next_guard_serial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

ProgressGuard::ProgressGuard(int64_t task_id, std::shared_ptr<std::shared_mutex> mutex)
    : task_id_(task_id), serial_(next_guard_serial()), mutex_(std::move(mutex)) {}

void ProgressGuard::update(int64_t delta) {
  std::unique_lock lock(*mutex_);
  transfer_size_ += delta;
}

void ProgressGuard::clear() {
  std::unique_lock lock(*mutex_);
  transfer_size_ = 0;
  // A holder of a dropped part can still update it, but those bytes no longer reach this guard's
  // total.
  sub_guards_.clear();
}

std::shared_ptr<ProgressGuard> ProgressGuard::create_sub(int64_t task_id) {
  auto sub = std::make_shared<ProgressGuard>(task_id, mutex_);
  std::unique_lock lock(*mutex_);
  sub_guards_.push_back(sub);
  return sub;
}

std::shared_ptr<ProgressGuard> ProgressGuard::create_sub() { return create_sub(task_id_); }

int64_t ProgressGuard::get_total() const {
  std::shared_lock lock(*mutex_);
  // std::shared_mutex must not be locked twice by one thread, so the recursion runs in a variant
  // that takes no lock.
  return unsafe_get_total();
}

void ProgressGuard::mark_as_finished() {
  std::unique_lock lock(*mutex_);
  finished_ = true;
}

void ProgressGuard::merge_and_dump(std::map<int64_t, int64_t>& output) {
  std::unique_lock lock(*mutex_);
  unsafe_merge_and_dump(output);
}

void ProgressGuard::unsafe_merge_and_dump(std::map<int64_t, int64_t>& output, std::map<int64_t, int64_t>* folded,
                                          const CountsForTask* counts) {
  // Released parts leave in one pass that keeps the others in order: a folder's thousands of
  // children must not cost a shift of the list each.
  auto kept = sub_guards_.begin();
  // Iterates by reference: a copied pointer would raise the use count and make a released part
  // look live.
  for (auto& sub : sub_guards_) {
    const bool own_task = sub->task_id_ == task_id_ || counts == nullptr || (*counts)(*sub);
    if (is_live(sub)) {
      if (own_task) {
        sub->unsafe_merge_and_dump(output, folded, counts);
      } else {
        // Collects the part's bytes apart and books them all under this guard's task: 40 bytes of
        // task 7 below task 3 become output[3] += 40, and output[7] stays untouched.
        std::map<int64_t, int64_t> stale;
        sub->unsafe_merge_and_dump(stale, nullptr, counts);
        for (const auto& entry : stale) output[task_id_] += entry.second;
      }
      if (&*kept != &sub) *kept = std::move(sub);
      ++kept;
      continue;
    }
    if (sub->finished_) {
      // A finished part's bytes belong to its parent for good.
      const int64_t bytes = sub->unsafe_get_total();
      transfer_size_ += bytes;
      // The part leaves the list now, so later merges have nothing to report under its own task
      // id; this keeps its final count for the child's last record.
      if (folded != nullptr && sub->task_id_ != task_id_ && own_task) (*folded)[sub->task_id_] += bytes;
    }
  }
  sub_guards_.erase(kept, sub_guards_.end());
  // Comes after the loop so that bytes folded in just now are already included.
  if (transfer_size_ != 0) output[task_id_] += transfer_size_;
}

int64_t ProgressGuard::unsafe_get_total() const {
  int64_t total = transfer_size_;
  for (const auto& sub : sub_guards_) {
    // Same rule as the merge: a part released without being marked finished adds nothing.
    if (is_live(sub) || sub->finished_) total += sub->unsafe_get_total();
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// ProgressManager

int64_t ProgressManager::steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProgressManager::ProgressManager() : ProgressManager(Clock{}) {}

ProgressManager::ProgressManager(Clock clock)
    : mutex_(std::make_shared<std::shared_mutex>()), clock_(std::move(clock)) {
  if (!clock_) clock_ = &ProgressManager::steady_now_ms;
  // The first report measures speed from the manager's creation.
  last_notify_time_ = clock_();
}

// A notify that has already copied the previous callback may still call it after this returns.
void ProgressManager::register_progress_updated(ProgressUpdated&& callback) {
  std::unique_lock lock(*mutex_);
  progress_updated_ = std::move(callback);
}

void ProgressManager::start(int64_t id, const std::shared_ptr<ProgressGuard>& guard) {
  std::unique_lock lock(*mutex_);
  ProgressInfo info;
  if (guard) info.guard_serial = guard->serial();
  // Replaces an existing entry whole, total included, so set_total has to follow start.
  progress_[id] = info;
}

void ProgressManager::set_total(int64_t id, int64_t total) {
  std::unique_lock lock(*mutex_);
  auto it = progress_.find(id);
  if (it == progress_.end()) {
    LOG_WARN("try set_total for task[id:{}] before start", id);
    return;
  }
  it->second.total = total;
}

int64_t ProgressManager::get_transfer_size(int64_t id) {
  std::unique_lock lock(*mutex_);
  auto it = progress_.find(id);
  // The size as of the last report, not the live counter; 0 for an unknown task.
  return it == progress_.end() ? 0 : it->second.transfer_size;
}

void ProgressManager::finish(int64_t id, const ProgressGuard* guard) {
  std::unique_lock lock(*mutex_);
  auto it = progress_.find(id);
  if (it != progress_.end() && guard != nullptr && it->second.guard_serial != 0 &&
      it->second.guard_serial != guard->serial()) {
    return;  // an earlier start's object: the entry is the newer start's
  }
  // The entry stays until the next notify has reported it one last time and erased it.
  if (it != progress_.end()) it->second.finished = true;
  children_.erase(id);
}

void ProgressManager::bind_child(int64_t parent, int64_t child) {
  std::unique_lock lock(*mutex_);
  if (progress_.find(parent) == progress_.end()) return;
  children_[parent].insert(child);
}

void ProgressManager::unbind_child(int64_t parent, int64_t child) {
  std::unique_lock lock(*mutex_);
  auto it = children_.find(parent);
  if (it != children_.end()) it->second.erase(child);
}

bool ProgressManager::has_child(int64_t parent) const {
  std::shared_lock lock(*mutex_);
  auto it = children_.find(parent);
  // unbind_child can leave an empty set behind, so finding the parent is not enough.
  return it != children_.end() && !it->second.empty();
}

std::shared_ptr<ProgressGuard> ProgressManager::create_guard(int64_t id) {
  auto guard = std::make_shared<ProgressGuard>(id, mutex_);
  std::unique_lock lock(*mutex_);
  guards_.push_back(guard);
  return guard;
}

void ProgressManager::notify() {
  ProgressUpdated sink;
  std::vector<TaskProgressInfo> batch;
  {
    std::unique_lock lock(*mutex_);
    // Without a listener nothing is merged or erased and the speed clock stands still, so the next
    // speed spans the whole gap.
    if (!progress_updated_) return;
    sink = progress_updated_;

    std::map<int64_t, int64_t> totals;
    // Final bytes of finished child guards folded into their parent by this report.
    std::map<int64_t, int64_t> folded;
    // A guard counts for its task unless the task's entry belongs to another start (the task
    // was paused and started again, and the earlier start's object has not ended yet).
    const ProgressGuard::CountsForTask counts = [this](const ProgressGuard& guard) {
      const auto entry = progress_.find(guard.get_task_id());
      return entry == progress_.end() || entry->second.guard_serial == 0 ||
             entry->second.guard_serial == guard.serial();
    };
    // Released guards leave in one pass, as released parts do.
    auto kept = guards_.begin();
    for (auto& guard : guards_) {
      std::map<int64_t, int64_t> output;
      // Read once, since a holder can let go without the lock; the merge and the removal below
      // must agree.
      const bool live = guard.use_count() > 1;
      // The guard of an earlier start of a task that started again counts no more.
      const bool stale = !counts(*guard);
      if (!stale && (live || guard->unsafe_is_finished())) guard->unsafe_merge_and_dump(output, &folded, &counts);
      for (const auto& [id, bytes] : output) {
        totals[id] += bytes;
        // A child's bytes count for the child and for the guard's task: output {1: 10, 2: 5} from
        // a guard of task 1 gives totals {1: 15, 2: 5}.
        if (id != guard->get_task_id()) totals[guard->get_task_id()] += bytes;
      }
      if (!live) continue;
      if (&*kept != &guard) *kept = std::move(guard);
      ++kept;
    }
    guards_.erase(kept, guards_.end());

    const int64_t now = clock_();
    const int64_t elapsed = now - last_notify_time_;
    batch.reserve(progress_.size());
    for (auto it = progress_.begin(); it != progress_.end();) {
      const int64_t id = it->first;
      auto& info = it->second;
      const auto total_it = totals.find(id);
      // The size comes from this report's totals, else from bytes just folded into a parent, else
      // from the previous report.
      if (info.finished) {
        // The last report of a task carries its final byte count.
        int64_t size = info.transfer_size;
        if (total_it != totals.end()) {
          size = total_it->second;
        } else if (auto f = folded.find(id); f != folded.end()) {
          size = f->second;
        }
        batch.push_back({id, size, info.total, 0});
        it = progress_.erase(it);
        continue;
      }
      const int64_t size = total_it == totals.end() ? 0 : total_it->second;
      int64_t speed = 0;
      // From 3000 to 5000 bytes in 500 ms gives 2000 * 1000 / 500 = 4000 bytes per second. A
      // counter that went back after clear yields 0, and so does an elapsed time of 0, which would
      // otherwise divide by zero.
      if (elapsed > 0) speed = std::max<int64_t>(size - info.last_transfer_size, 0) * 1000 / elapsed;
      batch.push_back({id, size, info.total, speed});
      info.transfer_size = size;
      info.last_transfer_size = size;
      ++it;
    }
    last_notify_time_ = now;
  }
  // Called after the lock is released, so the listener may call back into the manager or a guard
  // without deadlock.
  sink(std::move(batch));
}

}  // namespace tidewell
