// Moving a finished download into place: clash-free names, no file ever replaced, names that
// never leave the target folder, cancellation and bounded waits.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "error/error.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transfer_manager/task/transferee_utility.h"

namespace fs = std::filesystem;
namespace tu = tidewell::transferee_utility;
using tidewell::test::LogCapture;
using tidewell::test::TempDir;

namespace {

// target_exists_lines is the number of names found taken before a free one, so it equals the
// number in brackets of the expected name: with a.txt and a(1).txt present there are two lines and
// the result is a(2).txt.
struct ClashCase {
  const char* label;
  std::vector<std::string> existing_files;    // relative to the target folder
  std::vector<std::string> existing_folders;  // relative to the target folder
  std::string wanted;
  std::string expected;
  std::size_t target_exists_lines;
};
void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.label; }

class RenameClash : public ::testing::TestWithParam<ClashCase> {};

TEST_P(RenameClash, PicksTheFirstFreeNameAndReplacesNothing) {
  const ClashCase& c = GetParam();
  TempDir dir;
  const fs::path target = dir / "target";
  fs::create_directories(target);
  for (const auto& f : c.existing_folders) fs::create_directories(target / f);
  // The content names the file, so a file that was replaced or swapped with another is noticed
  // afterwards.
  for (const auto& f : c.existing_files) dir.write("target/" + f, "old " + f);
  const fs::path temp = dir.write("tmp/5f0c7d7e-temp", "new content");

  LogCapture log;
  const std::string used = tu::rename_temp_file_to_target_new(7, temp.string(), target.string(), c.wanted,
                                                              pplx::cancellation_token::none());
  EXPECT_EQ(used, c.expected);
  EXPECT_EQ(log.count("target exists."), c.target_exists_lines) << log.dump();
  // A free name at the first try logs nothing at all.
  if (c.target_exists_lines == 0) {
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The 7 is the task id passed above.
  for (const auto& line : log.lines()) EXPECT_EQ(line.message.rfind("task[7] ", 0), 0u) << line.message;

  // The file landed directly in the target folder under the returned name.
  EXPECT_EQ(TempDir::read(target / used), "new content");
  // The returned value must be a bare file name. A value with folders in it would differ from its
  // own last component.
  EXPECT_EQ(fs::path(used).filename().string(), used);
  EXPECT_FALSE(fs::exists(temp));
  // Whatever was there before is untouched.
  for (const auto& f : c.existing_files) EXPECT_EQ(TempDir::read(target / f), "old " + f) << f;
  for (const auto& f : c.existing_folders) EXPECT_TRUE(fs::is_directory(target / f)) << f;
  // Nothing appeared outside the target folder.
  std::size_t outside = 0;
  // This scan catches a name that climbs one level. A file that went higher up would already be
  // missing from the read in the target folder above.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() != target && entry.path() != dir / "tmp") ++outside;
  }
  EXPECT_EQ(outside, 0u);
}

// The number goes before the last extension, so r.tar.gz becomes r.tar(1).gz, and a leading dot
// alone starts no extension, so .profile becomes .profile(1). Folders in the wanted name are
// dropped. What remains of "..", "." and "" denotes a folder that already exists, so these count
// as taken and get a number, and "sub/" is treated like the empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, RenameClash,
    ::testing::Values(
        ClashCase{"free_name", {}, {}, "a.txt", "a.txt", 0},
        ClashCase{"two_taken", {"a.txt", "a(1).txt"}, {}, "a.txt", "a(2).txt", 2},
        ClashCase{"gap_is_used", {"a.txt", "a(2).txt"}, {}, "a.txt", "a(1).txt", 1},
        ClashCase{"folder_counts_as_taken", {}, {"a.txt"}, "a.txt", "a(1).txt", 1},
        ClashCase{"no_extension", {"notes"}, {}, "notes", "notes(1)", 1},
        ClashCase{"leading_dot_only", {".profile"}, {}, ".profile", ".profile(1)", 1},
        ClashCase{"last_extension_only", {"r.tar.gz"}, {}, "r.tar.gz", "r.tar(1).gz", 1},
        ClashCase{"last_component_only", {}, {}, "x/../y.txt", "y.txt", 0},
        ClashCase{"climbing_name", {}, {}, "../../escape.txt", "escape.txt", 0},
        ClashCase{"absolute_name", {}, {}, "/etc/passwd", "passwd", 0},
        ClashCase{"dot_dot_is_taken", {}, {}, "..", "..(1)", 1},
        ClashCase{"dot_is_taken", {}, {}, ".", ".(1)", 1},
        ClashCase{"empty_is_taken", {}, {}, "", "(1)", 1},
        ClashCase{"trailing_slash", {}, {}, "sub/", "(1)", 1}),
    [](const ::testing::TestParamInfo<ClashCase>& info) { return std::string(info.param.label); });

