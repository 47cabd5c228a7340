/*
 * Collects log lines in one process-wide list while at least one capture is alive. An
 * easylogging++ dispatch callback, installed once, turns each message into a LogLine and appends
 * it under a mutex; captures raise and lower a count that tells the callback whether to keep the
 * line. The queries work on a copy of the list, so other threads can go on logging meanwhile.
 */
#include "support/log_capture.h"

#include <mutex>

#include "api/logging.h"

namespace tidewell::test {
namespace {

std::mutex g_mutex;
std::vector<LogLine> g_lines;
int g_active = 0;

class CaptureSink : public el::LogDispatchCallback {
 protected:
  void handle(const el::LogDispatchData* data) override {
    const el::LogMessage* message = data->logMessage();
    LogLine captured;
    captured.level = el::LevelHelper::convertToString(message->level());
    captured.message = message->message();
    // The false leaves off the line end, which dump() adds itself.
    captured.line = message->logger()->logBuilder()->build(message, false);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_active > 0) g_lines.push_back(std::move(captured));
  }
};

}  // namespace

void LogCapture::install() {
  static const bool installed = [] {
    logging::configure_default_logger();
    el::Helpers::installLogDispatchCallback<CaptureSink>("tidewell-test-capture");
    return true;
  }();
  (void)installed;
}

LogCapture::LogCapture(bool enable_debug) {
  install();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only the first of overlapping captures empties the list: a second one takes the count from 1
    // to 2 and shares the lines collected so far.
    if (g_active++ == 0) g_lines.clear();
  }
  if (enable_debug) logging::set_debug_enabled(true);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(g_mutex);
  --g_active;
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

bool LogCapture::contains(const std::string& text, const std::string& level) const {
  for (const LogLine& line : lines()) {
    if (line.message.find(text) != std::string::npos && (level.empty() || line.level == level)) return true;
  }
  return false;
}

std::size_t LogCapture::count(const std::string& text) const {
  std::size_t n = 0;
  for (const LogLine& line : lines()) n += line.message.find(text) != std::string::npos;
  return n;
}

std::string LogCapture::dump() const {
  std::string all;
  for (const LogLine& line : lines()) all += line.line + "\n";
  return all;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

}  // namespace tidewell::test
