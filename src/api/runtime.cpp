#include "api/runtime.h"

#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/logging.h"

namespace tidewell::runtime {
namespace {

// A thread of the pool that has had no task for this long ends.
constexpr auto kIdleThreadLifetime = std::chrono::seconds(5);

thread_local bool in_pool = false;

// The pplx scheduler of the process: threads started on demand up to a cap; idle ones end.
class OnDemandPool final : public pplx::scheduler_interface {
 public:
  explicit OnDemandPool(std::size_t cap) : cap_(cap) {}

  void schedule(pplx::TaskProc_t proc, void* param) override {
    std::vector<std::thread> ended;
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      queue_.emplace_back(proc, param);
      ended = take_ended();
      // Every queued task needs a free thread of its own; a thread that was woken still counts
      // as free until it takes a task.
      if (queue_.size() > idle_ && live_ < cap_) {
        try {
          // Started under the lock: the thread's object is in threads_ before the thread runs.
          std::thread thread([this] { run(); });
          threads_.emplace(thread.get_id(), std::move(thread));
          ++live_;
          started = true;
        } catch (const std::exception& e) {
          // The task stays queued for the next thread that is free.
          LOG_ERROR("the task pool cannot start a thread ({} running): {}", live_, e.what());
        }
      }
    }
    if (!started) work_.notify_one();
    for (auto& thread : ended) thread.join();
  }

  // Drops the queued tasks, waits until every thread has finished the task it runs, and joins them.
  void stop() {
    std::map<std::thread::id, std::thread> threads;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
      work_.notify_all();
      const std::size_t self = in_pool ? 1 : 0;  // exit called from a task of the pool
      ended_.wait(lock, [this, self] { return live_ <= self; });
      threads.swap(threads_);
      ended_ids_.clear();
    }
    for (auto& [id, thread] : threads) {
      if (id == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

 private:
  // The objects of the threads that have ended, to be joined outside the lock. Holds mutex_.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> ended;
    for (const auto& id : ended_ids_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_ids_.clear();
    return ended;
  }

  void run() {
    in_pool = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (queue_.empty() && !stopping_) {
        ++idle_;
        const bool woken =
            work_.wait_for(lock, kIdleThreadLifetime, [this] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!woken) break;
      }
      if (stopping_) break;
      const auto [proc, param] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      proc(param);
      lock.lock();
    }
    --live_;
    ended_ids_.push_back(std::this_thread::get_id());
    ended_.notify_all();
  }

  const std::size_t cap_;
  std::mutex mutex_;  // guards queue_, threads_, ended_ids_, live_, idle_ and stopping_
  std::condition_variable work_;   // a task was queued, or the pool stops
  std::condition_variable ended_;  // a thread ended
  std::deque<std::pair<pplx::TaskProc_t, void*>> queue_;  // tasks no thread has taken yet
  std::map<std::thread::id, std::thread> threads_;  // threads not joined yet, by id
  std::vector<std::thread::id> ended_ids_;  // threads that ended and wait to be joined
  std::size_t live_ = 0;  // threads that have not ended, never more than cap_
  std::size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

OnDemandPool* the_pool = nullptr;

void stop_pool_at_exit() { the_pool->stop(); }

}  // namespace

std::size_t ensure_thread_pool(std::size_t threads) {
  static std::once_flag once;
  static std::size_t size = 0;
  std::call_once(once, [threads] {
    size = threads;
    if (const char* env = std::getenv("TIDEWELL_POOL_THREADS")) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(env, &end, 10);
      if (end != env && *end == '\0' && value >= 8 && value <= 1024) size = value;
    }
    // Never freed: tasks may still be scheduled while static objects are destroyed at exit.
    the_pool = new OnDemandPool(size);
    pplx::set_ambient_scheduler(std::shared_ptr<OnDemandPool>(the_pool, [](OnDemandPool*) {}));
    std::atexit(&stop_pool_at_exit);
  });
  return size;
}

}  // namespace tidewell::runtime
