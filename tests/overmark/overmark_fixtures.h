#pragma once
// Fixtures for the extension's suites: a log recorder, a scheduler the test steps by hand and a file
// manager that records what the extension asks of it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/controller.h"
#include "platform/log.h"
#include "platform/scheduler.h"

namespace overmark::test {

// Collects every log line while alive.
class LogRecorder : public platform::LogSink, public std::enable_shared_from_this<LogRecorder> {
 public:
  static std::shared_ptr<LogRecorder> install() {
    auto recorder = std::make_shared<LogRecorder>();
    recorder->previous_ = platform::setLogSink(recorder);
    return recorder;
  }
  ~LogRecorder() override = default;
  void uninstall() { platform::setLogSink(previous_); }

  void write(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Set by install() and read by uninstall(), both on the test's thread.
  std::shared_ptr<platform::LogSink> previous_;
};

// Installs a LogRecorder for one test.
struct ScopedLog {
  ScopedLog() : log(LogRecorder::install()) {}
  ~ScopedLog() { log->uninstall(); }
  std::shared_ptr<LogRecorder> log;
};

// Keeps scheduled work until the test runs it.
class ManualScheduler : public platform::Scheduler {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace_back(delay, std::move(work));
  }
  std::size_t pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
  }
  std::chrono::milliseconds nextDelay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.empty() ? std::chrono::milliseconds(-1) : pending_.front().first;
  }
  // Runs the oldest pending work on the calling thread; false when none is pending.
  bool runNext() {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) return false;
      work = std::move(pending_.front().second);
      pending_.erase(pending_.begin());
    }
    work();
    return true;
  }

 private:
  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending_;
};

// Records the watched-folder changes, badge registrations and badges, and serves a settable selection.
class RecordingController : public platform::FinderSyncController {
 public:
  struct Registration {
    std::string identifier;
    std::string label;
    bool emptyImage;
  };

  std::set<platform::FileURL> directoryURLs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return directoryURLs_;
  }
  void setDirectoryURLs(const std::set<platform::FileURL>& urls) override {
    std::lock_guard<std::mutex> lock(mutex_);
    directoryURLs_ = urls;
    std::string text;
    for (const auto& url : urls) text += (text.empty() ? "" : ",") + url.path();
    directoryHistory_.push_back(text);
  }
  void setBadgeImage(const platform::Image& image, const std::string& label,
                     const std::string& identifier) override {
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back({identifier, label, image.isEmpty()});
  }
  void setBadgeIdentifier(const std::string& identifier, const platform::FileURL& url) override {
    std::lock_guard<std::mutex> lock(mutex_);
    badges_.emplace_back(url.path(), identifier);
  }
  std::optional<std::vector<platform::FileURL>> selectedItemURLs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return selection_;
  }

  void select(std::optional<std::vector<std::string>> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!paths) {
      selection_.reset();
      return;
    }
    selection_.emplace();
    for (const auto& path : *paths) selection_->push_back(platform::FileURL::fromPath(path));
  }
  // Each change of the watched folders, as "a,b" ("" for none).
  std::vector<std::string> directoryHistory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return directoryHistory_;
  }
  std::vector<Registration> registrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
  }
  // (path, identifier) in the order set.
  std::vector<std::pair<std::string, std::string>> badges() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return badges_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    directoryHistory_.clear();
    badges_.clear();
  }

 private:
  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::set<platform::FileURL> directoryURLs_;
  std::vector<std::string> directoryHistory_;
  std::vector<Registration> registrations_;
  std::vector<std::pair<std::string, std::string>> badges_;
  std::optional<std::vector<platform::FileURL>> selection_;
};

}  // namespace overmark::test
