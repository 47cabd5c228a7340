// The breadth-first local walk and the folders-by-depth walk.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "support/bound_socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transfer_manager/task/transferee_utility.h"

namespace fs = std::filesystem;
namespace tu = tidewell::transferee_utility;
using tidewell::test::BoundSocket;
using tidewell::test::LogCapture;
using tidewell::test::TempDir;

namespace {

// root/
//   a.txt  .dot.txt  flagged.txt  link.txt -> a.txt  dangling -> missing
//   sub/  b.txt  deep/ c.txt
//   .hidden/  h.txt  inner/
class LocalTreeFixture : public ::testing::Test {
 protected:
  // Every path is built below root. flagged.txt has an ordinary name and is hidden only through
  // the reader installed at the end, which separates the flag rule from the leading-dot rule.
  void SetUp() override {
    root = dir / "root";
    dir.write("root/a.txt", "a");
    dir.write("root/.dot.txt", "d");
    flagged = dir.write("root/flagged.txt", "f");
    dir.write("root/sub/b.txt", "b");
    dir.write("root/sub/deep/c.txt", "c");
    dir.write("root/.hidden/h.txt", "h");
    fs::create_directories(root / ".hidden" / "inner");
    fs::create_symlink(root / "a.txt", root / "link.txt");
    fs::create_symlink(root / "missing", root / "dangling");
    tu::set_file_flags_reader([this](const fs::path& p) { return p == flagged ? tu::kHiddenFlag : 0u; });
  }
  // The installed lambda holds this, so it must be gone before the fixture is destroyed.
  void TearDown() override { tu::set_file_flags_reader(nullptr); }

  TempDir dir;
  fs::path root;
  fs::path flagged;
};

TEST_F(LocalTreeFixture, SkipHiddenLeavesOutHiddenEntriesAndEverythingBelow) {
  LogCapture log;
  const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), true);
  // link.txt counts as a file because the status of a link is that of its target. h.txt is missing
  // although its own name is plain: its parent .hidden is skipped, so nothing below it is reached.
  EXPECT_EQ(tree.files, (std::set<fs::path>{root / "a.txt", root / "link.txt", root / "sub/b.txt",
                                            root / "sub/deep/c.txt"}));
  EXPECT_EQ(tree.folders, (std::set<fs::path>{root / "sub", root / "sub/deep"}));
  EXPECT_TRUE(log.contains("path = " + (root / ".hidden").string() + " is hidden file/folder", "WARNING"));
  EXPECT_TRUE(log.contains("path = " + flagged.string() + " is hidden file/folder", "WARNING"));
  // The link's target does not exist, so reading its status gives error 2, ENOENT. The entry is
  // logged and lands in neither set.
  EXPECT_TRUE(log.contains("path = " + (root / "dangling").string() + " is not a file/folder,msg = 2 ", "WARNING"))
      << log.dump();
}

// With the flag off, the dot names and flagged.txt all come back, including the empty folder
// .hidden/inner. The dangling link stays out, since that depends on its status and not on the
// hidden rule. The root itself is not among the folders.
TEST_F(LocalTreeFixture, WithoutSkipEverythingIsInTheTree) {
  const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), false);
  EXPECT_EQ(tree.files, (std::set<fs::path>{root / "a.txt", root / ".dot.txt", root / "flagged.txt",
                                            root / "link.txt", root / "sub/b.txt", root / "sub/deep/c.txt",
                                            root / ".hidden/h.txt"}));
  EXPECT_EQ(tree.folders, (std::set<fs::path>{root / "sub", root / "sub/deep", root / ".hidden",
                                              root / ".hidden/inner"}));
}

TEST_F(LocalTreeFixture, LinkBackToTheRootIsListedButNotWalked) {
  // This link leads to a folder above itself, so entering it would repeat the tree as
  // sub/up/sub/up and so on.
  fs::create_directory_symlink(root, root / "sub" / "up");
  // This link leads to a folder that is not one of its own parents. c.txt is therefore expected
  // under both again and sub/deep; a walk that skipped every folder it had seen before would lose
  // one of the two paths.
  fs::create_directory_symlink(root / "sub" / "deep", root / "again");  // no cycle: walked
  const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), true);
  EXPECT_TRUE(tree.folders.count(root / "sub/up"));
  EXPECT_FALSE(tree.files.count(root / "sub/up/a.txt"));
  EXPECT_TRUE(tree.files.count(root / "again/c.txt"));
  EXPECT_TRUE(tree.files.count(root / "sub/deep/c.txt"));
}

