#pragma once
// Captures the lines the "default" logger writes while the capture lives, for tests that
// check the system's own log texts. Debug lines are enabled for the capture's lifetime.
#include <string>
#include <vector>

namespace tidewell::test {

struct LogLine {
  std::string level;    // "DEBUG", "INFO", "WARNING", "ERROR"
  std::string message;  // the text after "- "
  std::string line;     // the whole formatted line
};

class LogCapture {
 public:
  explicit LogCapture(bool enable_debug = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Installs the capturing sink into the logger. easylogging++ does not guard its list of sinks
  // against lines written at the same time, so the test entry point calls this before any test
  // starts a thread; later calls do nothing.
  static void install();

  std::vector<LogLine> lines() const;
  // Whether some captured message contains `text` (and, when given, was written at `level`).
  bool contains(const std::string& text, const std::string& level = "") const;
  // Number of captured messages containing `text`.
  std::size_t count(const std::string& text) const;
  // Every captured line joined with newlines (handy in assertion messages).
  std::string dump() const;
  void clear();
};

}  // namespace tidewell::test
