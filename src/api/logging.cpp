/*
 * Configures the one easylogging++ logger of the library and changes its settings later. Each
 * function that touches the logger gets it from default_logger, whose first call applies the base
 * configuration exactly once. The setters then copy the current configuration, change their own
 * entries and apply the copy, so the debug switch and the log file do not reset each other. A
 * constant at the end of the file triggers the set-up during static initialization.
 */
#include "api/logging.h"

#include <unistd.h>

#include <mutex>

// Defines the global storage of easylogging++; it must stand in exactly one source file of a
// program.
INITIALIZE_EASYLOGGINGPP

namespace tidewell::logging {
namespace {

std::once_flag g_configured;

el::Configurations base_configuration() {
  el::Configurations conf;
  conf.setToDefault();
  // fmt replaces only the {} with the process id; the % fields pass through for easylogging++ to
  // fill in on each line.
  const std::string layout = fmt::format(
      "%datetime - {} - %thread - %level - %fbase [line:%line] - %msg", static_cast<long>(::getpid()));
  conf.setGlobally(el::ConfigurationType::Format, layout);
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Debug, el::ConfigurationType::Enabled, "false");
  return conf;
}

el::Logger* default_logger() {
  std::call_once(g_configured, [] {
    // With this flag the file size is checked on each write; without it MaxLogFileSize would not
    // be enforced while the program runs.
    el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    el::Logger* logger = el::Loggers::getLogger(kLoggerId);
    el::Configurations conf = base_configuration();
    logger->configure(conf);
  });
  return el::Loggers::getLogger(kLoggerId);
}

}  // namespace

void configure_default_logger() { default_logger(); }

std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back: "abcé" has 5 bytes, and with limit 4 the cut moves from 4 to 3, giving "abc...(5
  // bytes)".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...({} bytes)", text.substr(0, end), text.size());
}

void set_debug_enabled(bool enabled) {
  el::Logger* logger = default_logger();
  // Works on a copy, so entries not set below, such as the log file, keep their values.
  el::Configurations conf = *logger->configurations();
  conf.set(el::Level::Debug, el::ConfigurationType::Enabled, enabled ? "true" : "false");
  logger->configure(conf);
}

void set_log_file(const std::string& path, std::size_t max_bytes) {
  el::Logger* logger = default_logger();
  el::Configurations conf = *logger->configurations();
  if (path.empty()) {
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
  } else {
    conf.setGlobally(el::ConfigurationType::Filename, path);
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, std::to_string(max_bytes));
  }
  logger->configure(conf);
}

}  // namespace tidewell::logging

namespace {
// The layout holds from the first line any part of the library writes.
const bool g_default_logger_ready = (tidewell::logging::configure_default_logger(), true);
}  // namespace
