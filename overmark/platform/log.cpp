/*
 * Expands log formats and passes the finished lines to one process-wide sink, which can be
 * replaced while other threads are logging. The mutex covers only the copy or exchange of the
 * shared pointer, so a slow sink does not hold up setLogSink().
 */
#include "platform/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace overmark::platform {
namespace {

// Guards currentSink(). A sink writes outside it: each sink keeps its own lines whole.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Protected by sinkMutex().
std::shared_ptr<LogSink>& currentSink() {
  // Created on first use, so logging works even during static initialization.
  static std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
  return sink;
}

}  // namespace

void StderrLogSink::write(const std::string& line) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  // Fills a local buffer, since localtime() would share one between threads.
  localtime_r(&seconds, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts);
  std::fprintf(stderr, "%s.%03d overmark[%d] %s\n", stamp, static_cast<int>(millis),
               static_cast<int>(getpid()), line.c_str());
  std::fflush(stderr);
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard<std::mutex> lock(sinkMutex());
  auto previous = currentSink();
  currentSink() = sink ? std::move(sink) : std::make_shared<StderrLogSink>();
  return previous;
}

std::string formatLog(std::string_view format, const std::vector<std::string>& args) {
  std::string line;
  line.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A '%' before any other character, or at the very end, is copied as it stands: "5% of %@"
    // with "x" gives "5% of x".
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '@') {
        line += next < args.size() ? args[next] : std::string("(null)");
        ++next;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        line += '%';
        ++i;
        continue;
      }
    }
    line += format[i];
  }
  return line;
}

void writeLog(const std::string& line) {
  // This copy keeps the sink alive if another thread replaces it during the write.
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(sinkMutex());
    sink = currentSink();
  }
  sink->write(line);
}

}  // namespace overmark::platform