TEST_F(LocalTreeFixture, CancelledTokenThrows) {
  pplx::cancellation_token_source source;
  source.cancel();
  // Cancellation ends the walk with an exception, so a caller cannot mistake a partly filled tree
  // for a full one.
  EXPECT_THROW(tu::build_local_tree_ex(root, source.get_token(), true), pplx::task_canceled);
}

// Neither a missing root nor a root that is a regular file throws. The file is not listed as its
// own content either.
TEST(LocalTree, RootThatIsNoFolderGivesAnEmptyTree) {
  TempDir dir;
  const fs::path file = dir.write("file", "x");
  for (const fs::path& root : {dir / "missing", file}) {
    const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), true);
    EXPECT_TRUE(tree.files.empty()) << root;
    EXPECT_TRUE(tree.folders.empty()) << root;
  }
}

TEST(LocalTree, UncalledRecursiveWalkCountsEntries) {
  TempDir dir;
  dir.write("r/a", "a");
  dir.write("r/s/b", "b");
  LogCapture log;
  const auto tree = tu::build_local_tree(dir / "r", pplx::cancellation_token::none());
  EXPECT_EQ(tree.files.size(), 2u);
  EXPECT_EQ(tree.folders, (std::set<fs::path>{dir / "r/s"}));
  // The entries are a, s and s/b: one folder and two files, total 3. The root is not counted.
  EXPECT_TRUE(log.contains(
      "local path statistics,folder_count = 1,file_count = 2,other_count = 0,total_count = 3,normal_count = 3"));
}

// Gives the order in which directory_iterator yields the folders. That order is unspecified, so
// the Levels test reads it from the file system instead of assuming names are sorted.
std::vector<fs::path> folders_in_listing_order(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (fs::is_directory(entry.path())) out.push_back(entry.path());
  }
  return out;
}

// Depth 0 holds the direct subfolders of the root. Entering a folder creates the level below it
// even when that stays empty, so each table row ends in an empty set: for a/c and b the levels are
// {a, b}, {a/c} and {}.
struct LevelCase {
  const char* label;
  std::vector<std::string> folders;  // created below the root
  bool include_hidden;
  // expected levels as relative paths, each level's entries sorted
  std::map<int, std::set<std::string>> expected;
};
// GoogleTest finds this overload through the argument's type and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.label; }

class Levels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Levels, Table) {
  const LevelCase& c = GetParam();
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  // A plain file beside the folders, which must not show up in any level.
  dir.write("root/file.txt", "x");
  for (const auto& f : c.folders) fs::create_directories(root / f);
  std::map<int, std::vector<fs::path>> levels;
  tu::traverse_folder_by_hierarchy(root, levels, c.include_hidden, 0);
  std::map<int, std::set<std::string>> got;
  for (const auto& [depth, list] : levels) {
    // Indexing creates the set even when the list is empty, so an empty last level is still
    // compared.
    auto& entries = got[depth];
    // Paths are made relative because the temporary folder differs from run to run, and a set
    // removes the unspecified listing order.
    for (const auto& p : list) entries.insert(p.lexically_relative(root).string());
  }
  EXPECT_EQ(got, c.expected);
  // Each level keeps its parents' listing order.
  if (!levels[0].empty()) {
    std::vector<fs::path> expected_order;
    for (const auto& p : folders_in_listing_order(root)) {
      // Only the leading dot is checked here, which is enough because no flags reader is installed
      // in this test. The order check relies on two listings of an unchanged folder agreeing.
      if (c.include_hidden || p.filename().string()[0] != '.') expected_order.push_back(p);
    }
    EXPECT_EQ(levels[0], expected_order);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Levels,
    ::testing::Values(
        LevelCase{"no_subfolders", {}, false, {{0, {}}}},
        LevelCase{"one_subfolder", {"a"}, false, {{0, {"a"}}, {1, {}}}},
        LevelCase{"a_b_and_c", {"a/c", "b"}, false, {{0, {"a", "b"}}, {1, {"a/c"}}, {2, {}}}},
        LevelCase{"hidden_skipped", {".h/x", "a"}, false, {{0, {"a"}}, {1, {}}}},
        LevelCase{"hidden_kept", {".h/x", "a"}, true, {{0, {".h", "a"}}, {1, {".h/x"}}, {2, {}}}}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.label); });

