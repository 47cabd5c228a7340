#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include "folder_download_fixture.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;

// The whole text a folder stores when something in it could not be delivered. The tests compare it
// as a string, and one also looks for it in the log, so key order and spacing count.
const std::string kPartialFailure = R"({"type":"partial_failure"})";

// Every entry below `root`, as paths relative to it.
std::set<std::string> entries_below(const fs::path& root) {
  // A sorted set makes the comparison independent of the order in which the file system lists
  // entries. An empty root gives an empty set, while a missing root makes the iterator throw and
  // fails the test.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string());
  }
  return out;
}

// A taken name gets the next free number, and a file takes a name just as a folder does. Here
// "Report" is a file and "Report(1)" a folder, so the download lands in "Report(2)" and logs one
// warning for each of the two names it passed over.
TEST_F(FolderDownloadTest, TakenNameIsNumberedOnceAndTheFolderIsRecreatedOnLaterStarts) {
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // task starts.
  std::ofstream(chosen / "Report") << "a file";
  fs::create_directory(chosen / "Report(1)");
  const int64_t server_folder = cloud.add_folder(0, "Report");
  const int64_t id = add_folder_task(server_folder);

  auto task = run(id);
  ASSERT_TRUE(task);
  EXPECT_NE(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->display_name, "Report(2)");
  EXPECT_TRUE(fs::is_directory(chosen / "Report(2)"));
  EXPECT_EQ(log.count("already exists"), 2u) << log.dump();
  EXPECT_TRUE(log.contains("already exists Report in " + chosen.string(), "WARNING"));
  EXPECT_TRUE(log.contains("already exists Report(1) in " + chosen.string(), "WARNING"));
  EXPECT_EQ(std::static_pointer_cast<DownloadFolderTask>(task->sub_task)->local_path, (chosen / "Report(2)").string());

  // A second start reuses the stored folder and takes the service's name again.
  task = run(id);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->display_name, "Report");
  // No "Report(3)" appears although all the earlier names are taken: the second start goes by the
  // stored local path and does no new numbering. The display name and the local folder name
  // therefore differ from here on.
  EXPECT_EQ(entries_below(chosen), (std::set<std::string>{"Report", "Report(1)", "Report(2)"}));

  // Deleted in between: created again at the same place.
  fs::remove(chosen / "Report(2)");
  task = run(id);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(entries_below(chosen), (std::set<std::string>{"Report", "Report(1)", "Report(2)"}));
}

TEST_F(FolderDownloadTest, NameIsTrimmedOfSpacesAndOneTrailingDot) {
  // Traced through, "  Plans. " loses its outer spaces and becomes "Plans.", then loses the one
  // dot and becomes "Plans". The folder has no content, so the run also shows that an empty folder
  // ends in success.
  const int64_t id = add_folder_task(cloud.add_folder(0, "  Plans. "));
  auto task = run(id);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->display_name, "Plans");
  EXPECT_EQ(entries_below(chosen), (std::set<std::string>{"Plans"}));
}

struct ArchiveCase {
  const char* name;
  int64_t archive_id;
  int status;        // HTTP status of the archive answer (0: the fake's own answer)
  const char* body;  // its body
  const char* error; // the folder's stored error ("" success); "client:<t>" for an unknown error
                     // that carries the synchronous client's error of type <t>
};

class ArchiveTest : public FolderDownloadTest, public ::testing::WithParamInterface<ArchiveCase> {};

// The archive check comes before any local work. Archive id 0 skips it, and otherwise exactly one
// request is made, even when the answer is 503. A refusal has to leave neither a local folder nor
// a child record, while an accepted folder has the one child for "a.txt".
TEST_P(ArchiveTest, ExpiredArchiveEndsTheTaskWithTheServiceMessage) {
  const auto& c = GetParam();
  if (c.status != 0) {
    // The handler copies the case, since it runs on a later request. The pointers in the copy
    // refer to string literals and stay valid. With status 0 the fake's own answer is left in
    // place.
    cloud.server().on("GET", "/api/v1/archive/check_status",
                      [c](const httplib::Request&, httplib::Response& res) {
                        res.status = c.status;
                        res.set_content(c.body, "application/json");
                      });
  }
  const int64_t server_folder = cloud.add_folder(0, "Archived", c.archive_id);
  cloud.add_file(server_folder, "a.txt", "alpha");
  const int64_t id = add_folder_task(server_folder);

  auto task = run(id);
  const auto checks = cloud.server().requests("/api/v1/archive/check_status");
  if (c.archive_id == 0) {
    EXPECT_TRUE(checks.empty());
  } else {
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].query, (Pairs{{"archive_id", std::to_string(c.archive_id)}}));
    EXPECT_FALSE(checks[0].has_header("Share-Link-Token"));
  }
  const std::string expected = c.error;
  // rfind with position 0 is a starts-with test. Such an error is nested: the outer JSON has the
  // type "unknown_error", and its message is the prefix followed by the client's own error, again
  // as JSON.
  if (expected.rfind("client:", 0) == 0) {
    // The synchronous client's error, as the text of an unknown error.
    const std::string prefix = "unkonwn error, error_msg:";
    const json error = json::parse(task->error);
    EXPECT_EQ(error["type"], "unknown_error") << task->error;
    const std::string message = error.value("message", "");
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << task->error;
    // Cutting the prefix off leaves the inner JSON. On the other side, substr(7) drops the seven
    // characters of "client:", so "client:network_error" is compared as "network_error".
    EXPECT_EQ(json::parse(message.substr(prefix.size()))["type"], expected.substr(7)) << task->error;
    EXPECT_TRUE(log.contains(fmt::format("task[{}] {}", id, prefix), "ERROR")) << log.dump();
  } else {
    EXPECT_EQ(task->error, c.error);
  }
  // Refused before anything is created locally.
  const bool refused = std::string(c.error) != "";
  EXPECT_EQ(fs::exists(chosen / "Archived"), !refused);
  EXPECT_EQ(children(id).empty(), refused);
}

