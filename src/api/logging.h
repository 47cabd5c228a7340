#pragma once
// Logging for every part of tidewell: one easylogging++ logger, "default", fed with
// fmt-style "{}" messages. The macros keep the call site, so %fbase and %line name the
// line that logged.
#include <easylogging++.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

namespace tidewell::logging {

inline constexpr const char* kLoggerId = "default";

// Applies the line layout "%datetime - <pid> - %thread - %level - %fbase [line:%line] - %msg"
// to the default logger. Debug lines are off until set_debug_enabled(true).
// Nothing is written to a file until a log file is configured.
void configure_default_logger();

// Turns debug-level lines on or off.
void set_debug_enabled(bool enabled);

// Writes the log to `path`, rolled over at `max_bytes` (0: never), or to no file when `path` is empty.
void set_log_file(const std::string& path, std::size_t max_bytes);

template <typename... Args>
std::string format_message(fmt::format_string<Args...> format, Args&&... args) {
  return fmt::format(format, std::forward<Args>(args)...);
}

// A message built at run time is logged as it stands.
inline std::string format_message(const std::string& message) { return message; }

}  // namespace tidewell::logging

#define TW_LOG_AT(level, ...) \
  CLOG(level, ::tidewell::logging::kLoggerId) << ::tidewell::logging::format_message(__VA_ARGS__)

#define LOG_DEBUG(...) TW_LOG_AT(DEBUG, __VA_ARGS__)
#define LOG_INFO(...) TW_LOG_AT(INFO, __VA_ARGS__)
#define LOG_WARN(...) TW_LOG_AT(WARNING, __VA_ARGS__)
#define LOG_ERROR(...) TW_LOG_AT(ERROR, __VA_ARGS__)