TEST(LevelsEdge, MissingRootOrFileLeavesLevelsAlone) {
  TempDir dir;
  const fs::path file = dir.write("f", "x");
  // The level filled in beforehand shows that the walk neither clears the map nor adds a level 0
  // for a root it cannot enter. An existing root without subfolders does get an empty level 0.
  std::map<int, std::vector<fs::path>> levels{{5, {dir / "kept"}}};
  tu::traverse_folder_by_hierarchy(dir / "missing", levels, false, 0);
  tu::traverse_folder_by_hierarchy(file, levels, false, 0);
  EXPECT_EQ(levels, (std::map<int, std::vector<fs::path>>{{5, {dir / "kept"}}}));
}

TEST(LevelsEdge, LinkBackUpIsListedNotEntered) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  fs::create_directory_symlink(root, root / "a" / "loop");
  std::map<int, std::vector<fs::path>> levels;
  tu::traverse_folder_by_hierarchy(root, levels, false, 0);
  // The absence of level 2 proves that the link was not entered: an ordinary folder at level 1
  // would have created an empty one.
  EXPECT_EQ(levels, (std::map<int, std::vector<fs::path>>{{0, {root / "a"}}, {1, {root / "a/loop"}}}));
}

TEST(LevelsEdge, EntriesThatAreNoFoldersAreSkipped) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a");
  // The two links point at each other, so following either fails with an error. A status call that
  // throws on errors would end the walk here.
  fs::create_symlink(root / "loop2", root / "loop1");  // a link loop: its status cannot be read
  fs::create_symlink(root / "loop1", root / "loop2");
  fs::create_symlink(root / "missing", root / "dangling");
  std::map<int, std::vector<fs::path>> levels;
  EXPECT_NO_THROW(tu::traverse_folder_by_hierarchy(root, levels, true, 0));
  // Level 1 comes from entering the real folder a; the three links add nothing.
  EXPECT_EQ(levels, (std::map<int, std::vector<fs::path>>{{0, {root / "a"}}, {1, {}}}));
}

TEST(LevelsEdge, HiddenSkipIsLogged) {
  TempDir dir;
  fs::create_directories(dir / "root/.h");
  std::map<int, std::vector<fs::path>> levels;
  LogCapture log;
  tu::traverse_folder_by_hierarchy(dir / "root", levels, false, 0);
  EXPECT_TRUE(log.contains("path = " + (dir / "root/.h").string() + " is hidden file/folder", "WARNING"));
}

TEST(LevelsEdge, GroupedByParentFolder) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a/c");
  fs::create_directories(root / "b/d");
  fs::create_directories(root / ".h");
  std::map<int, std::map<std::string, std::vector<fs::path>>> levels;
  // Here true leaves hidden folders out: .h exists, yet two folders are expected at level 0. In
  // traverse_folder_by_hierarchy the same position means the opposite, true keeps them, so the two
  // flags must not be swapped without thought.
  tu::traverse_folder_by_hierarchy_and_folder(root, levels, true, 0);
  // This check has to come before the lookups below. Indexing a map adds a missing key, so
  // levels[2] would look empty even if the walk had never created it.
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].size(), 1u);
  EXPECT_EQ(levels[0][root.string()].size(), 2u);
  EXPECT_EQ(levels[1][(root / "a").string()], std::vector<fs::path>{root / "a/c"});
  EXPECT_EQ(levels[1][(root / "b").string()], std::vector<fs::path>{root / "b/d"});
  EXPECT_TRUE(levels[2].empty());
}

// ---------------------------------------------------------------------------------------------
// What the walk leaves out