// The `message` of this answer becomes the `type` of the folder's stored error, which is why the
// expected error in the two expired cases is "archive_expired_at_2024".
const char* const kExpired =
    R"({"status_code":400,"error":"action_exception_archive_expired","message":"archive_expired_at_2024"})";

// The body decides about expiry, not the HTTP status: the same expired body refuses the folder in
// a 200 and in a 400. It needs both status_code 400 and the expired error, so a 200 that lacks
// either lets the download go on. A failing HTTP status without the expired body ends the task
// with the client's error, server_error for 400 and network_error for 503. The names go into the
// test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArchiveTest,
    ::testing::Values(ArchiveCase{"NotArchived", 0, 0, "", ""},
                      ArchiveCase{"ArchiveValid", 7, 0, "", ""},
                      ArchiveCase{"ExpiredIn200", 7, 200, kExpired, R"({"type":"archive_expired_at_2024"})"},
                      ArchiveCase{"ExpiredIn400", 7, 400, kExpired, R"({"type":"archive_expired_at_2024"})"},
                      ArchiveCase{"OtherErrorIn200", 7, 200, R"({"status_code":400,"error":"other"})", ""},
                      ArchiveCase{"OtherStatusCode", 7, 200,
                                  R"({"status_code":403,"error":"action_exception_archive_expired"})", ""},
                      ArchiveCase{"OtherErrorIn400", 7, 400, R"({"status_code":400,"error":"other"})", "client:server_error"},
                      ArchiveCase{"ServiceDown", 7, 503, R"({"error":"busy"})", "client:network_error"}),
    [](const auto& info) { return std::string(info.param.name); });

struct QueryCase {
  const char* name;
  const char* workflow_id;
  const char* additional_info;
  Pairs expected;
};

class QueryTest : public FolderDownloadTest, public ::testing::WithParamInterface<QueryCase> {};

// The folder information, the child ids and the bulk listing are each requested once per run, and
// all three carry the same query. The paths are patterns in which \d+ stands for the folder id.
// The stored result of run() is left unchecked, because this test is about the requests.
TEST_P(QueryTest, WorkflowScenarioDecidesTheQueryList) {
  const auto& c = GetParam();
  const int64_t server_folder = cloud.add_folder(0, "Flow");
  cloud.add_file(server_folder, "a.txt", "alpha");
  run(add_folder_task(server_folder, c.workflow_id, c.additional_info));
  for (const char* path : {"/api/v1/folder/info/\\d+", "/api/v1/folder/get_children_ids/\\d+",
                           "/api/v1/folder/bulk_synced_info"}) {
    const auto requests = cloud.server().requests(path);
    ASSERT_EQ(requests.size(), 1u) << path;
    EXPECT_EQ(requests[0].query, c.expected) << path;
  }
}

