#pragma once
// Logging for every part of tidewell: one easylogging++ logger, "default", fed with
// fmt-style "{}" messages. The macros keep the call site, so %fbase and %line name the
// line that logged.
#include <easylogging++.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <type_traits>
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

// Every text value written into a log line is bounded: a value longer than kMaxLogValue bytes
// is written as its first bytes, "..." and its full length; a message built at run time is
// bounded the same way at kMaxLogMessage bytes.
inline constexpr std::size_t kMaxLogValue = 4096;
inline constexpr std::size_t kMaxLogMessage = 16384;

// `text` whole when it has at most `limit` bytes, else its first bytes up to `limit` (no UTF-8
// sequence split), then "...(<size> bytes)".
std::string bounded(std::string_view text, std::size_t limit = kMaxLogValue);

// A text argument bounded; any other argument as it is.
template <typename T>
decltype(auto) bounded_argument(T&& argument) {
  using Plain = std::decay_t<T>;
  if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>) {
    const char* text = argument;
    return bounded(text == nullptr ? std::string_view() : std::string_view(text));
  } else if constexpr (std::is_same_v<Plain, std::string> || std::is_same_v<Plain, std::string_view>) {
    return bounded(std::string_view(argument));
  } else {
    return std::forward<T>(argument);
  }
}

template <typename... Args>
std::string format_message(fmt::format_string<Args...> format, Args&&... args) {
  // The format was checked against the arguments where it was written; bounding keeps each
  // text argument a text.
  return fmt::format(fmt::runtime(fmt::string_view(format)), bounded_argument(std::forward<Args>(args))...);
}

// A message built at run time is logged as it stands, within kMaxLogMessage bytes.
inline std::string format_message(const std::string& message) { return bounded(message, kMaxLogMessage); }

}  // namespace tidewell::logging

#define TW_LOG_AT(level, ...) \
  CLOG(level, ::tidewell::logging::kLoggerId) << ::tidewell::logging::format_message(__VA_ARGS__)

#define LOG_DEBUG(...) TW_LOG_AT(DEBUG, __VA_ARGS__)
#define LOG_INFO(...) TW_LOG_AT(INFO, __VA_ARGS__)
#define LOG_WARN(...) TW_LOG_AT(WARNING, __VA_ARGS__)
#define LOG_ERROR(...) TW_LOG_AT(ERROR, __VA_ARGS__)
