#include <gtest/gtest.h>

#include <regex>

#include "api/logging.h"
#include "support/log_capture.h"

namespace {

using tidewell::test::LogCapture;

TEST(Logging, LineLayoutNamesTheCallSite) {
  LogCapture capture;
  LOG_INFO("task[{}] {}", 7, "started");
  const int line = __LINE__ - 1;
  ASSERT_EQ(capture.lines().size(), 1u);
  const auto captured = capture.lines().front();
  EXPECT_EQ(captured.message, "task[7] started");
  EXPECT_EQ(captured.level, "INFO");
  const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - \d+ - \S+ - INFO - logging_test\.cpp \[line:(\d+)\] - task\[7\] started$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(captured.line, match, layout)) << captured.line;
  EXPECT_EQ(std::stoi(match[1]), line);
}

TEST(Logging, DebugLinesFollowTheSwitch) {
  LogCapture capture(false);
  tidewell::logging::set_debug_enabled(false);
  LOG_DEBUG("hidden {}", 1);
  tidewell::logging::set_debug_enabled(true);
  LOG_DEBUG("shown {}", 2);
  EXPECT_FALSE(capture.contains("hidden"));
  EXPECT_TRUE(capture.contains("shown 2", "DEBUG"));
}

TEST(Logging, RuntimeTextIsLoggedVerbatim) {
  LogCapture capture;
  const std::string text = "braces {} stay";
  LOG_WARN(text);
  EXPECT_TRUE(capture.contains("braces {} stay", "WARNING"));
}

}  // namespace
