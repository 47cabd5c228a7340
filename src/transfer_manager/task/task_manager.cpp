/*
 * Keeps, for downloads and uploads separately, the queued start requests in groups and the map of
 * running tasks, and hands out requests while the limit on running file tasks leaves room. The
 * public methods pick the maps of a direction, lock, and pass them to overloads that work on a
 * given map. A request taken with get_pending_tasks counts as running only once add_running_task
 * has registered its task. When a run leaves one of the two running maps, run_left collects the
 * callbacks waiting for its end and remembers an unfinished object as stopping, which makes busy
 * hold back a new run of the same id.
 */
#include "transfer_manager/task/task_manager.h"

#include <mutex>

#include "api/logging.h"
#include "api/pplx_task_helper.h"
#include "api/runtime.h"
#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

TaskManager::TaskManager() = default;
TaskManager::~TaskManager() = default;

void TaskManager::index_add(PendingIndex& index, int64_t id) { ++index[id]; }

// Erases the entry when its count reaches zero, because is_pending_task takes the mere presence of
// an id as the answer. An id queued twice has count 2 and stays pending after the first removal.
// An unknown id is ignored.
void TaskManager::index_remove(PendingIndex& index, int64_t id) {
  auto it = index.find(id);
  if (it != index.end() && --it->second <= 0) index.erase(it);
}

void TaskManager::add_pending_task(Task_type type, const std::shared_ptr<PendingTask>& entry) {
  if (!valid(type) || !entry) return;
  std::unique_lock lock(pending_lock);
  const bool down = type == download_task_type;
  // Queue and index change under one exclusive lock, so a reader never sees an id in one and not
  // in the other.
  add_pending_task(down ? download_pending : upload_pending, entry);
  index_add(down ? download_pending_ids : upload_pending_ids, entry->task_id);
}

bool TaskManager::is_pending_task(Task_type type, int64_t id) const {
  if (!valid(type)) return false;
  std::shared_lock lock(pending_lock);
  const auto& index = type == download_task_type ? download_pending_ids : upload_pending_ids;
  return index.find(id) != index.end();
}

bool TaskManager::is_running_task(Task_type type, int64_t id) const {
  if (!valid(type)) return false;
  std::shared_lock lock(running_lock);
  return is_running_task(type == download_task_type ? download_running : upload_running, id);
}

std::vector<std::shared_ptr<PendingTask>> TaskManager::get_pending_tasks(Task_type type) {
  if (!valid(type)) return {};
  // Finished task objects are let go, and the ends of their runs reported, only after both locks
  // are released.
  std::vector<std::shared_ptr<transmission_task>> released;
  std::vector<std::function<void()>> ended;
  std::vector<std::shared_ptr<PendingTask>> taken;
  {
    // Held across take_pending, which takes running_lock inside it. That gives the order
    // pending_lock, then running_lock; code that took them the other way round could deadlock with
    // this.
    std::unique_lock lock(pending_lock);
    taken = type == download_task_type
                ? take_pending(download_pending, download_pending_ids, download_running, released, ended)
                : take_pending(upload_pending, upload_pending_ids, upload_running, released, ended);
  }
  report_run_ends(std::move(ended));
  return taken;
}

void TaskManager::add_running_task(Task_type type, int64_t id, std::shared_ptr<transmission_task> task) {
  if (!valid(type)) return;
  std::unique_lock lock(running_lock);
  add_running_task(type == download_task_type ? download_running : upload_running, id, std::move(task));
}

std::vector<int64_t> TaskManager::remove_and_get_running_task(std::unordered_set<int64_t>& ids,
                                                              Task_type type) {
  if (!valid(type)) return {};
  // The task objects go after the lock is released: their destruction may run arbitrary code.
  std::vector<std::shared_ptr<transmission_task>> released;
  std::vector<std::function<void()>> ended;
  std::vector<int64_t> result;
  {
    std::unique_lock lock(running_lock);
    auto& running = type == download_task_type ? download_running : upload_running;
    const std::size_t first = released.size();
    // The overload appends to its result and to `released` in step, so result[i] is the id of
    // released[first + i]. The loop below relies on that pairing, which a null task keeps too.
    result = remove_and_get_running_task(ids, running, released);
    for (std::size_t i = 0; i < result.size(); ++i) run_left(running, result[i], released[first + i], ended);
  }
  report_run_ends(std::move(ended));
  return result;
}

