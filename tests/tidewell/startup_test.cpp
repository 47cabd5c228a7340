/*
 * Checks the startup helpers against real files: each test that needs files builds them in its own
 * temporary directory, calls a helper and compares the text, switch or file mode it gets. The name
 * and logging-switch tests first try the parsing of one text, then the order in which several
 * candidate files are consulted. The log tests follow a file from its creation with narrow
 * permissions through the roll-over into numbered copies. The last one sends real log lines
 * through the configured logger, whose setup is shared by the whole process, and so changes that
 * setup again before it ends.
 */
#include "tidewell/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/logging.h"
#include "platform/app_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tidewell::test::TempDir;
namespace startup = tidewell::startup;

// Each call gets a directory of its own, which lives until the return value has been built, so the
// file is still there while the reader works and no case sees the text of another.
std::string name_from(const std::string& text) {
  TempDir dir;
  return startup::read_app_name_from_config(dir.write("config.json5", text).string());
}

TEST(AppNameFile, KeyFormsValuesAndComments) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Key and value may each be double-quoted, single-quoted or bare. A bare value ends at a comma
  // or closing brace, so `Bare, other: 1` gives "Bare", and a quote that is never closed runs to
  // the end of the text. Blanks are trimmed even inside quotes, so a value of blanks alone counts
  // as no name. Failures of every kind give an empty string, not an error.
  const std::vector<Case> cases = {
      {R"({"appNameEn": "Corvane Drive"})", "Corvane Drive"},
      {"{'appNameEn': 'Single'}", "Single"},
      {"{appNameEn: Bare, other: 1}", "Bare"},
      {"{\n  // \"appNameEn\": \"Commented\"\n  /* appNameEn: 'x' */ appNameEn : \"Real\" }", "Real"},
      {"{\"appNameEn\":   \"  padded  \"  }", "padded"},
      {R"({"appNameEn": "say \"hi\""})", "say \"hi\""},
      {"{appNameEn:Last}", "Last"},
      {"{\"appNameEn\": 'unterminated", "unterminated"},
      // The nine letters at the end of a longer word: only that occurrence is examined.
      {"{myappNameEn: \"x\"}", ""},
      // The first double-quoted occurrence is a value, not a key: no later one is tried.
      {"{\"other\": \"appNameEn\", \"appNameEn\": \"Late\"}", ""},
      // Only inside a comment.
      {"{ // appNameEn: \"x\"\n name: 1 }", ""},
      {"{ /* \"appNameEn\": \"x\" */ }", ""},
      {"{\"appNameEn\": }", ""},
      {"{\"appNameEn\": \"   \"}", ""},
      {"{\"appNameEn\"", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(name_from(c.text), c.expected) << c.text;
}

TEST(AppNameFile, MissingFileGivesEmpty) {
  TempDir dir;
  EXPECT_EQ(startup::read_app_name_from_config((dir / "none.json5").string()), "");
}

TEST(AppNameFile, OperatingSystemFileFirstThenCommonFile) {
  TempDir dir;
  const std::string base = dir.path().string();
  const std::string os_file = "resources/externals/" + tidewell::platform::os_name() + "/common/config.json5";
  const std::string common_file = "resources/externals/common/config.json5";
  // Neither file exists yet, which must give an empty name just as a missing single file does.
  EXPECT_EQ(startup::app_name_from_config_in(base), "");
  dir.write(common_file, "{appNameEn: 'Common'}");
  EXPECT_EQ(startup::app_name_from_config_in(base), "Common");
  dir.write(os_file, "{other: 1}");  // yields nothing: the common file still answers
  EXPECT_EQ(startup::app_name_from_config_in(base), "Common");
  // The common file still says 'Common' here, so this answer shows that the operating system's
  // file wins as soon as it yields a name.
  dir.write(os_file, "{appNameEn: 'PerOs'}");
  EXPECT_EQ(startup::app_name_from_config_in(base), "PerOs");
  EXPECT_EQ(startup::app_name_from_config_in(""), "");
}

// Only a final "/MacOS" including its slash is removed: "/MacOS" becomes empty, while "MacOS"
// without a slash stays whole.
TEST(AppBasePath, TrailingMacOsFolderIsDropped) {
  EXPECT_EQ(startup::app_base_path_from("/Applications/X.app/Contents/MacOS"), "/Applications/X.app/Contents");
  EXPECT_EQ(startup::app_base_path_from("/usr/bin"), "/usr/bin");
  EXPECT_EQ(startup::app_base_path_from("/MacOS"), "");
  EXPECT_EQ(startup::app_base_path_from("MacOS"), "MacOS");
  EXPECT_EQ(startup::app_base_path_from(""), "");
}

