/*
 * Keeps one release per key in a registry guarded by its mutex and runs those still registered
 * when the process exits. Each release hands back a probe, and the handler polls the probes until
 * all report an end or the time is up.
 */
#include "tidewell/utils/exit_release.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/logging.h"
#include "api/runtime.h"

namespace tidewell {
namespace {

constexpr auto kExitWait = std::chrono::seconds(10);

// Never freed: exit handlers may run after static destructors of this library.
struct Registry {
  std::mutex mutex;
  std::map<const void*, ExitRelease> releases;
};
Registry& registry() {
  static auto* value = new Registry;
  return *value;
}

void release_all_at_exit() {
  std::map<const void*, ExitRelease> releases;
  {
    // Swapping the map out lets the releases run without the lock, so one that calls
    // remove_exit_release does not deadlock.
    std::lock_guard<std::mutex> lock(registry().mutex);
    releases.swap(registry().releases);
  }
  if (releases.empty()) return;
  // An exception that left an exit handler would terminate the process.
  try {
    LOG_INFO("process exit: releasing {} object(s)", releases.size());
    std::vector<std::function<bool()>> probes;
    for (auto& entry : releases) {
      // A release that throws a std::exception is logged and adds no probe; the remaining ones
      // still run.
      try {
        if (entry.second) probes.push_back(entry.second());
      } catch (const std::exception& e) {
        LOG_ERROR("process exit: release failed: {}", e.what());
      }
    }
    auto running = [&probes] {
      for (const auto& probe : probes) {
        if (probe && probe()) return true;
      }
      return false;
    };
    // The time starts after the last release has returned, so only the polling is bounded by
    // kExitWait.
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (running()) {
      LOG_ERROR("process exit: background work did not stop within {} s", kExitWait.count());
      // _Exit skips the remaining exit handlers, among them the pool's join, which could wait for
      // ever on the work still running.
      std::_Exit(EXIT_FAILURE);
    }
  } catch (...) {
  }
}

}  // namespace

void add_exit_release(const void* key, ExitRelease release) {
  static std::once_flag installed;
  // If the pool cannot be made and this throws, the flag stays unset and the next registration
  // tries again.
  std::call_once(installed, [] {
    // The pool first: exit handlers run in reverse order, so this one runs before its join.
    runtime::ensure_thread_pool();
    std::atexit(&release_all_at_exit);
  });
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().releases[key] = std::move(release);
}

void remove_exit_release(const void* key) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().releases.erase(key);
}

}  // namespace tidewell