void TaskManager::drop_finished_tasks() {
  // The task objects go after the lock is released.
  std::vector<std::shared_ptr<transmission_task>> released;
  std::vector<std::function<void()>> ended;
  // Each call takes and releases running_lock itself, so no lock may be held here, and the two
  // directions are swept one after the other rather than at one instant.
  clean_complete_task(download_running, released, ended);
  clean_complete_task(upload_running, released, ended);
  report_run_ends(std::move(ended));
}

bool TaskManager::await_run_end(Task_type type, int64_t id, std::function<void()> on_end) {
  if (!valid(type) || !on_end) return false;
  // The check and the registration share one exclusive lock. Otherwise the run could leave the map
  // between them, and a callback added after run_left had collected the waiters would miss that
  // end.
  std::unique_lock lock(running_lock);
  auto& running = type == download_task_type ? download_running : upload_running;
  const auto it = running.find(id);
  // A finished task that is still in the map answers false as well, so the caller must treat false
  // as "no end will be reported" and go on by itself.
  if (it == running.end() || !it->second || it->second->is_done()) return false;
  run_ends(running).waiters[id].push_back(std::move(on_end));
  return true;
}

bool TaskManager::is_stopping(Task_type type, int64_t id) {
  if (!valid(type)) return false;
  // Exclusive although this is a query: an entry whose object has ended is erased on the way.
  std::unique_lock lock(running_lock);
  auto& stopping = run_ends(type == download_task_type ? download_running : upload_running).stopping;
  const auto it = stopping.find(id);
  if (it == stopping.end()) return false;
  if (!it->second->ended) return true;
  stopping.erase(it);
  return false;
}

void TaskManager::abort_requests(const std::unordered_set<int64_t>& ids, Task_type type) {
  if (!valid(type)) return;
  std::shared_lock lock(running_lock);
  const auto& running = type == download_task_type ? download_running : upload_running;
  const auto& stopping = run_ends(running).stopping;
  for (const int64_t id : ids) {
    if (const auto it = running.find(id); it != running.end() && it->second) it->second->abort_requests();
    // The run record is used here because the running map no longer holds the object. Both maps
    // are looked up for each id, and an id found in neither is skipped.
    if (const auto it = stopping.find(id); it != stopping.end()) it->second->abort.cancel();
  }
}

// The address of the map tells the direction. A map that is not one of the two members has no
// stopping runs, so only its own entries count. An ended entry is merely ignored, not erased,
// since take_pending calls this under a shared lock.
bool TaskManager::busy(const RunningMap& running, int64_t id) const {
  if (running.find(id) != running.end()) return true;
  if (&running != &download_running && &running != &upload_running) return false;
  const auto& stopping = (&running == &download_running ? download_ends : upload_ends).stopping;
  const auto it = stopping.find(id);
  return it != stopping.end() && !it->second->ended;
}

// Waiters are told that the run left the map, even if its object still acts; that remainder is
// what `stopping` records. For example, a task paused halfway has its callbacks moved to `ended`
// and its run stored, while a finished or null task clears any older record of the id.
void TaskManager::run_left(const RunningMap& running, int64_t id, const std::shared_ptr<transmission_task>& task,
                           std::vector<std::function<void()>>& ended) {
  auto& ends = run_ends(running);
  if (const auto waiting = ends.waiters.find(id); waiting != ends.waiters.end()) {
    for (auto& callback : waiting->second) ended.push_back(std::move(callback));
    ends.waiters.erase(waiting);
  }
  if (task && !task->is_done()) {
    ends.stopping[id] = task->run();
  } else {
    ends.stopping.erase(id);
  }
}

void TaskManager::report_run_ends(std::vector<std::function<void()>> ended) {
  if (ended.empty()) return;
  // The pool may not be installed yet (a TaskManager of its own): the first user sizes it.
  runtime::ensure_thread_pool();
  // Their handlers may take the engine's locks, which callers of this class hold.
  pplx::create_task([ended = std::move(ended)] {
    // The try block sits inside the loop so that one callback throwing a standard exception does
    // not keep the later ones from being called.
    for (const auto& callback : ended) {
      try {
        callback();
      } catch (const std::exception& e) {
        LOG_ERROR("run end callback failed: {}", e.what());
      }
    }
  }).then([](pplx::task<void> t) { catch_and_log_exception(t); });
}