// A check that follows links would see no file at a.txt and call the name free. The link itself
// has to count as taken, and nothing may be written through it to elsewhere.txt.
TEST(Rename, DanglingLinkAtTheTargetIsNeverReplaced) {
  TempDir dir;
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "elsewhere.txt", dir / "target" / "a.txt");
  const fs::path temp = dir.write("tmp", "new");
  const std::string used = tu::rename_temp_file_to_target_new(1, temp.string(), (dir / "target").string(), "a.txt",
                                                              pplx::cancellation_token::none());
  EXPECT_EQ(used, "a(1).txt");
  EXPECT_TRUE(fs::is_symlink(dir / "target" / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
  EXPECT_EQ(TempDir::read(dir / "target" / "a(1).txt"), "new");
}

// The file found under the wanted name is the temporary file itself. Treating that as a clash
// would rename a finished download to a(1).txt for no reason.
TEST(Rename, TemporaryPathEqualToTargetIsKept) {
  TempDir dir;
  const fs::path temp = dir.write("a.txt", "content");
  EXPECT_EQ(tu::rename_temp_file_to_target_new(1, temp.string(), dir.path().string(), "a.txt",
                                               pplx::cancellation_token::none()),
            "a.txt");
  EXPECT_EQ(TempDir::read(temp), "content");
  EXPECT_FALSE(fs::exists(dir / "a(1).txt"));
}

// With the token cancelled beforehand nothing is moved, so the caller still finds its data at the
// temporary path.
TEST(Rename, CancelledTokenThrowsAndLeavesTheTemporaryFile) {
  TempDir dir;
  const fs::path temp = dir.write("tmp", "content");
  pplx::cancellation_token_source source;
  source.cancel();
  EXPECT_THROW(tu::rename_temp_file_to_target_new(1, temp.string(), dir.path().string(), "a.txt", source.get_token()),
               pplx::task_canceled);
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// The missing source gives error 2, ENOENT, whichever name is tried, so trying further names must
// end. The test sets an upper bound of ten logged failures and not an exact count.
TEST(Rename, MissingTemporaryFileFailsAfterAFewNames) {
  TempDir dir;
  LogCapture log;
  try {
    tu::rename_temp_file_to_target_new(1, (dir / "gone").string(), dir.path().string(), "a.txt",
                                       pplx::cancellation_token::none());
    FAIL() << "expected a failure";
  } catch (const tidewell::FilesystemError& e) {
    EXPECT_STREQ(e.what(), R"({"error_code":2,"type":"filesystem_error"})");
  }
  EXPECT_LE(log.count("error: 2 "), 10u);
  // No file may be left behind under a name that was tried.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Rename, NameWithANulCharacterIsRefused) {
  TempDir dir;
  const fs::path temp = dir.write("tmp", "content");
  // The length 7 keeps the NUL in the name. System calls would stop at it and see "a", hence the
  // check below that no such file appears. The last component is a harmless x, so the refusal has
  // to consider the whole name and not just what follows the last slash.
  EXPECT_THROW(tu::rename_temp_file_to_target_new(1, temp.string(), dir.path().string(), std::string("a\0/../x", 7),
                                                  pplx::cancellation_token::none()),
               tidewell::FilesystemError);
  EXPECT_EQ(TempDir::read(temp), "content");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Rename, UnreadableTargetStatusThrowsTheFileSystemError) {
  TempDir dir;
  const fs::path temp = dir.write("tmp", "content");
  // A name far longer than any file system allows cannot be examined.
  const std::string long_name(5000, 'n');
  // The overlong part is the target folder. This failure arrives as the standard library's
  // fs::filesystem_error and not as tidewell::FilesystemError, so callers have to expect both
  // types.
  EXPECT_THROW(tu::rename_temp_file_to_target_new(1, temp.string(), (dir / long_name).string(), "a.txt",
                                                  pplx::cancellation_token::none()),
               fs::filesystem_error);
  EXPECT_TRUE(fs::exists(temp));
}

TEST(Rename, ConcurrentRenamesToOneNameEndAsSeparateFiles) {
  // Whether two renames collide depends on timing, so eight threads compete in each of twenty
  // rounds.
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    fs::create_directories(dir / "target");
    std::vector<fs::path> temps;
    // Each file holds its own index, which lets the check after the joins prove that no thread's
    // content was overwritten by another's.
    for (int i = 0; i < kThreads; ++i) temps.push_back(dir.write("tmp/" + std::to_string(i), std::to_string(i)));
    // The vector has its full size before the threads start, so each one writes its own element
    // and no lock is needed.
    std::vector<std::string> used(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread reports in and then spins until all eight have done so, which makes the
        // renames start close together.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        used[i] = tu::rename_temp_file_to_target_new(i, temps[i].string(), (dir / "target").string(), "same.bin",
                                                     pplx::cancellation_token::none());
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names(used.begin(), used.end());
    // Eight distinct names mean that no two threads were told they own the same file.
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(TempDir::read(dir / "target" / used[i]), std::to_string(i));
    std::size_t files = 0;
    // Counting the files as well shows that losing a race leaves no extra file behind.
    for (const auto& entry : fs::directory_iterator(dir / "target")) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, static_cast<std::size_t>(kThreads));
  }
}