TEST(LoggingSwitch, FirstDebugLineDecides) {
  struct Case {
    const char* text;
    bool on;
  };
  // The first line that starts with DEBUG= settles the matter, so `DEBUG=0` followed by `DEBUG=1`
  // is off. The match is exact: 1, true and TRUE switch it on, whereas "True", a trailing blank, a
  // carriage return or a leading blank leave it off. A line commented out with # is passed over.
  const std::vector<Case> cases = {
      {"DEBUG=1\n", true},
      {"DEBUG=true", true},
      {"DEBUG=TRUE\n", true},
      {"# DEBUG=1\nDEBUG=true\n", true},
      {"DEBUG=0\nDEBUG=1\n", false},
      {"DEBUG=True\n", false},
      {"DEBUG=yes\n", false},
      {"DEBUG=1 \n", false},
      {"DEBUG=1\r\n", false},
      {" DEBUG=1\n", false},
      {"LEVEL=debug\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(startup::debug_switch_from_text(c.text), c.on) << c.text;
}

TEST(LoggingSwitch, ArchitectureFileFirstThenAddOnsFile) {
  TempDir dir;
  const std::string base = dir.path().string();
  const std::string arch_file = "resources/externals/" + tidewell::platform::os_name() + "/" +
                                tidewell::platform::arch_name() + "/add_ons/logging.conf";
  // With no file to open the switch is off.
  EXPECT_FALSE(startup::read_debug_switch(base));
  dir.write("resources/add_ons/logging.conf", "DEBUG=1\n");
  EXPECT_TRUE(startup::read_debug_switch(base));
  // The first file that opens decides, even without a DEBUG line.
  dir.write(arch_file, "# nothing here\n");
  EXPECT_FALSE(startup::read_debug_switch(base));
  // The add-ons file has said DEBUG=1 all along, so only this change in the architecture's file
  // can turn the result back to true.
  dir.write(arch_file, "DEBUG=true\n");
  EXPECT_TRUE(startup::read_debug_switch(base));
}

// Looks at the path itself, not at what a symbolic link points to. The mask keeps the set-id and
// sticky bits too, so comparing with owner_all also demands that those are clear.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

TEST(LogFile, PrivateToTheUserWhetherNewOrFound) {
  TempDir dir;
  const fs::path folder = dir / "data" / "app";
  const fs::path log = folder / "tidewell.log";
  // Both folder levels are missing at this point, so the call has to create "data" as well as
  // "data/app", and each must end up open to the owner alone.
  ASSERT_TRUE(startup::prepare_log_file(folder.string(), log.string()));
  EXPECT_EQ(mode_of(dir / "data"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  EXPECT_EQ(mode_of(log), fs::perms::owner_read | fs::perms::owner_write);

  // Found readable by others: narrowed, its lines kept.
  fs::permissions(folder, fs::perms(0751));
  fs::permissions(log, fs::perms(0644));
  dir.write("data/app/tidewell.log", "earlier lines");
  ASSERT_TRUE(startup::prepare_log_file(folder.string(), log.string()));
  EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  EXPECT_EQ(mode_of(log), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TempDir::read(log), "earlier lines");

  // A symbolic link in the file's place is not followed.
  const fs::path target = dir / "elsewhere";
  // The target starts as 0644, so a mode that is still 0644 after the refused call shows that the
  // link was not followed to narrow it.
  dir.write("elsewhere", "");
  fs::permissions(target, fs::perms(0644));
  // The name must be free first, because create_symlink fails when something already exists there.
  fs::remove(log);
  fs::create_symlink(target, log);
  EXPECT_FALSE(startup::prepare_log_file(folder.string(), log.string()));
  EXPECT_EQ(mode_of(target), fs::perms(0644));

  // The copy a roll-over makes is as private as the log.
  fs::remove(log);
  dir.write("data/app/tidewell.log", "full");
  ASSERT_TRUE(startup::prepare_log_file(folder.string(), log.string()));
  // The second argument is the size of the log in bytes: 4 for "full".
  rolloutHandler(log.c_str(), 4);
  EXPECT_EQ(mode_of(log.string() + ".1"), fs::perms::owner_read | fs::perms::owner_write);
}

// Copy 1 is the newest and higher numbers are older.
std::string copy_name(const fs::path& log, int n) { return log.string() + "." + std::to_string(n); }

TEST(LogRollOver, CopiesMoveUpAndTheNinthIsDropped) {
  TempDir dir;
  const fs::path log = dir / "tidewell.log";
  dir.write("tidewell.log", "current log");
  // Fills all nine places, so the shift has to drop one: "copy 9" is lost and "copy 8" takes its
  // place.
  for (int n = 1; n <= 9; ++n) dir.write("tidewell.log." + std::to_string(n), "copy " + std::to_string(n));
  rolloutHandler(log.c_str(), 11);
  EXPECT_EQ(TempDir::read(copy_name(log, 1)), "current log");
  // Each text has moved up by one, so place 2 holds "copy 1" and place 9 holds "copy 8".
  for (int n = 2; n <= 9; ++n) EXPECT_EQ(TempDir::read(copy_name(log, n)), "copy " + std::to_string(n - 1)) << n;
  EXPECT_FALSE(fs::exists(copy_name(log, 10)));
  EXPECT_EQ(TempDir::read(log), "current log");  // the logging library empties it afterwards
}

TEST(LogRollOver, FirstRollOverMakesCopyOneOnly) {
  TempDir dir;
  const fs::path log = dir / "tidewell.log";
  dir.write("tidewell.log", "first");
  rolloutHandler(log.c_str(), 5);
  EXPECT_EQ(TempDir::read(copy_name(log, 1)), "first");
  EXPECT_FALSE(fs::exists(copy_name(log, 2)));
  // New text in the log before the second call makes the two generations distinguishable: "second"
  // lands in copy 1 and pushes "first" to copy 2.
  dir.write("tidewell.log", "second");
  rolloutHandler(log.c_str(), 6);
  EXPECT_EQ(TempDir::read(copy_name(log, 1)), "second");
  EXPECT_EQ(TempDir::read(copy_name(log, 2)), "first");
}

// The configured logger writes the layout into the file and rolls it over at 50 MiB through the
// handler.
TEST(LogRollOver, ConfiguredLoggerRollsOverAtTheLimit) {
  TempDir dir;
  const fs::path log = dir / "tidewell.log";
  // Debug is off, and 4242 is the number the layout must show in the line checked below.
  startup::configure_logging(log.string(), false, 4242);
  LOG_INFO("first line {}", 1);
  LOG_DEBUG("debug is off");
  {
    // Read back without any explicit flush, so the lines must already have reached the file when
    // the logging call returns. The pieces are searched separately because the time and the line
    // number vary; the layout carries this source file's name, so renaming the file breaks the
    // check.
    const std::string text = TempDir::read(log);
    EXPECT_NE(text.find(" - 4242 - "), std::string::npos) << text;
    EXPECT_NE(text.find(" - INFO - startup_test.cpp [line:"), std::string::npos) << text;
    EXPECT_NE(text.find("] - first line 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug is off"), std::string::npos) << text;
  }
  const std::string chunk(tidewell::logging::kMaxLogValue, 'x');  // the longest value a line holds
  // The division rounds down, so one more line makes the values alone exceed the limit, whatever
  // the layout adds to each line. A limit of 10 with values of 4 would give 3 lines and 12 bytes.
  const std::size_t lines_per_roll = startup::kMaxLogFileSize / chunk.size() + 1;
  for (std::size_t i = 0; i < lines_per_roll; ++i) LOG_INFO("{}", chunk);
  LOG_INFO("after the roll-over");
  ASSERT_TRUE(fs::exists(copy_name(log, 1)));
  EXPECT_FALSE(fs::exists(copy_name(log, 2)));
  // The copy is the whole log as it stood once the limit was reached, so it is at least that large
  // and still begins with the early lines.
  EXPECT_GE(fs::file_size(copy_name(log, 1)), startup::kMaxLogFileSize);
  EXPECT_NE(TempDir::read(copy_name(log, 1)).find("first line 1"), std::string::npos);
  EXPECT_LT(fs::file_size(log), startup::kMaxLogFileSize);
  // The logging macros take no logger, so the setup would otherwise outlast this test and go on
  // naming a log in its temporary directory.
  tidewell::logging::set_log_file("", 0);
}

}  // namespace
