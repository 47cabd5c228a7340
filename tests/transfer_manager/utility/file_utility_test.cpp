// remove_file, the hidden rule, name trimming, error texts, the status key and path helpers.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "filesystem/filesystem.h"
#include "transfer_manager/task/transferee_utility.h"
#include "transfer_manager/uuid_generator.h"

namespace fs = std::filesystem;
namespace tu = tidewell::transferee_utility;
using tidewell::test::LogCapture;
using tidewell::test::TempDir;

namespace {

TEST(RemoveFile, ExistingFileIsRemovedWithOneLine) {
  TempDir dir;
  const fs::path file = dir.write("tmp", "x");
  LogCapture log;
  tu::remove_file(file.string());
  EXPECT_FALSE(fs::exists(file));
  // The size is asserted first, so a removal that logs nothing ends the test here instead of
  // reading lines()[0] from an empty list.
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].message, "remove " + file.string() + " successfully");
  EXPECT_EQ(log.lines()[0].level, "INFO");
}

// A path that is already gone leaves the error code clear, so the logged text ends in the same "0
// Success" that the ToString test expects of a default error_code.
TEST(RemoveFile, MissingFileIsNoFailure) {
  TempDir dir;
  LogCapture log;
  tu::remove_file((dir / "missing").string());
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_EQ(log.lines()[0].message, "remove " + (dir / "missing").string() + " get error: 0 Success");
}

// A folder with content cannot be removed and gives ENOTEMPTY. One log line means one attempt,
// unlike the permission error in the PermissionWaits tests, which is retried.
TEST(RemoveFile, OtherErrorsReturnAtOnce) {
  TempDir dir;
  dir.write("full/inside", "x");
  LogCapture log;
  tu::remove_file((dir / "full").string());
  EXPECT_TRUE(fs::exists(dir / "full" / "inside"));
  ASSERT_EQ(log.lines().size(), 1u) << log.dump();
  EXPECT_NE(log.lines()[0].message.find("get error: " + std::to_string(ENOTEMPTY) + " "), std::string::npos);
}

TEST(RemoveFile, LinkIsRemovedNotItsTarget) {
  TempDir dir;
  const fs::path target = dir.write("keep", "x");
  fs::create_symlink(target, dir / "link");
  tu::remove_file((dir / "link").string());
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(target));
}

class HiddenFlags : public ::testing::Test {
 protected:
  // The flags reader outlives a single test, and the lambda installed below refers to that test's
  // locals. Resetting it here also covers a test that ends early.
  void TearDown() override { tu::set_file_flags_reader(nullptr); }
};

TEST_F(HiddenFlags, LeadingDotAndFlagRule) {
  TempDir dir;
  const fs::path dot = dir.write(".hidden", "");
  const fs::path plain = dir.write("plain", "");
  const fs::path flagged = dir.write("flagged", "");
  // The name starts with a dot, yet the link is expected not to be hidden: an entry whose status
  // cannot be read fails the rule before its name counts.
  fs::create_symlink(dir / "missing", dir / ".dangling");
  fs::create_directories(dir / ".folder");

  EXPECT_TRUE(tu::is_hidden_file(dot));
  EXPECT_TRUE(tu::is_hidden_file(dir / ".folder"));
  EXPECT_FALSE(tu::is_hidden_file(plain));
  EXPECT_FALSE(tu::is_hidden_file(flagged));  // this platform keeps no flags by default
  EXPECT_FALSE(tu::is_hidden_file(dir / ".dangling"));  // stat fails: not hidden
  EXPECT_FALSE(tu::is_hidden_file(dir / ".missing"));
  EXPECT_FALSE(tu::is_hidden_file(fs::path(dir.path().string() + "/")));  // empty file name

  // The plain file gets a non-zero value and must still be visible, so the rule looks for
  // kHiddenFlag and not for just any flag.
  tu::set_file_flags_reader([&](const fs::path& p) { return p == flagged ? tu::kHiddenFlag : 0x1u; });
  EXPECT_TRUE(tu::is_hidden_file(flagged));
  EXPECT_FALSE(tu::is_hidden_file(plain));
  tu::set_file_flags_reader(nullptr);
  EXPECT_FALSE(tu::is_hidden_file(flagged));
}

// Spaces go from both ends first, then a single trailing dot, and nothing is trimmed after that.
// So "a. " becomes "a." and then "a", while "a ." loses its dot and keeps the space before it.
// Tabs are left alone.
TEST(TrimSpace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"  name  ", "name"}, {"name.", "name"},  {"name..", "name."}, {"a .", "a "},   {"a. ", "a"},
      {"   ", ""},          {"", ""},           {"\tname\t", "\tname\t"}, {".", ""}, {" . ", ""},
      {"...", ".."},        {"x", "x"},
  };
  for (const auto& [input, expected] : cases) {
    // trim_space edits its argument in place, so it gets a copy and the failure message can still
    // show the input.
    std::string text = input;
    tu::trim_space(text);
    EXPECT_EQ(text, expected) << "input '" << input << "'";
  }
}

