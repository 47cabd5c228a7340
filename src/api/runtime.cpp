#include "api/runtime.h"

#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      queue_.emplace_back(proc, param);
      // Every queued task needs a free thread of its own; a thread that was woken still counts
      // as free until it takes a task.
      start = queue_.size() > idle_ && threads_ < cap_;
      if (start) ++threads_;
    }
    if (start) {
      try {
        std::thread([this] { run(); }).detach();
        return;
      } catch (const std::exception& e) {
        // The task stays queued for the next thread that is free.
        std::lock_guard<std::mutex> lock(mutex_);
        --threads_;
        LOG_ERROR("the task pool cannot start a thread ({} running): {}", threads_, e.what());
      }
    }
    work_.notify_one();
  }

  // Drops the queued tasks and waits until every thread has finished the task it runs and ended.
  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
    work_.notify_all();
    const std::size_t self = in_pool ? 1 : 0;  // exit called from a task of the pool
    ended_.wait(lock, [this, self] { return threads_ <= self; });
  }

 private:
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
    --threads_;
    ended_.notify_all();
  }

  const std::size_t cap_;
  std::mutex mutex_;  // guards queue_, threads_, idle_ and stopping_
  std::condition_variable work_;   // a task was queued, or the pool stops
  std::condition_variable ended_;  // a thread ended
  std::deque<std::pair<pplx::TaskProc_t, void*>> queue_;  // tasks no thread has taken yet
  std::size_t threads_ = 0;  // threads running (or starting), never more than cap_
  std::size_t idle_ = 0;     // threads waiting for a task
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