TEST(Rename, WatermarkRuleReplacesAnUnexemptExtension) {
  TempDir dir;
  const fs::path a = dir.write("t1", "1");
  const fs::path b = dir.write("t2", "2");
  const fs::path c = dir.write("t3", "3");
  EXPECT_EQ(tu::rename_temp_file_to_target(1, a.string(), dir.path().string(), "doc.docx",
                                           pplx::cancellation_token::none(), true),
            "doc.pdf");
  EXPECT_EQ(tu::rename_temp_file_to_target(1, b.string(), dir.path().string(), "doc.docx",
                                           pplx::cancellation_token::none(), true),
            "doc(1).pdf");
  // This form takes no cancellation token. The name keeps its extension, including the upper case.
  EXPECT_EQ(tu::rename_temp_file_to_target_ex(1, c.string(), dir.path().string(), "pic.PNG", false), "pic.PNG");
}

// Permission waits need an unprivileged process: the check runs in a child that drops to "nobody".
class PermissionWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // The child gives up root and no longer owns the folder, so others need the right to read and
    // enter it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }
  static void drop_privileges() {
    // The group has to change first, because a process that has given up root with setuid may no
    // longer change its group. Exit code 3 keeps a failure here apart from the 0 and 1 of the
    // checks.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
  }
  TempDir dir;
};

TEST_F(PermissionWaits, RemoveFileRetriesALockedFileABoundedNumberOfTimes) {
  const fs::path locked = dir.write("ro/file", "x");
  // Deleting a file needs write permission on its folder, not on the file. Without it the removal
  // fails with error 13, EACCES.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  // The block runs in a child process, so the parent keeps its rights for later tests. At least
  // two tries prove a retry, at most fifty prove a limit, and the file must still exist. _exit
  // leaves the child without running destructors, so it does not clean up objects it shares with
  // the parent.
  EXPECT_EXIT(
      {
        drop_privileges();
        LogCapture log;
        tu::remove_file(locked.string());
        const std::size_t tries = log.count("get error: 13 ");
        _exit(tries >= 2 && tries <= 50 && fs::exists(locked) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PermissionWaits, RenameWaitsOnTheSameNameThenGivesUp) {
  fs::create_directories(dir / "target");
  // The target folder can be read but not written, so moving a file into it is refused.
  fs::permissions(dir / "target", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  fs::create_directories(dir / "tmp");
  // Moving a file also needs write permission on the folder it leaves. Granting it here makes the
  // target folder the sole obstacle.
  fs::permissions(dir / "tmp", fs::perms::all);
  const fs::path temp = dir.write("tmp/t", "x");
  fs::permissions(temp, fs::perms::all);
  EXPECT_EXIT(
      {
        drop_privileges();
        LogCapture log;
        std::string what;
        try {
          tu::rename_temp_file_to_target_new(1, temp.string(), (dir / "target").string(), "a.txt",
                                             pplx::cancellation_token::none());
        } catch (const tidewell::FilesystemError& e) {
          // If nothing is thrown, what stays empty, the comparison below fails and the child exits
          // with 1.
          what = e.what();
        }
        // Every wait retried a.txt itself: the counter never moved on.
        const bool same_name = log.count("a(1).txt") == 0 && log.count("/a.txt. error: 13 ") >= 2;
        _exit(same_name && what == R"({"error_code":13,"type":"filesystem_error"})" && fs::exists(temp) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