TEST(LocalTreeLeftOut, EntriesThatAreNoFileOrFolderAreNamedWithTheReason) {
  TempDir dir;
  const fs::path root = dir / "root";
  dir.write("root/ok.txt", "ok");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  BoundSocket socket(root / "sock");
  // The socket's file exists only after a successful bind, which can fail when the path is too
  // long for a socket address. Without it the expected map below would not hold.
  ASSERT_TRUE(socket.bound());
  fs::create_symlink(root / "missing", root / "dangling");
  // A device node needs the right to make one; without it the case is left out.
  const bool device = ::mknod((root / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // A file skipped by the hidden rule must not appear in left_out, which names what could not be
  // taken and not what the caller asked to skip.
  dir.write("root/.hidden.txt", "skipped on purpose");

  const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), true);
  EXPECT_EQ(tree.files, std::set<fs::path>{root / "ok.txt"});
  // The pipe and the socket have a readable status of the wrong kind. The dangling link has no
  // readable status, so its reason carries the error instead.
  std::map<fs::path, std::string> expected{{root / "pipe", "not a regular file or folder"},
                                           {root / "sock", "not a regular file or folder"},
                                           {root / "dangling", "status can not be read: 2 No such file or directory"}};
  if (device) expected.emplace(root / "null", "not a regular file or folder");
  EXPECT_EQ(tree.left_out, expected);
}

// root/a/sub is a link to a folder outside the root; root/b/c/t.txt. The walk is breadth first,
// so a/sub is queued while a is listed and opened only after b (and b/c when b came first) was
// listed: the flags reader's first call after its call for a/sub comes in between, and there the
// case takes the folder away.
TEST(LocalTreeLeftOut, AFolderThatCannotBeOpenedAtItsTurnIsNamedOneThatIsGoneIsNot) {
  // When only the target is gone, the link is still an entry of the tree and its content is
  // missing, so it is reported. When the link itself is gone, the entry was simply deleted and
  // there is nothing to report.
  struct Case {
    const char* label;
    bool remove_link;  // else the link stays and its target goes
    bool left_out;
  } cases[] = {{"target gone, link stays", false, true}, {"link itself gone", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path root = dir / "root";
    // The target lies outside the root and is empty. Outside, the link is no loop and gets queued;
    // empty, fs::remove can delete it.
    const fs::path target = dir / "target";
    const fs::path sub = root / "a" / "sub";
    fs::create_directories(target);
    fs::create_directories(root / "a");
    dir.write("root/b/c/t.txt", "t");
    fs::create_directory_symlink(target, sub);
    bool seen = false, done = false;
    // The reader serves as a hook into the running walk. The call for a/sub sets seen, the next
    // call for another path does the removal, and done keeps it from happening twice.
    tu::set_file_flags_reader([&](const fs::path& path) {
      if (path == sub) {
        seen = true;
      } else if (seen && !done) {
        done = true;
        fs::remove(c.remove_link ? sub : target);
      }
      return 0u;
    });
    const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), true);
    // The lambda refers to variables of this loop round, so it is taken out before they go out of
    // scope.
    tu::set_file_flags_reader(nullptr);
    // If the removal had not run, the second case would pass without testing anything, since
    // nothing would be left out.
    ASSERT_TRUE(done);
    // The walk goes on with the other folders after one that it cannot open.
    EXPECT_TRUE(tree.files.count(root / "b/c/t.txt"));
    if (c.left_out) {
      ASSERT_EQ(tree.left_out.size(), 1u);
      EXPECT_EQ(tree.left_out.begin()->first, sub);
      EXPECT_EQ(tree.left_out.begin()->second, "can not be listed: 2 No such file or directory");
    } else {
      EXPECT_TRUE(tree.left_out.empty());
    }
  }
}

TEST(LocalTreeLeftOut, AFolderWithoutPermissionIsNamed) {
  // Root may list a folder whatever its mode bits say, so chmod would have no effect there.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which lists a folder of mode 000; the folder that cannot be "
                    "opened at its turn shows the same path";
  }
  TempDir dir;
  const fs::path root = dir / "root";
  dir.write("root/locked/x.txt", "x");
  dir.write("root/ok.txt", "ok");
  // Mode 0 blocks listing the folder, but its status can still be read through the parent. That is
  // why the reason expected below is about listing and not about status.
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0), 0);
  const auto tree = tu::build_local_tree_ex(root, pplx::cancellation_token::none(), false);
  ::chmod((root / "locked").c_str(), 0755);
  EXPECT_EQ(tree.files, std::set<fs::path>{root / "ok.txt"});
  EXPECT_EQ(tree.left_out,
            (std::map<fs::path, std::string>{{root / "locked", "can not be listed: 13 Permission denied"}}));
}

}  // namespace