// `key` is a group key, not necessarily a task id: a folder's id drops its queued children too.
// The index therefore has to be lowered by the id of each entry before the group goes.
void TaskManager::remove_pending_task(int64_t key, Task_type type) {
  if (!valid(type)) return;
  std::unique_lock lock(pending_lock);
  auto& pending = type == download_task_type ? download_pending : upload_pending;
  auto& index = type == download_task_type ? download_pending_ids : upload_pending_ids;
  auto group = pending.find(key);
  if (group == pending.end()) return;
  for (const auto& entry : group->second) {
    if (entry) index_remove(index, entry->task_id);
  }
  pending.erase(group);
}

std::vector<std::shared_ptr<PendingTask>> TaskManager::remove_pending_entries(int64_t id, Task_type type) {
  if (!valid(type)) return {};
  std::vector<std::shared_ptr<PendingTask>> removed;
  std::unique_lock lock(pending_lock);
  auto& pending = type == download_task_type ? download_pending : upload_pending;
  auto& index = type == download_task_type ? download_pending_ids : upload_pending_ids;
  // The index answers for an id that is not queued, which spares the walk over the groups below.
  if (index.find(id) == index.end()) return removed;
  for (auto group = pending.begin(); group != pending.end();) {
    auto& queue = group->second;
    for (auto it = queue.begin(); it != queue.end();) {
      if (*it && (*it)->task_id == id) {
        index_remove(index, id);
        removed.push_back(std::move(*it));
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    // Empty groups are erased so that later walks do not visit them. The same step ends the group
    // loop in take_pending.
    group = queue.empty() ? pending.erase(group) : std::next(group);
  }
  return removed;
}

std::size_t TaskManager::running_count(Task_type type) const {
  if (!valid(type)) return 0;
  std::shared_lock lock(running_lock);
  return (type == download_task_type ? download_running : upload_running).size();
}

std::vector<int64_t> TaskManager::running_ids(Task_type type) const {
  if (!valid(type)) return {};
  std::shared_lock lock(running_lock);
  std::vector<int64_t> ids;
  for (const auto& [id, task] : type == download_task_type ? download_running : upload_running) ids.push_back(id);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Twins on one map

void TaskManager::add_pending_task(PendingMap& pending, const std::shared_ptr<PendingTask>& entry) {
  pending[entry->group_key].push_back(entry);
}

// Walks the queues because a map passed in by a caller comes without an index.
bool TaskManager::is_pending_task(const PendingMap& pending, int64_t id) {
  for (const auto& [key, queue] : pending) {
    for (const auto& entry : queue) {
      if (entry && entry->task_id == id) return true;
    }
  }
  return false;
}

bool TaskManager::is_running_task(const RunningMap& running, int64_t id) {
  return running.find(id) != running.end();
}

std::vector<std::shared_ptr<PendingTask>> TaskManager::get_pending_tasks(PendingMap& pending,
                                                                         RunningMap& running) {
  std::vector<std::shared_ptr<transmission_task>> released;
  std::vector<std::function<void()>> ended;
  PendingIndex unused;  // a map of the caller's has no index
  auto taken = take_pending(pending, unused, running, released, ended);
  report_run_ends(std::move(ended));
  return taken;
}

std::vector<std::shared_ptr<PendingTask>> TaskManager::take_pending(
    PendingMap& pending, PendingIndex& index, RunningMap& running,
    std::vector<std::shared_ptr<transmission_task>>& released, std::vector<std::function<void()>>& ended) {
  // Must be finished before the next line: it locks running_lock exclusively, and a shared_mutex
  // cannot be locked again by the thread that holds it. The count below is then made afresh under
  // the shared lock.
  clean_complete_task(running, released, ended);
  std::shared_lock lock(running_lock);
  int32_t file_tasks = 0;
  for (const auto& [id, task] : running) {
    if (!task) continue;
    const auto kind = task->get_transmission_type();
    if (kind == Transmission_type::download_file || kind == Transmission_type::upload_file) ++file_tasks;
  }
  std::vector<std::shared_ptr<PendingTask>> result;
  // Once the limit is reached nothing more is taken from any group, so the walk ends there
  // (a pass after each finished task does not visit every waiting group). An entry whose task
  // cannot run yet stays where it is, ahead of what was queued after it.
  for (auto group = pending.begin(); group != pending.end() && file_tasks < max_running_file_tasks;) {
    auto& queue = group->second;
    for (auto it = queue.begin(); it != queue.end() && file_tasks < max_running_file_tasks;) {
      auto& entry = *it;
      // The cancellation test comes first, so a cancelled entry is dropped even while its task is
      // busy instead of waiting in the queue.
      if (entry && !entry->cancellation_source.get_token().is_canceled() && busy(running, entry->task_id)) {
        ++it;
        continue;
      }
      if (entry) {
        // Done for taken and cancelled entries alike, as both leave the queue, and before the move
        // below empties `entry`.
        index_remove(index, entry->task_id);
        // A stopped entry is dropped: nothing is built of it.
        if (!entry->cancellation_source.get_token().is_canceled()) {
          if (!entry->is_folder) ++file_tasks;
          result.push_back(std::move(entry));
        }
      }
      it = queue.erase(it);
    }
    group = queue.empty() ? pending.erase(group) : std::next(group);
  }
  return result;
}

void TaskManager::add_running_task(RunningMap& running, int64_t id, std::shared_ptr<transmission_task> task) {
  // emplace does not replace: if `id` is already registered, the existing task stays in the map.
  running.emplace(id, std::move(task));
}

std::vector<int64_t> TaskManager::remove_and_get_running_task(
    std::unordered_set<int64_t>& ids, RunningMap& running, std::vector<std::shared_ptr<transmission_task>>& released) {
  std::vector<int64_t> result;
  for (auto it = running.begin(); it != running.end();) {
    if (ids.count(it->first) == 0) {
      ++it;
      continue;
    }
    // Only asks the task to stop; it may still be unfinished when it leaves the map, which is why
    // the public overload passes it to run_left afterwards.
    if (it->second) it->second->cancle_task();
    result.push_back(it->first);
    // Has to precede the erase of `it`, which owns the key. What remains in `ids` at the end was
    // not running.
    ids.erase(it->first);
    released.push_back(std::move(it->second));
    it = running.erase(it);
  }
  return result;
}

void TaskManager::remove_pending_task(PendingMap& pending, int64_t key) { pending.erase(key); }

void TaskManager::clean_complete_task(RunningMap& running) {
  std::vector<std::shared_ptr<transmission_task>> released;
  std::vector<std::function<void()>> ended;
  clean_complete_task(running, released, ended);
  report_run_ends(std::move(ended));
}

void TaskManager::clean_complete_task(RunningMap& running, std::vector<std::shared_ptr<transmission_task>>& released,
                                      std::vector<std::function<void()>>& ended) {
  // Only the engine's own maps have run ends to report.
  const bool own = &running == &download_running || &running == &upload_running;
  // Taken here, so callers must not hold running_lock. The objects moved to `released` outlive the
  // lock because the vector belongs to the caller.
  std::unique_lock lock(running_lock);
  for (auto it = running.begin(); it != running.end();) {
    // A null task counts as finished and is dropped with the others.
    if (it->second && !it->second->is_done()) {
      ++it;
      continue;
    }
    // Comes before the move on the next line, since run_left reads the task to decide whether it
    // is still stopping.
    if (own) run_left(running, it->first, it->second, ended);
    released.push_back(std::move(it->second));
    it = running.erase(it);
  }
  if (!own) return;
  // Stopped objects that have ended since are forgotten.
  auto& stopping = run_ends(running).stopping;
  // is_stopping erases an ended entry only for the id it is asked about; this sweep keeps ids that
  // nobody asks about from piling up.
  for (auto it = stopping.begin(); it != stopping.end();) {
    it = it->second->ended ? stopping.erase(it) : std::next(it);
  }
}

}  // namespace tidewell
