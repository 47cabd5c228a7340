/*
 * Exercises the logging macros through LogCapture, which gives each line both whole and as message
 * and level. The tests fix the line layout, the runtime debug switch, the handling of braces in
 * runtime text, and separate size limits for single values and whole messages.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>


#include "api/logging.h"
#include "support/log_capture.h"

namespace {

using tidewell::test::LogCapture;

TEST(Logging, LineLayoutNamesTheCallSite) {
  LogCapture capture;
  // Keep the next statement directly below this call: it takes the call's line number as __LINE__
  // - 1, and a line put between them makes the tail comparison fail.
  LOG_INFO("task[{}] {}", 7, "started");
  const int line = __LINE__ - 1;
  ASSERT_EQ(capture.lines().size(), 1u);
  const auto captured = capture.lines().front();
  EXPECT_EQ(captured.message, "task[7] started");
  EXPECT_EQ(captured.level, "INFO");
  // "<date> <time> - <pid> - <thread> - INFO - logging_test.cpp [line:<n>] - task[7] started"
  const std::string& text = captured.line;
  // Date and time take 23 characters, with the comma at index 19 and three more after it, so the
  // process id part starts at index 23.
  ASSERT_GE(text.size(), 23u) << text;
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[19], ',');
  const std::string pid_part = " - " + std::to_string(::getpid()) + " - ";
  EXPECT_EQ(text.compare(23, pid_part.size(), pid_part), 0) << text;
  const std::string tail =
      " - INFO - logging_test.cpp [line:" + std::to_string(line) + "] - task[7] started";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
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

TEST(Logging, EveryTextValueIsBounded) {
  using tidewell::logging::kMaxLogMessage;
  using tidewell::logging::kMaxLogValue;
  LogCapture capture;
  const std::string huge(1 << 20, 'p');
  const std::string shown = "path " + std::string(kMaxLogValue, 'p') + "...(1048576 bytes) end";
  LOG_INFO("path {} end", huge);
  LOG_INFO("path {} end", huge.c_str());
  LOG_INFO("path {} end", std::string_view(huge));
  // The text arrives as one ready message, so the whole-message limit applies: "path " uses 5
  // bytes of it, and the marker counts 5 + 1048576 = 1048581.
  LOG_INFO(std::string("path ") + huge);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].message, shown) << i;
  EXPECT_EQ(lines[3].message, "path " + std::string(kMaxLogMessage - 5, 'p') + "...(1048581 bytes)");
  // A short value is whole, and a cut never splits a UTF-8 sequence.
  EXPECT_EQ(tidewell::logging::bounded("short"), "short");
  // Three bytes would end between C3 and A9, so the cut moves back to "ab"; the marker still gives
  // the full 6 bytes.
  EXPECT_EQ(tidewell::logging::bounded("ab\xC3\xA9" "cd", 3), "ab...(6 bytes)");
}

}  // namespace