TEST(ToString, ValueAndMessageOfTheCondition) {
  EXPECT_EQ(tu::to_string(std::error_code()), "0 Success");
  EXPECT_EQ(tu::to_string(std::error_code(ENOENT, std::system_category())), "2 No such file or directory");
  EXPECT_EQ(tu::to_string(std::make_error_code(std::errc::permission_denied)), "13 Permission denied");
}

// Pending, running and preparing share key 1 and so tie, stopped has 2, and the two values outside
// the enum get INT_MAX, above both.
TEST(TaskStatusIndex, Table) {
  EXPECT_EQ(tu::get_task_status_index(tidewell::stopped), 2);
  EXPECT_EQ(tu::get_task_status_index(tidewell::pending), 1);
  EXPECT_EQ(tu::get_task_status_index(tidewell::running), 1);
  EXPECT_EQ(tu::get_task_status_index(tidewell::preparing), 1);
  EXPECT_EQ(tu::get_task_status_index(static_cast<tidewell::TaskStatus>(7)), INT_MAX);
  EXPECT_EQ(tu::get_task_status_index(static_cast<tidewell::TaskStatus>(-1)), INT_MAX);
}

// Exactly two leading slashes survive when a name follows them, as in "//host/share". Three or
// more shrink to one, and so does "//" on its own.
TEST(PathHelpers, CollapseSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"a//b", "a/b"},   {"/x///y//", "/x/y/"}, {"//host/share", "//host/share"}, {"///a", "/a"},
      {"////", "/"},     {"a/b", "a/b"},        {"", ""},                         {"//", "/"},
  };
  // The comparison uses strings because fs::path compares element by element and would call "a//b"
  // and "a/b" equal.
  for (const auto& [input, expected] : cases) EXPECT_EQ(tu::collapse_separators(input).string(), expected) << input;
}

TEST(PathHelpers, SafePathComponent) {
  for (const std::string ok : {"a", "a b", ".hidden", "..a", "a..", "x.", " "}) EXPECT_TRUE(tu::is_safe_path_component(ok)) << ok;
  // The explicit length 3 keeps the NUL inside the string. Without it the literal would end at the
  // NUL and become "a", a valid name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    EXPECT_FALSE(tu::is_safe_path_component(bad)) << bad;
  }
}

}  // namespace

namespace {

TEST(OpenTempPath, NewFilesAreCreatedExclusivelyAndLinksAreNotFollowed) {
  TempDir dir;
  tidewell::UuidGenerator uuids;
  std::string chosen;
  // No given path: a new UUID name in the folder.
  auto stream = tu::open_temp_path(3, dir.path().string(), "", pplx::cancellation_token::none(), chosen, uuids, true);
  ASSERT_TRUE(stream);
  EXPECT_EQ(fs::path(chosen).parent_path(), dir.path());
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(fs::path(chosen).filename().string().size(), 36u);
  EXPECT_TRUE(fs::is_regular_file(chosen));
  stream.reset();

  // A link planted at the given path is never opened through: a fresh name is used instead.
  const fs::path victim = dir.write("victim", "keep me");
  fs::create_symlink(victim, dir / "planted");
  // Both modes are tried because they would do different harm through the link. Starting afresh
  // would empty victim, which the read detects; opening for append changes no bytes yet, so there
  // the check on chosen tells.
  for (const bool afresh : {false, true}) {
    auto s = tu::open_temp_path(3, dir.path().string(), (dir / "planted").string(), pplx::cancellation_token::none(),
                                chosen, uuids, afresh);
    ASSERT_TRUE(s);
    EXPECT_NE(chosen, (dir / "planted").string());
    EXPECT_EQ(TempDir::read(victim), "keep me");
  }

  // Resuming a regular file appends; starting afresh empties it.
  const fs::path partial = dir.write("partial", "abc");
  auto resumed = tu::open_temp_path(3, dir.path().string(), partial.string(), pplx::cancellation_token::none(), chosen,
                                    uuids, false);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(chosen, partial.string());
  EXPECT_EQ(fs::file_size(partial), 3u);
  // Closes the first stream, so the file is not open twice when it is emptied.
  resumed.reset();
  auto fresh = tu::open_temp_path(3, dir.path().string(), partial.string(), pplx::cancellation_token::none(), chosen,
                                  uuids, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(chosen, partial.string());
  // The size is read while the stream is still open and unwritten, so the emptying has to happen
  // at opening.
  EXPECT_EQ(fs::file_size(partial), 0u);
}

}  // namespace