// The query depends on the workflow id first: without one it is empty, even when a scenario is
// given. A scenario that is missing, null or in text that is not JSON falls back to the same three
// pairs. "WorkFlow" expects those pairs in another order, so the lists should be kept as written,
// repeated work_flow_no included. An unknown scenario sends just the workflow number.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryTest,
    ::testing::Values(
        QueryCase{"NoWorkflow", "", R"({"scenario":"review"})", {}},
        QueryCase{"Review", "wf9", R"({"scenario":"review"})",
                  {{"work_flow_no", "wf9"}, {"scenario", "review"}, {"from_review_id", "wf9"}}},
        QueryCase{"NoScenario", "wf9", "{}",
                  {{"work_flow_no", "wf9"}, {"work_flow_no", "wf9"}, {"scenario", "work_flow"}}},
        QueryCase{"NullScenario", "wf9", R"({"scenario":null})",
                  {{"work_flow_no", "wf9"}, {"work_flow_no", "wf9"}, {"scenario", "work_flow"}}},
        QueryCase{"NotJson", "wf9", "not json",
                  {{"work_flow_no", "wf9"}, {"work_flow_no", "wf9"}, {"scenario", "work_flow"}}},
        QueryCase{"WorkFlow", "wf9", R"({"scenario":"work_flow"})",
                  {{"work_flow_no", "wf9"}, {"scenario", "work_flow"}, {"work_flow_no", "wf9"}}},
        QueryCase{"ReviewList", "wf9", R"({"scenario":"review_list"})",
                  {{"work_flow_no", "wf9"}, {"behavior_review_id", "wf9"}}},
        QueryCase{"OtherScenario", "wf9", R"({"scenario":"other"})", {{"work_flow_no", "wf9"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Success does not mean that the success count reaches the total. Two unsupported files give a
// total of 2 with 0 successes, no child records and no starts, and the folder still ends without
// an error. The sub-folder is created although nothing arrives in it.
TEST_F(FolderDownloadTest, UnsupportedFilesGetNoChildAndCountInTheTotal) {
  const int64_t root = cloud.add_folder(0, "Docs");
  const int64_t sub = cloud.add_folder(root, "sub");
  const int64_t a = cloud.add_file(root, "a.txt", "alpha");
  const int64_t b = cloud.add_file(sub, "b.txt", "bravo!");
  {
    std::lock_guard lock(listing_mutex);
    unsupported = {a, b};
  }
  const int64_t id = add_folder_task(root);
  auto task = run(id);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->children_task_total, 2);
  EXPECT_EQ(task->children_task_success_num, 0);
  EXPECT_TRUE(children(id).empty());
  EXPECT_TRUE(fs::is_directory(chosen / "Docs" / "sub"));
  EXPECT_EQ(plan->started(), 0u);
}

// A failed child gets one more try within the same run. Both rounds log the partial failure and
// the restart once; they differ in whether the second try succeeds, which gives a count of 10 and
// no error, or fails, which gives 9 and the partial failure.
TEST_F(FolderDownloadTest, FailedChildIsRetriedOnceThenThePassEndsInPartialFailure) {
  use_real_children();
  for (const bool fails_again : {false, true}) {
    SCOPED_TRACE(fails_again ? "fails again" : "succeeds on the restart");
    log.clear();
    // Both rounds download into the same chosen folder. With one name for both, the second folder
    // would be numbered, and the path checks below would look in the wrong place.
    const std::string name = fails_again ? "Ten2" : "Ten1";
    const int64_t root = cloud.add_folder(0, name);
    std::vector<int64_t> files;
    for (int i = 0; i < 10; ++i) files.push_back(cloud.add_file(root, "f" + std::to_string(i), "bytes " + std::to_string(i)));
    const int64_t bad = files[4];
    // A count of 1 uses up the fault on the first try, so the restart succeeds. With kForever the
    // restart meets it again.
    cloud.server().fail_with("/api/v1/file/download/" + std::to_string(bad), 404, R"({"error":"file_not_found"})",
                             fails_again ? FakeServer::kForever : 1);
    const int64_t id = add_folder_task(root);
    auto task = run(id);

    EXPECT_EQ(task->error, fails_again ? kPartialFailure : "") << log.dump();
    EXPECT_EQ(log.count("download folder restart"), 1u);
    EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] " + kPartialFailure, "ERROR"));
    EXPECT_EQ(log.count("remove error record"), 1u);
    EXPECT_EQ(objects->count(id), 1u) << "the restart runs on the same object";
    // Ten downloads, then only the failed one again.
    EXPECT_EQ(cloud.server().requests("/api/v1/file/download/" + std::to_string(bad)).size(), 2u);
    for (const int64_t file : files) {
      if (file == bad) continue;
      EXPECT_EQ(cloud.server().requests("/api/v1/file/download/" + std::to_string(file)).size(), 1u);
    }
    const auto kids = children(id);
    ASSERT_EQ(kids.size(), 10u);
    EXPECT_EQ(task->children_task_total, 10);
    EXPECT_EQ(task->children_task_success_num, fails_again ? 9 : 10);
    EXPECT_EQ(fs::exists(chosen / name / "f4"), !fails_again);
    EXPECT_EQ(TempDir::read(chosen / name / "f9"), "bytes 9");
    cloud.server().clear_faults();
  }
}

struct HostileCase {
  const char* name;
  // Adds the hostile part below the service folder `root` (in the model, or by editing the
  // listing's answer).
  std::function<void(FolderDownloadTest&, int64_t root)> setup;
  bool root_refused;  // the folder itself cannot be placed: the task fails, nothing is created
};

class HostileTest : public FolderDownloadTest, public ::testing::WithParamInterface<HostileCase> {};

// Each case adds one entry that must not be placed, next to a good folder and file that must be.
// The result has two forms: with an acceptable root the good part arrives and the folder reports a
// partial failure, and with a root that cannot be placed nothing is created at all.
TEST_P(HostileTest, NothingIsCreatedOutsideTheChosenFolder) {
  const auto& c = GetParam();
  const int64_t root = cloud.add_folder(0, "Share");
  const int64_t good_folder = cloud.add_folder(root, "ok");
  const int64_t good_file = cloud.add_file(good_folder, "ok.txt", "fine");
  c.setup(*this, root);
  const int64_t id = add_folder_task(root);
  auto task = run(id);

  // The chosen folder's parent holds only the chosen folder, and nothing below it escapes it.
  EXPECT_EQ(entries_below(chosen.parent_path()).count("chosen"), 1u);
  // The paths are relative to the parent of the chosen folder, so anything outside it lacks the
  // "chosen" prefix. The second check catches what lands inside but in the wrong place:
  // "escape.txt" in a folder named ".." would end up as "chosen/escape.txt", which passes the
  // prefix check.
  for (const auto& entry : entries_below(chosen.parent_path())) {
    EXPECT_EQ(entry.rfind("chosen", 0), 0u) << entry;
    EXPECT_EQ(entry.find("escape"), std::string::npos) << entry;
  }
  std::set<int64_t> child_files;
  for (const auto& child : children(id)) {
    child_files.insert(std::static_pointer_cast<DownloadFileTask>(child->sub_task)->server_id);
    const std::string parent = std::static_pointer_cast<DownloadFileTask>(child->sub_task)->local_parent_path;
    EXPECT_EQ(parent.rfind((chosen / "Share").string(), 0), 0u) << parent;
  }
  if (c.root_refused) {
    EXPECT_EQ(json::parse(task->error)["type"], "unknown_error") << task->error;
    EXPECT_TRUE(entries_below(chosen).empty());
    EXPECT_TRUE(child_files.empty());
  } else {
    // What could be placed arrived; the folder does not claim to be complete.
    EXPECT_EQ(task->error, kPartialFailure) << log.dump();
    EXPECT_EQ(child_files, (std::set<int64_t>{good_file}));
    EXPECT_TRUE(fs::is_directory(chosen / "Share" / "ok"));
  }
}

// Renames the service root in the folder information answers.
void rename_root(FolderDownloadTest& t, int64_t root, const std::string& name) {
  // This replaces the folder information answer for this one id. The model and the bulk listing
  // still call the folder "Share", so the refusal has to come from the name in this answer. Three
  // spaces are refused too, as trimming leaves no name. The values are captured by copy because
  // the handler runs after this function has returned.
  t.cloud.server().on("GET", "/api/v1/folder/info/" + std::to_string(root),
                      [root, name](const httplib::Request&, httplib::Response& res) {
                        res.status = 200;
                        res.set_content(json{{"id", root}, {"name", name}, {"size", 4}}.dump(), "application/json");
                      });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTest,
    ::testing::Values(
        HostileCase{"FolderDotDot", [](auto& t, int64_t root) {
                      t.cloud.add_file(t.cloud.add_folder(root, ".."), "escape.txt", "x");
                    }, false},
        HostileCase{"FolderWithSlash", [](auto& t, int64_t root) {
                      t.cloud.add_file(t.cloud.add_folder(root, "../../escape"), "a.txt", "x");
                    }, false},
        HostileCase{"FolderDot", [](auto& t, int64_t root) {
                      // Trimming turns " . " into ".", so the name has to be judged after the
                      // spaces are gone.
                      t.cloud.add_file(t.cloud.add_folder(root, " . "), "escape.txt", "x");
                    }, false},
        HostileCase{"FileDotDot", [](auto& t, int64_t root) { t.cloud.add_file(root, "..", "x"); }, false},
        HostileCase{"FileWithSlash", [](auto& t, int64_t root) {
                      t.cloud.add_file(root, "../escape.txt", "x");
                    }, false},
        HostileCase{"FileWithNul", [](auto& t, int64_t root) {
                      // The explicit length keeps the zero byte: 6 characters, the zero and 4 more
                      // make 11. Built from the literal alone, the string would end at "escape"
                      // and be an ordinary name.
                      t.cloud.add_file(root, std::string("escape\0.txt", 11), "x");
                    }, false},
        HostileCase{"ChainNotFromRoot", [](auto& t, int64_t root) {
                      const int64_t folder = t.cloud.add_folder(root, "escape");
                      t.cloud.add_file(folder, "a.txt", "x");
                      // answer_bulk() calls the edit while it holds listing_mutex, so the
                      // assignment takes the same lock. For the same reason an edit must not lock
                      // the mutex itself, or the request would block on its own thread.
                      std::lock_guard lock(t.listing_mutex);
                      t.edit_listing = [folder](json& folders, json&) {
                        for (auto& entry : folders) {
                          // path_ids lists a folder's ancestors from the top down, without id 0.
                          // For this folder the fake would answer [root], and the edit replaces
                          // that chain.
                          if (entry["id"] == folder) entry["path_ids"] = json::array({1, 2});
                        }
                      };
                    }, false},
        HostileCase{"ChainThroughUnknownFolder", [](auto& t, int64_t root) {
                      const int64_t folder = t.cloud.add_folder(root, "escape");
                      std::lock_guard lock(t.listing_mutex);
                      t.edit_listing = [folder, root](json& folders, json&) {
                        for (auto& entry : folders) {
                          // This chain starts correctly at the downloaded folder and then names an
                          // id that the test never added, so the path has a gap in the middle.
                          if (entry["id"] == folder) entry["path_ids"] = json::array({root, 987654});
                        }
                      };
                    }, false},
        HostileCase{"FileInUnknownFolder", [](auto& t, int64_t root) {
                      const int64_t file = t.cloud.add_file(root, "escape.txt", "x");
                      std::lock_guard lock(t.listing_mutex);
                      t.edit_listing = [file](json&, json& files) {
                        for (auto& entry : files) {
                          // The file itself stays in the listing and just names a folder that the
                          // test never added, so there is no local path for it.
                          if (entry["id"] == file) entry["folder_id"] = 987654;
                        }
                      };
                    }, false},
        HostileCase{"RootDotDot", [](auto& t, int64_t root) { rename_root(t, root, ".."); }, true},
        HostileCase{"RootWithSlash", [](auto& t, int64_t root) { rename_root(t, root, "../../escape"); }, true},
        HostileCase{"RootOnlySpaces", [](auto& t, int64_t root) { rename_root(t, root, "   "); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Whichever of the three requests is refused, the task ends with a server_error that keeps the
// service's answer under `response`, and no child record is left.
TEST_F(FolderDownloadTest, FailedRequestsEndTheTaskWithTheirError) {
  struct Case {
    const char* path;
    int status;
  };
  for (const Case c : {Case{"/api/v1/folder/info/\\d+", 404}, Case{"/api/v1/folder/get_children_ids/\\d+", 403},
                       Case{"/api/v1/folder/bulk_synced_info", 403}}) {
    SCOPED_TRACE(c.path);
    cloud.server().fail_with(c.path, c.status, R"({"error":"refused"})", FakeServer::kForever);
    // Index 15 is the first character after "/api/v1/folder/", so the names are "F404i", "F403g"
    // and "F403b". Without that letter the two 403 rounds would use the same folder name.
    const int64_t root = cloud.add_folder(0, std::string("F") + std::to_string(c.status) + c.path[15]);
    cloud.add_file(root, "a.txt", "alpha");
    auto task = run(add_folder_task(root));
    const json error = json::parse(task->error);
    EXPECT_EQ(error["type"], "server_error") << task->error;
    EXPECT_EQ(error["response"]["error"], "refused");
    EXPECT_TRUE(children(task->id).empty());
    cloud.server().clear_faults();
  }
}

// A local folder that cannot be created ends the task with the file-system error's own text;
// the folder-information step and the tree step each name it in a line of their own.
TEST_F(FolderDownloadTest, FolderThatCannotBeCreatedEndsWithAFilesystemError) {
  struct Case {
    const char* name;
    bool in_tree;      // a sub-folder is blocked (else the download folder's parent is a file)
    const char* line;  // the step's Error line
  };
  // The lines differ in error_msg and erro_msg, so a match also tells which step wrote the line.
  // Both are compared letter for letter with the log.
  const Case cases[] = {{"download folder", false, "create_directory failed, error_msg:"},
                        {"sub-folder", true, "create_directory failed, erro_msg:"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.in_tree ? "Tree" : "Info";
    const int64_t root = cloud.add_folder(0, name);
    const int64_t sub = cloud.add_folder(root, "S");
    // "D" lies below "S", so a file at "S" stands where a parent directory is needed. The other
    // case has the same shape, with the file "plain" as the parent, and both expect the same
    // stored error.
    cloud.add_file(cloud.add_folder(sub, "D"), "a.txt", "alpha");
    std::string parent = chosen.string();
    if (c.in_tree) {
      // Once the download folder exists, a file takes the place of its sub-folder "S".
      std::lock_guard lock(listing_mutex);
      // The edit runs while the service answers the bulk listing. By then the information step has
      // created the download folder, and the tree step still waits for this answer, so the file
      // gets there first.
      edit_listing = [this, name](json&, json&) { std::ofstream(chosen / name / "S") << "x"; };
    } else {
      std::ofstream(chosen / "plain") << "x";
      parent = (chosen / "plain").string();
    }
    const int64_t id = add_folder_task(root, "", "{}", parent);
    auto task = run(id);
    EXPECT_EQ(task->error, R"({"error_code":20,"type":"filesystem_error"})");
    EXPECT_TRUE(log.contains(fmt::format("task[{}] {}{}", id, c.line, task->error), "ERROR")) << log.dump();
    EXPECT_TRUE(children(id).empty());
    std::lock_guard lock(listing_mutex);
    edit_listing = nullptr;
  }
}


// The child task of a service file, once it has started.
int64_t started_child(FolderDownloadTest& t, int64_t file) {
  int64_t task_id = 0;
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(t.plan->mutex);
    for (std::size_t i = 0; i < t.plan->started_files.size(); ++i) {
      // The loop runs on after a match, so for a file started more than once the latest task id
      // wins.
      if (t.plan->started_files[i] == file) task_id = t.plan->started_tasks[i];
    }
    return task_id != 0;
  }));
  return task_id;
}

// A folder of three files whose middle one ("b") is held, started; returns the folder's id, the
// held file's id and its child task once the folder's object runs.
struct HeldChild {
  int64_t folder = 0;
  int64_t file = 0;
  int64_t child = 0;
};
// The helper returns a value, so it can use EXPECT but not ASSERT, and it goes on after a failed
// wait. Callers check HasFailure() right after it, so that they do not work with an id of 0.
HeldChild start_with_held_child(FolderDownloadTest& t, const std::string& name) {
  HeldChild h;
  const int64_t root = t.cloud.add_folder(0, name);
  t.cloud.add_file(root, "a", "1");
  h.file = t.cloud.add_file(root, "b", "2");
  t.cloud.add_file(root, "c", "3");
  {
    std::lock_guard lock(t.plan->mutex);
    // The plan has one entry, so the first start holds and any later start of this file succeeds.
    // The tests that resume the child depend on that. It has to be stored before the folder
    // starts, since the child reads it in start_task().
    t.plan->results[h.file] = {kHold};
  }
  h.folder = t.add_folder_task(root);
  const std::size_t before = t.objects->count(h.folder);
  t.engine->start_task({h.folder});
  h.child = started_child(t, h.file);
  EXPECT_TRUE(wait_until([&] { return t.objects->count(h.folder) > before; }));
  return h;
}

// A child that the user cancels ends as cancelled in its own record, but the folder does not count
// that as a failure. It finishes without an error and without the restart that a failed child
// causes, so the number of starts stays at 3.
TEST_F(FolderDownloadTest, ChildCancelledOnItsOwnIsNoFailure) {
  const auto [id, held, child] = start_with_held_child(*this, "C");
  ASSERT_FALSE(HasFailure());
  engine->cancel_task({child});
  ASSERT_TRUE(wait_until([&] {
    auto task = store().get_one_task(id, nullptr);
    return task && task->finish_time != 0;
  }));
  auto task = store().get_one_task(id, nullptr);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(log.count("download folder restart"), 0u);
  EXPECT_EQ(plan->started(), 3u);
  EXPECT_EQ(store().get_one_task(child, nullptr)->error, R"({"type":"user_canceled"})");
}

TEST_F(FolderDownloadTest, ChildPausedOnItsOwnKeepsTheFolderUnfinishedUntilItIsStartedAgain) {
  const auto [id, held, child] = start_with_held_child(*this, "P");
  ASSERT_FALSE(HasFailure());
  engine->pause_task({child});
  // The object may already be destroyed when this looks, in which case latest() returns null. Both
  // that and is_done() mean that the folder's run is over, although its stored record stays
  // unfinished.
  ASSERT_TRUE(wait_until([&] {
    auto task = objects->latest(id);
    return !task || task->is_done();
  }));
  auto task = store().get_one_task(id, nullptr);
  EXPECT_EQ(task->finish_time, 0) << "a folder with a paused child is not complete";
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(log.count("download folder restart"), 0u);

  // Starting the folder resumes just that child.
  task = run(id);
  EXPECT_NE(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->children_task_success_num, 3);
  const auto started = plan->files();
  // Three starts in the first run and one in the second make 4, and the last one belongs to the
  // held file. The two finished siblings were not fetched again.
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started.back(), held);
}

// A started folder queues the children an earlier start stored only once it has listed the
// service tree: a child paused by its own id before that stays paused.
TEST_F(FolderDownloadTest, ChildPausedBeforeTheFolderQueuedItStaysPaused) {
  const auto [id, held, child] = start_with_held_child(*this, "Q");
  ASSERT_FALSE(HasFailure());
  engine->pause_task({id});  // the held child stays stored and unfinished
  ASSERT_TRUE(wait_until([&] {
    return !engine->task_manager.is_running_task(download_task_type, id) &&
           !engine->task_manager.is_running_task(download_task_type, child);
  }));
  // Only the held child's own starts count: a sibling the pause caught before it started may
  // still run in the next pass.
  const auto starts_of_held = [&, held = held] {
    const auto files = plan->files();
    return std::count(files.begin(), files.end(), held);
  };
  ASSERT_EQ(starts_of_held(), 1);
  const char* const kInfo = "/api/v1/folder/info/\\d+";
  // The first run has already asked for the folder information, so the wait below compares with
  // this number to recognise the request of the second start.
  const std::size_t infos = cloud.server().count(kInfo);
  // The listing is held until the child is paused: the folder is still listing its tree.
  cloud.server().hold(kInfo);
  const std::size_t objects_before = objects->count(id);
  engine->start_task({id});
  // The order matters here. The hold is set before the start, the pause waits until the request
  // has arrived, and the release follows the pause. Had the answer come earlier, the folder could
  // have queued the child before it was paused.
  ASSERT_TRUE(wait_until([&] { return cloud.server().count(kInfo) > infos; }));
  engine->pause_task({child});
  cloud.server().release_holds();
  ASSERT_TRUE(wait_until(
      [&] {
        auto task = objects->latest(id);
        // The object count has to grow first. Without that condition, latest() could return the
        // finished object of the first run and end the wait at once.
        return objects->count(id) > objects_before && (!task || task->is_done());
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(store().get_one_task(id, nullptr)->finish_time, 0);
  EXPECT_EQ(starts_of_held(), 1) << "the paused child ran";

  // Started again, the folder resumes it.
  const auto task = run(id);
  EXPECT_NE(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(starts_of_held(), 2);
}

TEST_F(FolderDownloadTest, TreeArrivesWithRealFileDownloads) {
  use_real_children();
  const int64_t root = cloud.add_folder(0, "Tree");
  const int64_t a = cloud.add_folder(root, "A");
  const int64_t b = cloud.add_folder(a, "B");
  cloud.add_folder(root, "Empty");
  const std::map<std::string, std::pair<int64_t, std::string>> files = {
      {"top.txt", {root, "top level"}},
      {"A/a.bin", {a, std::string("\0\1\2binary", 9)}},
      {"A/B/deep.txt", {b, "deep down"}},
      {"A/B/second.txt", {b, std::string(70000, 'z')}},
  };
  // The map's key is the expected local path. The service gets just the last part of it as the
  // file name and takes the position from the folder id.
  for (const auto& [path, where] : files) cloud.add_file(where.first, fs::path(path).filename().string(), where.second);
  const int64_t skipped = cloud.add_file(a, "online.doc", "not downloadable");
  {
    std::lock_guard lock(listing_mutex);
    unsupported = {skipped};
  }
  const int64_t id = add_folder_task(root);
  auto task = run(id);
  EXPECT_EQ(task->error, "") << log.dump();
  // The total counts the unsupported file as well, 4 + 1 = 5, while the successes and the child
  // records stay at 4.
  EXPECT_EQ(task->children_task_total, 5);
  EXPECT_EQ(task->children_task_success_num, 4);
  EXPECT_EQ(children(id).size(), 4u);
  const fs::path local = chosen / "Tree";
  for (const char* folder : {"A", "A/B", "Empty"}) EXPECT_TRUE(fs::is_directory(local / folder)) << folder;
  for (const auto& [path, where] : files) EXPECT_EQ(TempDir::read(local / path), where.second) << path;
  EXPECT_FALSE(fs::exists(local / "A" / "online.doc"));
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(local); it != fs::recursive_directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 7u) << "3 folders and 4 files, no temporary file left";
}


// A child's rows name no temporary file: each child names and stores its own when it starts.
// The children that are running have their files at their stored names; the ones still waiting
// name none.
TEST_F(FolderDownloadTest, ChildrenNameTheirTemporaryFilesWhenTheyStart) {
  use_real_children();
  const int64_t root = cloud.add_folder(0, "Many");
  // Five more files than can run at once, so some children are certain to be waiting while the
  // downloads are held.
  constexpr int kFiles = TaskManager::kMaxRunningFileTasks + 5;
  for (int i = 0; i < kFiles; ++i) cloud.add_file(root, "f" + std::to_string(i), "bytes of " + std::to_string(i));
  const std::string download = "/api/v1/file/download/\\d+";
  cloud.server().hold(download, kFiles);
  const int64_t id = add_folder_task(root);
  engine->start_task({id});
  // No download ends while its request is held, so no more children start than run at once.
  const fs::path local = chosen / "Many";
  std::vector<std::shared_ptr<Task>> kids;
  int created = 0;
  // Each poll reads the records and the disk afresh. The last poll leaves `kids` as a snapshot of
  // the moment when as many temporary files exist as children may run, and the checks below use
  // that snapshot.
  ASSERT_TRUE(wait_until([&] {
    kids = children(id);
    created = 0;
    for (const auto& child : kids) {
      const auto* record = static_cast<const DownloadFileTask*>(child->sub_task.get());
      created += !record->local_temp_path.empty() && fs::exists(record->local_temp_path) ? 1 : 0;
    }
    return created == TaskManager::kMaxRunningFileTasks && cloud.server().count(download) > 0;
  })) << created << " files\n" << log.dump();
  int unnamed = 0;
  for (const auto& child : kids) {
    unnamed += static_cast<const DownloadFileTask*>(child->sub_task.get())->local_temp_path.empty() ? 1 : 0;
  }
  EXPECT_EQ(unnamed, kFiles - TaskManager::kMaxRunningFileTasks) << "the waiting children name no file";

  ASSERT_EQ(kids.size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> names;
  for (const auto& child : kids) {
    const auto* record = static_cast<const DownloadFileTask*>(child->sub_task.get());
    EXPECT_EQ(record->local_path, "");
    if (record->local_temp_path.empty()) continue;
    EXPECT_EQ(fs::path(record->local_temp_path).parent_path(), local);
    names.insert(record->local_temp_path);
  }
  // The set drops equal names, so its size matches the limit only when no two running children
  // share a temporary path.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(TaskManager::kMaxRunningFileTasks))
      << "a name of its own for each running child";

  cloud.server().release_holds();
  ASSERT_TRUE(wait_until([&] {
    auto task = store().get_one_task(id, nullptr);
    return task && task->finish_time != 0;
  }));
  EXPECT_EQ(store().get_one_task(id, nullptr)->error, "");
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(local); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, static_cast<std::size_t>(kFiles)) << "no temporary file left";
  // Each stored success names its temporary path until a later batch of writes empties it.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& child : children(id)) {
      if (!static_cast<const DownloadFileTask*>(child->sub_task.get())->local_temp_path.empty()) return false;
    }
    return true;
  }));
}

TEST_F(FolderDownloadTest, RecordWithoutParentPathOrServerIdIsRemoved) {
  for (const bool no_parent : {true, false}) {
    // The first record is stored directly because add_folder_task() puts the chosen folder in
    // place of an empty parent. Its server id of 5 makes the missing parent the only defect, and
    // the other record has a parent but the server id 0.
    const int64_t id = no_parent ? store().add_download_folder_task(1, 5, "", "", "", "{}", nullptr)
                                 : add_folder_task(0);
    const std::size_t before = objects->count(id);
    engine->start_task({id});
    ASSERT_TRUE(wait_until([&] {
      if (objects->count(id) <= before) return false;
      auto task = objects->latest(id);
      return !task || task->is_done();
    }));
    // Such a record is deleted, not stored as failed, so the lookup returns null. The check after
    // the loop adds that the service was not asked anything for either record.
    EXPECT_FALSE(store().get_one_task(id, nullptr));
    EXPECT_TRUE(log.contains(no_parent ? "local_parent_path is empty" : "server_id is zero", "ERROR"));
  }
  EXPECT_EQ(cloud.server().count("/api/v1/.*"), 0u);
}


// A second start compares the stored children with the current listing. The child whose file is in
// the trash and the child whose file moved to another folder both lose their records, and the new
// file gets none, so 3 children become 1.
TEST_F(FolderDownloadTest, LaterStartReconcilesChildrenWithTheServiceTree) {
  const int64_t root = cloud.add_folder(0, "R");
  const int64_t sub = cloud.add_folder(root, "sub");
  const int64_t kept = cloud.add_file(root, "kept", "1");
  const int64_t deleted = cloud.add_file(root, "deleted", "22");
  const int64_t moved = cloud.add_file(root, "moved", "333");
  const int64_t id = add_folder_task(root);
  auto task = run(id);
  ASSERT_EQ(task->error, "");
  ASSERT_EQ(children(id).size(), 3u);

  cloud.set_in_trash(deleted, true);
  {
    std::lock_guard lock(listing_mutex);
    edit_listing = [moved, sub](json&, json& files) {
      for (auto& entry : files) {
        // The model still has the file in the root; just the listing reports it in "sub". The
        // stored parent path then no longer fits, and the record is removed without a new one
        // being made for the new place.
        if (entry["id"] == moved) entry["folder_id"] = sub;
      }
    };
  }
  cloud.add_file(root, "new", "4444");
  log.clear();
  task = run(id);
  EXPECT_EQ(task->error, "");
  const auto kids = children(id);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<DownloadFileTask>(kids[0]->sub_task)->server_id, kept);
  EXPECT_TRUE(log.contains("file [id:" + std::to_string(deleted) + "] not exists on server, remove record", "INFO"));
  EXPECT_TRUE(log.contains("parent_path modified, remove record", "INFO"));
  // Finished children are not fetched again, and a folder that already has children adds none.
  EXPECT_EQ(plan->started(), 3u);
  // The files have 1, 2 and 3 bytes, so a size of 1 shows that the removed children no longer
  // count.
  EXPECT_EQ(task->transfer_size, 1);
}

// Running or queued in the engine. Read under the operation lock: a scheduling pass moves a task
// from its queue into the running set under it, and a read without it may fall in between.
bool active(FolderDownloadTest& t, int64_t id) {
  // Both questions are asked under one lock, so a task that moves from the queue to the running
  // set cannot be missed by both. Shared mode is enough because nothing is changed here.
  std::shared_lock lock(t.engine->operation_lock);
  return t.engine->task_manager.is_running_task(download_task_type, id) ||
         t.engine->task_manager.is_pending_task(download_task_type, id);
}

// A finished folder's child named twice in one start, or beside its folder, starts once, and its
// success leaves the folder's count once: the count never drops below 0 and ends at 1 of 1.
TEST_F(FolderDownloadTest, AFinishedChildNamedTwiceOrBesideItsFolderStartsOnceAndCountsOnce) {
  struct Case {
    const char* name;
    // Builds the list for a single start call from the two ids. `folder_runs` says whether that
    // list names the folder, and so whether a new folder object is to be expected.
    std::function<std::vector<int64_t>(int64_t folder, int64_t child)> ids;
    bool folder_runs;
  };
  const Case cases[] = {
      {"the child twice", [](int64_t, int64_t child) { return std::vector<int64_t>{child, child}; }, false},
      {"the folder, then the child", [](int64_t folder, int64_t child) { return std::vector<int64_t>{folder, child}; },
       true},
      {"the child, the folder and the child again",
       [](int64_t folder, int64_t child) { return std::vector<int64_t>{child, folder, child}; }, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t root = cloud.add_folder(0, "Once" + std::to_string(++round));
    cloud.add_file(root, "a", "1");
    const int64_t id = add_folder_task(root);
    auto folder = run(id);
    ASSERT_TRUE(folder);
    ASSERT_EQ(folder->children_task_success_num, 1);
    const auto kids = children(id);
    ASSERT_EQ(kids.size(), 1u);
    const int64_t child = kids.front()->id;
    ASSERT_NE(kids.front()->finish_time, 0);
    // An ended object leaves the running set at the next scheduling pass; a start before that
    // leaves the task as it ended.
    ASSERT_TRUE(wait_until([&] { return !active(*this, child); }));
    const std::size_t child_starts = plan->starts_of_task(child);
    const std::size_t folder_objects = objects->count(id);

    engine->start_task(c.ids(id, child));
    const int64_t taken_back = store().get_one_task(id, nullptr)->children_task_success_num;
    EXPECT_GE(taken_back, 0);
    EXPECT_LE(taken_back, 1);
    ASSERT_TRUE(wait_until([&] {
      if (active(*this, id) || active(*this, child)) return false;
      // Being idle proves nothing by itself, as both tasks were idle before the start as well.
      // When the folder is in the list, a new object has to have been built for it.
      return !c.folder_runs || objects->count(id) > folder_objects;
    }));
    folder = store().get_one_task(id, nullptr);
    EXPECT_NE(folder->finish_time, 0);
    EXPECT_EQ(folder->error, "");
    EXPECT_EQ(folder->children_task_success_num, 1);
    EXPECT_EQ(folder->children_task_total, 1);
    EXPECT_NE(store().get_one_task(child, nullptr)->finish_time, 0);
    EXPECT_EQ(plan->starts_of_task(child), child_starts + 1);
  }
}

// A start that comes after a task's object has stored its end, while the object is still in the
// running set, leaves that end as it is: no task rests unfinished and idle, and a folder keeps its
// child's success.
TEST_F(FolderDownloadTest, AStartThatMeetsARunningTasksStoredEndKeepsIt) {
  struct Case {
    const char* name;
    bool in_folder;
    bool failed;
    bool start_all;  // all unfinished downloads rather than the task by id
  };
  const Case cases[] = {
      {"a download started by id", false, false, false},
      {"a failed download, with all unfinished downloads", false, true, true},
      {"a folder's child started by id", true, false, false},
  };
  std::size_t held = 0;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Outside a folder the file is added with parent id 0, and the task started is the file
    // download itself. Folder id 0 then marks the rounds that have no folder to check.
    const int64_t root = c.in_folder ? cloud.add_folder(0, "Window" + std::to_string(round)) : 0;
    const int64_t file = cloud.add_file(root, "w" + std::to_string(round), "1");
    {
      std::lock_guard lock(plan->mutex);
      plan->results[file] = {c.failed ? kFailedEndHeld : kEndHeld};
    }
    const int64_t folder = c.in_folder ? add_folder_task(root) : 0;
    const int64_t top = c.in_folder ? folder
                                    : store().add_download_file_task(1, file, 1, "", 0, 0, "", "", chosen.string(), 0,
                                                                     "{}", nullptr);
    engine->start_task({top});
    // held_ends is not reset between the rounds, so the expected number grows with them: 1, 2,
    // then 3. With a fixed 1, the later rounds would go on before their child had stored its end.
    ASSERT_TRUE(plan->wait_held_ends(++held));
    const int64_t task_id = c.in_folder ? started_child(*this, file) : top;
    ASSERT_NE(store().get_one_task(task_id, nullptr)->finish_time, 0);
    ASSERT_TRUE(engine->task_manager.is_running_task(download_task_type, task_id));
    if (c.in_folder) {
      ASSERT_EQ(store().get_one_task(folder, nullptr)->children_task_success_num, 1);
    }

    if (c.start_all) {
      engine->start_all_unfinished_task_for_download();
    } else {
      engine->start_task({task_id});
    }
    if (c.in_folder) {
      // The success was stored before the start. A start that took it back here would leave the
      // folder at 0 of 1, because the ended object does not store its success a second time.
      EXPECT_EQ(store().get_one_task(folder, nullptr)->children_task_success_num, 1) << "the success was taken back";
    }
    plan->let_ends_go();
    ASSERT_TRUE(wait_until([&] { return !active(*this, task_id) && (folder == 0 || !active(*this, folder)); }));
    const auto stored = store().get_one_task(task_id, nullptr);
    EXPECT_NE(stored->finish_time, 0) << "the task rests unfinished";
    EXPECT_EQ(stored->error, c.failed ? kFailed : "");
    EXPECT_EQ(plan->starts_of_task(task_id), 1u);
    if (c.in_folder) {
      const auto stored_folder = store().get_one_task(folder, nullptr);
      EXPECT_NE(stored_folder->finish_time, 0);
      EXPECT_EQ(stored_folder->error, "");
      EXPECT_EQ(stored_folder->children_task_success_num, 1);
      EXPECT_EQ(stored_folder->children_task_total, 1);
    }
    std::lock_guard lock(plan->mutex);
    // The next round's child has to block again. The reset comes after the wait for the task to
    // become inactive, because a child still waiting in hold_end() would otherwise miss its
    // release.
    plan->ends_let_go = false;
  }
}

}  // namespace
}  // namespace tidewell::test
