#include "api/runtime.h"

#include <pplx/pplxtasks.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/logging.h"

namespace tidewell::runtime {
namespace {

// The pplx scheduler of the process: threads started on demand up to a cap.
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
      start = queue_.size() > idle_ && threads_.size() < cap_;
      if (start) {
        try {
          threads_.emplace_back([this] { run(); });
        } catch (const std::exception& e) {
          // The task stays queued for the next thread that is free.
          start = false;
          LOG_ERROR("the task pool cannot start a thread ({} running): {}", threads_.size(), e.what());
        }
      }
    }
    if (!start) work_.notify_one();
  }

  // Drops the queued tasks and joins the threads once each has finished the task it runs.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
      threads.swap(threads_);
    }
    work_.notify_all();
    for (auto& thread : threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // exit called from a task of the pool
      } else {
        thread.join();
      }
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        work_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      const auto [proc, param] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      proc(param);
      lock.lock();
    }
  }

  const std::size_t cap_;
  std::mutex mutex_;  // guards queue_, threads_, idle_ and stopping_
  std::condition_variable work_;  // a task was queued, or the pool stops
  std::deque<std::pair<pplx::TaskProc_t, void*>> queue_;  // tasks no thread has taken yet
  std::vector<std::thread> threads_;  // every thread started, never more than cap_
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
