// Local paths for a service listing: placement by path ids, trimming, first-wins rules, and
// hostile names or chains that must never place anything outside the local root.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "transfer_manager/task/transferee_utility.h"

namespace fs = std::filesystem;
namespace tu = tidewell::transferee_utility;
using json = nlohmann::json;
using tidewell::test::LogCapture;

namespace {

// The expected paths below are built from this with the / operator, and stays_under_root measures
// every path against it, so it must itself be absolute and in normal form.
const fs::path kRoot = "/data/local/root";
// Id 1 stands for the root in every chain: path_ids of {1} means directly below it, {1, 2} means
// inside folder 2.
const json kRootRecord = {{"id", 1}, {"name", "root"}, {"path_ids", json::array()}};

// The "extra" field is there so that a test can see the whole record reach the tree, not only the
// fields that placement needs.
json folder(int64_t id, const std::string& name, json path_ids) {
  return {{"id", id}, {"name", name}, {"path_ids", std::move(path_ids)}, {"extra", "kept"}};
}
// A file names its one parent folder, where a folder record carries the whole chain of ancestor
// ids.
json file(int64_t id, const std::string& name, int64_t folder_id) {
  return {{"id", id}, {"name", name}, {"folder_id", folder_id}};
}

TEST(ServerTree, TrimmedNameDirectlyBelowTheRoot) {
  const auto tree = tu::build_server_tree(kRoot, kRootRecord, {folder(2, " x. ", {1})}, {});
  // The root record is an entry too, hence two for a single folder.
  ASSERT_EQ(tree.folders.size(), 2u);
  EXPECT_EQ(tree.folders.at(kRoot), kRootRecord);
  // " x. " loses its outer spaces and then the trailing dot, which leaves "x" as the key.
  EXPECT_EQ(tree.folders.at(kRoot / "x")["extra"], "kept");
}

TEST(ServerTree, AncestorAboveTheRootIsLoggedOnce) {
  LogCapture log;
  // Id 99 comes before the root id 1 in the chain, so it costs an error line but not the folder. A
  // missing id after the root does leave the folder out, as in the missing_parent_after_root case.
  // The child is also listed ahead of its parent p.
  const auto tree = tu::build_server_tree(kRoot, kRootRecord, {folder(3, "child", {99, 1, 2}), folder(2, "p", {1})}, {});
  EXPECT_TRUE(tree.folders.count(kRoot / "p/child"));
  EXPECT_EQ(log.count("one of resource[id:3]'s parent [id:99] not in map"), 1u) << log.dump();
  EXPECT_TRUE(log.contains("not in map", "ERROR"));
}

TEST(ServerTree, FilesArePlacedByFolderAndKeepTheirNames) {
  LogCapture log;
  const auto tree = tu::build_server_tree(
      kRoot, kRootRecord, {folder(2, "a", {1})},
      {file(10, "in root.", 1), file(11, "doc.txt", 2), file(12, "lost.txt", 77), file(13, "dup", 2), file(14, "dup", 2)});
  // Five records give three paths: 12 has no known folder, and 13 and 14 share one path.
  EXPECT_EQ(tree.files.size(), 3u);
  // File names are not trimmed as folder names are, so the trailing dot must survive.
  EXPECT_TRUE(tree.files.count(kRoot / "in root."));
  EXPECT_EQ(tree.file_paths.at(11), kRoot / "a/doc.txt");
  EXPECT_FALSE(tree.file_paths.count(12));
  EXPECT_EQ(log.count("one of resource[id:12]'s parent [id:77] not in map"), 1u);
  // Same folder and name: the first record stays, both ids map to the one path.
  EXPECT_EQ(tree.files.at(kRoot / "a/dup")["id"], 13);
  EXPECT_EQ(tree.file_paths.at(13), kRoot / "a/dup");
  EXPECT_EQ(tree.file_paths.at(14), kRoot / "a/dup");
}

TEST(ServerTree, OrderOfFolderRecordsDoesNotMatterAndEqualNamesShareAPath) {
  // Folders come deepest first, so a parent may be unseen when its child is read. "a " trims to
  // "a", which puts ids 2 and 5 on the same path.
  const auto tree = tu::build_server_tree(
      kRoot, kRootRecord,
      {folder(4, "c", {1, 2, 3}), folder(3, "b", {1, 2}), folder(2, "a", {1}), folder(5, "a ", {1})},
      {file(20, "f1", 2), file(21, "f2", 5)});
  EXPECT_TRUE(tree.folders.count(kRoot / "a/b/c"));
  EXPECT_EQ(tree.folders.at(kRoot / "a")["id"], 2);  // first record kept
  EXPECT_EQ(tree.file_paths.at(20), kRoot / "a/f1");
  // Folder 5 lost its place in the folders map to folder 2, yet its id must still resolve, or its
  // files would be dropped.
  EXPECT_EQ(tree.file_paths.at(21), kRoot / "a/f2");
}

TEST(ServerTree, PathIdElements) {
  // A floating-point id is cut to an integer.
  auto tree = tu::build_server_tree(kRoot, kRootRecord, {folder(2, "a", {1.0}), folder(3, "b", json::array({1, 2.7}))}, {});
  // 2.7 becomes 2, the id of a. Rounding would give 3, which is b's own id.
  EXPECT_TRUE(tree.folders.count(kRoot / "a/b"));
  // Anything else is the JSON library's type error 302.
  try {
    // A wrong element inside the array throws out of the whole build, while a path_ids that is not
    // an array only drops its own record (see no_path_ids).
    tu::build_server_tree(kRoot, kRootRecord, {folder(2, "a", json::array({1, "2"}))}, {});
    FAIL() << "expected a type error";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
  }
}

TEST(ServerTree, IdMapKeepsTheFirstRecord) {
  const auto map = tu::map_folder_id_to_info({folder(2, "first", {1}), folder(2, "second", {1}), folder(3, "x", {1})});
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(2)["name"], "first");
}

