#pragma once
// Deferred work: the stand-in for dispatching a block onto the global background queue after a delay.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace overmark::platform {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `work` once, on the scheduler's own thread, no earlier than `delay` from now.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// One background thread that runs due work in time order. Work still waiting when the scheduler is
// destroyed is dropped; work already running is awaited.
class BackgroundScheduler : public Scheduler {
 public:
  BackgroundScheduler();
  ~BackgroundScheduler() override;
  BackgroundScheduler(const BackgroundScheduler&) = delete;
  BackgroundScheduler& operator=(const BackgroundScheduler&) = delete;

  void after(std::chrono::milliseconds delay, std::function<void()> work) override;

 private:
  // Shared with the worker thread, so that the scheduler may even be destroyed by its own work.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;  // signalled when work is added or the scheduler stops
    // State below is protected by mutex.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  // Fixed after construction.
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace overmark::platform
