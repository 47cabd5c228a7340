#pragma once
// The extension's log sink. Every line is written through nsLog(), whose format text uses "%@" as the
// placeholder for each argument, in order. The default sink writes timestamped lines to stderr; tests and
// hosts can install their own.
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace overmark::platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Called from any thread, possibly from several at once.
  virtual void write(const std::string& line) = 0;
};

// Writes "<time> overmark[<pid>] <line>" to stderr.
class StderrLogSink : public LogSink {
 public:
  void write(const std::string& line) override;
};

// Installs `sink` for every following line (nullptr restores the stderr sink); returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Replaces each "%@" of `format` with the next argument ("(null)" when arguments run out) and hands the
// line to the current sink. "%%" stands for one "%".
std::string formatLog(std::string_view format, const std::vector<std::string>& args);
void writeLog(const std::string& line);

inline std::string logArg(const std::string& value) { return value; }
inline std::string logArg(std::string_view value) { return std::string(value); }
inline std::string logArg(const char* value) { return value ? std::string(value) : std::string("(null)"); }
template <typename T>
std::string logArg(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

template <typename... Args>
void nsLog(std::string_view format, const Args&... args) {
  writeLog(formatLog(format, std::vector<std::string>{logArg(args)...}));
}

}  // namespace overmark::platform