// Purely lexical, with no disk access. A path outside the root shows up as a relative path with
// ".." in it: /data/local/other gives ../other. An empty result means no relative form exists, as
// for a path that is not absolute.
bool stays_under_root(const fs::path& p) {
  if (p == kRoot) return true;
  const fs::path rel = p.lexically_relative(kRoot);
  if (rel.empty() || rel.is_absolute()) return false;
  for (const auto& part : rel) {
    const std::string s = part.string();
    // An empty part comes from a trailing slash. A NUL is refused because system calls end the
    // name there, so the file opened would differ from the path checked.
    if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos) return false;
  }
  return p.lexically_normal() == p;
}

// Ids must be unique within a case's folders and within its files, since the test subtracts set
// sizes from record counts to find how many were left out.
struct HostileCase {
  // Also becomes the test name suffix, so it may hold only letters, digits and underscores and
  // must be unique in the table.
  const char* label;
  std::vector<json> folders;
  std::vector<json> files;
  std::set<int64_t> placed_folders;  // ids expected in the tree (the root aside)
  std::set<int64_t> placed_files;
};
// Has to stay in the namespace of HostileCase for GoogleTest to find it; otherwise a failure would
// print the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.label; }

class HostileServerTree : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileServerTree, EveryPathStaysUnderTheRootOrIsLeftOut) {
  const HostileCase& c = GetParam();
  LogCapture log;
  const auto tree = tu::build_server_tree(kRoot, kRootRecord, c.folders, c.files);
  std::set<int64_t> folders, files;
  for (const auto& [path, record] : tree.folders) {
    EXPECT_TRUE(stays_under_root(path)) << path;
    // The root is skipped because placed_folders does not list it.
    if (path != kRoot) folders.insert(record["id"].get<int64_t>());
  }
  for (const auto& [path, record] : tree.files) {
    EXPECT_TRUE(stays_under_root(path)) << path;
    EXPECT_NE(path, kRoot);
    files.insert(record["id"].get<int64_t>());
  }
  for (const auto& [id, path] : tree.file_paths) {
    EXPECT_TRUE(stays_under_root(path) && path != kRoot) << path;
    EXPECT_TRUE(c.placed_files.count(id)) << id;
  }
  // Whole sets are compared, so a record wrongly dropped fails as surely as one wrongly placed.
  EXPECT_EQ(folders, c.placed_folders);
  EXPECT_EQ(files, c.placed_files);
  // Every record left out has its error line.
  const std::size_t left_out = (c.folders.size() - c.placed_folders.size()) + (c.files.size() - c.placed_files.size());
  // A lower bound, as one record may log more than once. In child_of_unusable_parent, three
  // folders with one placed and one file placed need at least two error lines.
  std::size_t error_lines = 0;
  for (const auto& line : log.lines()) error_lines += line.level == "ERROR";
  EXPECT_GE(error_lines, left_out) << log.dump();
}

// "/abs" matters because joining an absolute path with / discards the left side, so the root would
// vanish. The NUL names pass an explicit length of 3, or the string would end at the NUL. "ok.."
// is placed because only a whole name of ".." climbs. 1e300 fits no 64-bit integer, so that folder
// is left out while its sibling stays.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileServerTree,
    ::testing::Values(
        HostileCase{"dot_dot_folder", {folder(2, "..", {1}), folder(3, "x", {1, 2})}, {file(10, "f", 2)}, {}, {}},
        HostileCase{"dots_trimmed_to_dot_dot", {folder(2, "...", {1}), folder(3, " .. ", {1})}, {}, {}, {}},
        HostileCase{"dot_folder", {folder(2, ".", {1})}, {file(10, "f", 2)}, {}, {}},
        HostileCase{"empty_and_spaces", {folder(2, "", {1}), folder(3, "   ", {1})}, {}, {}, {}},
        HostileCase{"slash_in_name", {folder(2, "a/../../etc", {1}), folder(3, "/abs", {1})}, {}, {}, {}},
        HostileCase{"nul_in_name", {folder(2, std::string("a\0b", 3), {1})}, {file(10, std::string("f\0g", 3), 1)}, {}, {}},
        HostileCase{"chain_without_root", {folder(2, "a", {5}), folder(3, "b", json::array())}, {file(10, "f", 2)}, {}, {}},
        HostileCase{"missing_parent_after_root", {folder(2, "a", {1, 77})}, {file(10, "f", 2)}, {}, {}},
        HostileCase{"child_of_unusable_parent", {folder(2, "..", {1}), folder(3, "ok", {1, 2}), folder(4, "fine", {1})},
                    {file(10, "f", 4)}, {4}, {10}},
        HostileCase{"no_path_ids", {json{{"id", 2}, {"name", "a"}}, json{{"id", 3}, {"name", "b"}, {"path_ids", "1"}}}, {}, {}, {}},
        HostileCase{"record_not_object", {json::array({1, 2}), folder(3, "b", {1})}, {}, {3}, {}},
        HostileCase{"hostile_file_names", {folder(2, "a", {1})},
                    {file(10, "..", 2), file(11, "../x", 2), file(12, "/etc/passwd", 1), file(13, "", 1), file(14, ".", 1),
                     file(15, "ok..", 2)},
                    {2}, {15}},
        HostileCase{"huge_float_id", {folder(2, "a", json::array({1, 1e300})), folder(3, "b", json::array({1.0}))}, {}, {3}, {}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.label); });

}  // namespace
