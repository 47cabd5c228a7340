#include "transfer_manager/task/task_manager.h"

#include <mutex>

#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

TaskManager::TaskManager() = default;
TaskManager::~TaskManager() = default;

void TaskManager::index_add(PendingIndex& index, int64_t id) { ++index[id]; }

void TaskManager::index_remove(PendingIndex& index, int64_t id) {
  auto it = index.find(id);
  if (it != index.end() && --it->second <= 0) index.erase(it);
}

void TaskManager::add_pending_task(Task_type type, const std::shared_ptr<PendingTask>& entry) {
  if (!valid(type) || !entry) return;
  std::unique_lock lock(pending_lock);
  const bool down = type == download_task_type;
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
  // Finished task objects are let go only after both locks are released.
  std::vector<std::shared_ptr<transmission_task>> released;
  std::unique_lock lock(pending_lock);
  if (type == download_task_type) return take_pending(download_pending, download_pending_ids, download_running, released);
  return take_pending(upload_pending, upload_pending_ids, upload_running, released);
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
  std::unique_lock lock(running_lock);
  auto result = remove_and_get_running_task(ids, type == download_task_type ? download_running : upload_running,
                                            released);
  lock.unlock();
  return result;
}

void TaskManager::drop_finished_tasks() {
  // The task objects go after the lock is released.
  std::vector<std::shared_ptr<transmission_task>> released;
  clean_complete_task(download_running, released);
  clean_complete_task(upload_running, released);
}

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
  PendingIndex unused;  // a map of the caller's has no index
  return take_pending(pending, unused, running, released);
}

std::vector<std::shared_ptr<PendingTask>> TaskManager::take_pending(
    PendingMap& pending, PendingIndex& index, RunningMap& running,
    std::vector<std::shared_ptr<transmission_task>>& released) {
  clean_complete_task(running, released);
  int32_t file_tasks = 0;
  {
    std::shared_lock lock(running_lock);
    for (const auto& [id, task] : running) {
      if (!task) continue;
      const auto kind = task->get_transmission_type();
      if (kind == Transmission_type::download_file || kind == Transmission_type::upload_file) ++file_tasks;
    }
  }
  std::vector<std::shared_ptr<PendingTask>> result;
  // Once the limit is reached nothing more is taken from any group, so the walk ends there
  // (a pass after each finished task does not visit every waiting group).
  for (auto group = pending.begin(); group != pending.end() && file_tasks < max_running_file_tasks;) {
    auto& queue = group->second;
    while (!queue.empty() && file_tasks < max_running_file_tasks) {
      auto entry = std::move(queue.front());
      queue.pop_front();
      if (!entry) continue;
      index_remove(index, entry->task_id);
      if (!entry->is_folder) ++file_tasks;
      result.push_back(std::move(entry));
    }
    group = queue.empty() ? pending.erase(group) : std::next(group);
  }
  return result;
}

void TaskManager::add_running_task(RunningMap& running, int64_t id, std::shared_ptr<transmission_task> task) {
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
    if (it->second) it->second->cancle_task();
    result.push_back(it->first);
    ids.erase(it->first);
    released.push_back(std::move(it->second));
    it = running.erase(it);
  }
  return result;
}

void TaskManager::remove_pending_task(PendingMap& pending, int64_t key) { pending.erase(key); }

void TaskManager::clean_complete_task(RunningMap& running) {
  std::vector<std::shared_ptr<transmission_task>> released;
  clean_complete_task(running, released);
}

void TaskManager::clean_complete_task(RunningMap& running,
                                      std::vector<std::shared_ptr<transmission_task>>& released) {
  std::unique_lock lock(running_lock);
  for (auto it = running.begin(); it != running.end();) {
    if (it->second && !it->second->is_done()) {
      ++it;
      continue;
    }
    released.push_back(std::move(it->second));
    it = running.erase(it);
  }
}

}  // namespace tidewell
