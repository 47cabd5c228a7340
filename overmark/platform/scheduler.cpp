/*
 * Runs delayed work on one thread from a queue ordered by due time. after() adds an entry and
 * wakes the worker, which sleeps until the earliest one is due and runs it with the mutex
 * released, so work may itself call after().
 */
#include "platform/scheduler.h"

#include <exception>

#include "platform/log.h"

namespace overmark::platform {

BackgroundScheduler::BackgroundScheduler()
    : state_(std::make_shared<State>()), worker_([state = state_] { run(state); }) {}

BackgroundScheduler::~BackgroundScheduler() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->wake.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // destroyed by its own work: the loop sees the stop flag and ends
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

void BackgroundScheduler::after(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return;
    state_->queue.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
  }
  state_->wake.notify_all();
}

void BackgroundScheduler::run(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->stopping) {
    if (state->queue.empty()) {
      state->wake.wait(lock);
      continue;
    }
    const auto due = state->queue.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // A wake-up may mean an earlier entry or a stop, so the loop starts over instead of assuming
      // this entry is due.
      state->wake.wait_until(lock, due);
      continue;
    }
    auto work = std::move(state->queue.begin()->second);
    state->queue.erase(state->queue.begin());
    lock.unlock();
    try {
      work();
    } catch (const std::exception& error) {
      nsLog("FinderSync background work failed: %@", error.what());
    } catch (...) {
      nsLog("FinderSync background work failed");
    }
    // Destroys the captures while the mutex is free, since their destructors may call after() or
    // destroy the scheduler, and both lock it.
    work = nullptr;
    lock.lock();
  }
}

}  // namespace overmark::platform
