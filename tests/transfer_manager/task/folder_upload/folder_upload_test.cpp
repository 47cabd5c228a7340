// The folder upload task end to end: the fake service, a real task database, the real file
// upload task for the children.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "folder_upload_fixture.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "transfer_manager/task/upload_floder_task.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST_F(FolderUploadTest, NewRootIsCreatedAloneThenTheTreeLevelByLevel) {
  // Three levels below the root: a, x / a/b, x/y / a/b/c.
  dir().write("Top/root.txt", "root file");
  dir().write("Top/a/one.txt", "one");
  dir().write("Top/a/b/two.txt", std::string(70000, 't'));
  dir().write("Top/a/b/c/three.txt", "three");
  dir().write("Top/x/y/four.txt", "four");
  cloud().server().delay(kCreate, std::chrono::milliseconds(150));
  cloud().server().track_concurrency(kCreate);
  const int64_t parent = cloud().add_folder(0, "target");

  const int64_t id = upload_folder(dir() / "Top", parent);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");

  const auto creates = cloud().server().requests(kCreate, "POST");
  ASSERT_EQ(creates.size(), 6u);
  EXPECT_EQ(json::parse(creates[0].body).at("name"), "Top");
  EXPECT_EQ(json::parse(creates[0].body).at("parent_id"), parent);
  EXPECT_EQ(cloud().server().count("/api/v1/folder/get_children_ids/.*"), 0u);
  EXPECT_EQ(cloud().server().count("/api/v1/folder/bulk_synced_info"), 0u);

  // Every request of a level reaches the service before any request of the next level.
  std::map<std::string, int> depth{{"a", 0}, {"x", 0}, {"b", 1}, {"y", 1}, {"c", 2}};
  for (std::size_t i = 1; i < creates.size(); ++i) {
    for (std::size_t j = i + 1; j < creates.size(); ++j) {
      const int di = depth.at(json::parse(creates[i].body).at("name").get<std::string>());
      const int dj = depth.at(json::parse(creates[j].body).at("name").get<std::string>());
      EXPECT_LE(di, dj) << "request " << i << " and " << j;
    }
  }
  // The two folders of depth 0 were outstanding together.
  EXPECT_GE(cloud().server().max_concurrency(kCreate), 2);

  const int64_t top = server_folder(parent, "Top");
  const int64_t a = server_folder(top, "a"), b = server_folder(a, "b"), c = server_folder(b, "c");
  const int64_t y = server_folder(server_folder(top, "x"), "y");
  EXPECT_EQ(server_bytes(top, "root.txt"), "root file");
  EXPECT_EQ(server_bytes(a, "one.txt"), "one");
  EXPECT_EQ(server_bytes(b, "two.txt"), std::string(70000, 't'));
  EXPECT_EQ(server_bytes(c, "three.txt"), "three");
  EXPECT_EQ(server_bytes(y, "four.txt"), "four");
  EXPECT_EQ(task->children_task_total, 5);
  EXPECT_EQ(task->children_task_success_num, 5);
  EXPECT_EQ(task->size, 9 + 3 + 70000 + 5 + 4);

  // The last folder-creation report: the local folders, then 0.
  ASSERT_TRUE(wait_until([&] {
    const auto seen = reports().folder_progress(id);
    return !seen.empty() && seen.back().total_folder_count == 5 && seen.back().created_folder_count == 0;
  }));
  // The record knows the new root.
  const auto& record = dynamic_cast<const UploadFolderTask&>(*task->sub_task);
  EXPECT_EQ(record.server_id, top);
}

TEST_F(FolderUploadTest, ExistingRootIsListedInBatchesAndKeepsItsFolders) {
  const int64_t parent = cloud().add_folder(0, "target");
  const int64_t root = cloud().add_folder(parent, "Top");
  for (int i = 0; i < 1200; ++i) cloud().add_folder(root, "d" + std::to_string(i));
  for (int i = 0; i < 100; ++i) cloud().add_file(root, "f" + std::to_string(i), "x");
  dir().write("Top/d7/new.txt", "new");
  const auto folders_before = cloud().server().count(kCreate);

  const int64_t id = stored_folder(dir() / "Top", parent, root);
  manager().start_task({id});
  const auto task = wait_finished(id);
  EXPECT_EQ(task->error, "");

  const auto bulk = cloud().server().requests("/api/v1/folder/bulk_synced_info", "POST");
  ASSERT_EQ(bulk.size(), 3u);
  std::multiset<std::pair<std::size_t, std::size_t>> sizes;
  std::set<std::string> tokens;
  for (const auto& r : bulk) {
    const json body = json::parse(r.body);
    sizes.insert({body.at("folder_ids").size(), body.at("file_ids").size()});
    tokens.insert(body.at("secure_token").get<std::string>());
  }
  EXPECT_EQ(sizes, (std::multiset<std::pair<std::size_t, std::size_t>>{{500, 100}, {500, 0}, {200, 0}}));
  EXPECT_EQ(tokens.size(), 3u);
  // d7 exists already: no folder is created, the file lands in it.
  EXPECT_EQ(cloud().server().count(kCreate), folders_before);
  EXPECT_EQ(server_bytes(server_folder(root, "d7"), "new.txt"), "new");
}

TEST_F(FolderUploadTest, AFailingBatchEndsTheTaskOnceWithItsError) {
  const int64_t root = cloud().add_folder(0, "Top");
  for (int i = 0; i < 1200; ++i) cloud().add_folder(root, "d" + std::to_string(i));
  dir().write("Top/file.txt", "x");
  cloud().server().fail_with("/api/v1/folder/bulk_synced_info", 403, R"({"error":"bulk_denied"})");
  LogCapture log;

  const int64_t id = stored_folder(dir() / "Top", 0, root);
  manager().start_task({id});
  const auto task = wait_finished(id);
  EXPECT_NE(task->error.find("bulk_denied"), std::string::npos) << task->error;
  EXPECT_NE(task->error.find("\"type\":\"server_error\""), std::string::npos) << task->error;
  ASSERT_TRUE(wait_stopped(id));
  EXPECT_EQ(log.count("get_bulk_synced_info failed, error msg:"), 1u);
  EXPECT_EQ(cloud().server().count(kCreate), 0u);
  EXPECT_TRUE(manager().get_children_task(id, 1, 10).empty());
}

TEST_F(FolderUploadTest, HiddenFilesOption) {
  struct Case {
    std::string info;
    bool hidden_uploaded;
  } cases[] = {{R"({"enable_upload_hidden_files":false})", false},
               {R"({"enable_upload_hidden_files":true})", true},
               {R"({"enable_upload_hidden_files":"false"})", true},
               {"{}", true},
               {"", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    const std::string name = "Top" + std::to_string(n++);
    dir().write(name + "/seen.txt", "seen");
    dir().write(name + "/.hidden.txt", "hidden");
    dir().write(name + "/.secret/inner.txt", "inner");
    const int64_t parent = cloud().add_folder(0, "p" + name);
    const int64_t id = upload_folder(dir() / name, parent, c.info);
    const auto task = wait_finished(id);
    EXPECT_EQ(task->error, "");
    const int64_t top = server_folder(parent, name);
    EXPECT_EQ(server_bytes(top, "seen.txt"), "seen");
    EXPECT_EQ(server_bytes(top, ".hidden.txt"), c.hidden_uploaded ? "hidden" : "");
    EXPECT_EQ(server_folder(top, ".secret") != 0, c.hidden_uploaded);
    EXPECT_EQ(server_bytes(server_folder(top, ".secret"), "inner.txt"), c.hidden_uploaded ? "inner" : "");
  }
}

TEST_F(FolderUploadTest, EmptyFolderSucceedsAtOnce) {
  fs::create_directories(dir() / "Empty");
  const int64_t parent = cloud().add_folder(0, "target");
  const int64_t id = upload_folder(dir() / "Empty", parent);
  const auto task = wait_finished(id);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->children_task_total, 0);
  EXPECT_NE(server_folder(parent, "Empty"), 0);
}

TEST_F(FolderUploadTest, MissingFolderAndPlainFileAreErrors) {
  dir().write("plain.txt", "x");
  LogCapture log;
  manager().upload_folder((dir() / "nothing").string(), 1, 0, 0, 0, 0, "{}");
  // The missing folder's rows go; the plain file's task stays with its error.
  ASSERT_TRUE(wait_until([&] { return log.contains("is not exist, error code:0"); }));
  EXPECT_TRUE(top_level_ids().empty());
  const int64_t plain = upload_folder(dir() / "plain.txt", 0);
  const auto task = wait_finished(plain);
  EXPECT_NE(task->error.find("is not a folder"), std::string::npos) << task->error;
  EXPECT_EQ(cloud().server().count(kCreate), 0u);
}

TEST_F(FolderUploadTest, AllChildrenFailingRestartOnceThenPartialFailure) {
  dir().write("Top/a.txt", "a");
  dir().write("Top/sub/b.txt", "b");
  cloud().server().fail_with("/api/v1/file/start_multi_upload.*", 403, R"({"error":"no_space"})", FakeServer::kForever);
  LogCapture log;
  const int64_t parent = cloud().add_folder(0, "target");
  const int64_t id = upload_folder(dir() / "Top", parent);
  const auto task = wait_finished(id);
  EXPECT_EQ(task->error, R"({"type":"partial_failure"})");
  EXPECT_EQ(log.count("upload folder restart"), 1u) << log.dump();
  // The second run read the root it had created instead of creating it again.
  EXPECT_EQ(cloud().server().count(kCreate), 2u);
  EXPECT_GE(cloud().server().count("/api/v1/folder/info/.*"), 1u);
}

// The resume case: ten children from an earlier start, four finished, one failed after sending
// all its bytes, five unfinished; one of those five was deleted locally, one new file appeared.
TEST_F(FolderUploadTest, ResumeReconcilesTheStoredChildren) {
  const int64_t root = cloud().add_folder(0, "Top");
  const int64_t id = stored_folder(dir() / "Top", 0, root);
  std::vector<int64_t> children;
  std::vector<fs::path> paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back(dir().write("Top/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    children.push_back(store().add_upload_file_task(paths.back().string(), 1, 0, root, 0, id, 0, "", "", nullptr));
    store().update_task_size(children.back(), 9, nullptr);
  }
  store().update_children_task_total(id, 10, nullptr);
  for (int i = 0; i < 4; ++i) {
    store().update_task_transfer_size(children[i], 9, nullptr);
    store().mark_task_finished(children[i], "", nullptr);
  }
  store().update_task_transfer_size(children[4], 9, nullptr);
  store().mark_task_finished(children[4], R"({"type":"server_error"})", nullptr);
  // Every byte counted and no end stored (paused after sending everything, before the answer): the
  // service may never have stored it, so the child runs again.
  store().update_task_transfer_size(children[5], 9, nullptr);
  fs::remove(paths[9]);
  dir().write("Top/appeared.txt", "new");

  manager().start_task({id});
  const auto task = wait_finished(id);
  EXPECT_EQ(task->error, "");

  std::set<int64_t> now;
  for (const auto& child : manager().get_children_task(id, 1, 100)) now.insert(child->id);
  EXPECT_EQ(now.count(children[9]), 0u) << "deleted file's child removed";
  EXPECT_EQ(now.count(children[4]), 0u) << "errored child replaced";
  EXPECT_EQ(now.size(), 9u);  // 4 kept, 4 unfinished kept, 1 re-added
  for (int i = 5; i < 9; ++i) EXPECT_EQ(now.count(children[i]), 1u);
  // Only the re-added child and the four unfinished ones were uploaded; nothing for the new file.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(server_bytes(root, "f" + std::to_string(i) + ".txt"), "");
  for (int i = 4; i < 9; ++i) {
    EXPECT_EQ(server_bytes(root, "f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
  }
  EXPECT_EQ(server_bytes(root, "appeared.txt"), "");
}

TEST_F(FolderUploadTest, StoredChildAlreadyOnTheServiceCountsOnlyWithEqualHashes) {
  const int64_t root = cloud().add_folder(0, "Top");
  const int64_t id = stored_folder(dir() / "Top", 0, root);
  struct Case {
    std::string name, local, stored_sha1;
    bool counted;
  } cases[] = {{"same.txt", "same", FakeCloud::sha1_hex("same"), true},
               {"nohash.txt", "nohash", "", false},
               {"other.txt", "other", FakeCloud::sha1_hex("different"), false}};
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    const auto path = dir().write("Top/" + c.name, c.local);
    cloud().add_file(root, c.name, c.local);
    const int64_t child = store().add_upload_file_task(path.string(), 1, 0, root, 0, id, 0, "", "", nullptr);
    auto loaded = store().get_one_task(child, nullptr);
    auto record = std::dynamic_pointer_cast<UploadFileTask>(loaded->sub_task);
    record->sha1 = c.stored_sha1;
    store().update_upload_task(*record, nullptr);
    ids[c.name] = child;
  }
  cloud().server().clear_requests();
  manager().start_task({id});
  const auto task = wait_finished(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = load(ids[c.name]);
    ASSERT_TRUE(child);
    EXPECT_NE(child->finish_time, 0);
  }
  // Only the counted child sent nothing of its own.
  const auto starts = cloud().server().requests("/api/v1/file/start_multi_upload.*");
  std::set<std::string> started;
  for (const auto& r : starts) started.insert(json::parse(r.body).value("file_name", ""));
  EXPECT_EQ(started.count("same.txt"), 0u);
}

TEST_F(FolderUploadTest, LinksUnreadableFoldersAndBadNamesEndTheTaskAndAreLogged) {
  dir().write("Top/ok.txt", "ok");
  dir().write("Top/a/inner.txt", "inner");
  fs::create_directory_symlink("..", dir() / "Top" / "a" / "up");
  dir().write(std::string("Top/bad\xff") + "name.txt", "bad");
  dir().write(std::string("Top/dir\xfe") + "/below.txt", "below");
  dir().write("Top/locked/hidden.txt", "locked");
  ::chmod((dir() / "Top" / "locked").c_str(), 0);
  LogCapture log;
  const int64_t parent = cloud().add_folder(0, "target");
  const int64_t id = upload_folder(dir() / "Top", parent);
  const auto task = wait_finished(id);
  ::chmod((dir() / "Top" / "locked").c_str(), 0755);
  ASSERT_TRUE(task);
  const int64_t top = server_folder(parent, "Top");
  EXPECT_EQ(server_bytes(top, "ok.txt"), "ok");
  EXPECT_EQ(server_bytes(server_folder(top, "a"), "inner.txt"), "inner");
  EXPECT_TRUE(log.contains("folder name is not valid UTF-8, left out"));
  EXPECT_TRUE(log.contains("file name is not valid UTF-8, left out"));
  EXPECT_TRUE(log.contains("can't find parent id for file"));
}

TEST_F(FolderUploadTest, FourLargeFolderUploadsAtOnceFinish) {
  std::vector<int64_t> ids;
  const int64_t parent = cloud().add_folder(0, "target");
  for (int f = 0; f < 4; ++f) {
    const std::string name = "Big" + std::to_string(f);
    for (int i = 0; i < 500; ++i) {
      dir().write(name + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "f" + std::to_string(i));
    }
  }
  for (int f = 0; f < 4; ++f) ids.push_back(upload_folder(dir() / ("Big" + std::to_string(f)), parent));
  for (int64_t id : ids) {
    const auto task = wait_finished_within(id, std::chrono::seconds(280));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(task->children_task_success_num, 500);
  }
}

TEST_F(FolderUploadTest, ALevelNotAnsweredInTimeEndsTheTask) {
  const int64_t root = cloud().add_folder(0, "Top");
  dir().write("Top/a/x.txt", "x");
  cloud().server().hold(kCreate);  // not answered before the task has ended
  const auto limit = upload_floder_task::level_wait_limit();
  upload_floder_task::set_level_wait_limit(std::chrono::milliseconds(300));
  const int64_t id = stored_folder(dir() / "Top", 0, root);
  manager().start_task({id});
  const auto task = wait_finished(id);
  cloud().server().release_holds();
  upload_floder_task::set_level_wait_limit(limit);
  EXPECT_NE(task->error.find("create folder timed out at depth 0"), std::string::npos) << task->error;
  EXPECT_TRUE(manager().get_children_task(id, 1, 10).empty());
}

// Paused while its sub-folders are being created, the task stores nothing; started again, it
// reads the root it had created (its id was stored at once) and finishes the tree.
TEST_F(FolderUploadTest, PausedDuringFolderCreationResumesWithoutASecondRoot) {
  dir().write("Top/a/x.txt", "x");
  const int64_t parent = cloud().add_folder(0, "target");
  // The root's creation answers at once, the sub-folder's is held back.
  server().on("POST", kCreate, [this, inner = std::make_shared<std::atomic<int>>(0)](const httplib::Request& req,
                                                                                         httplib::Response& res) {
    const json body = json::parse(req.body);
    const int64_t id = cloud().add_folder(body.value("parent_id", int64_t{0}), body.value("name", ""));
    // The model is not touched after the wait: the test may be over by then.
    if (body.value("name", "") == "a" && inner->fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(json{{"id", id}, {"name", body.value("name", "")}, {"archive_id", 0}}.dump(), "application/json");
  });
  const int64_t id = upload_folder(dir() / "Top", parent);
  ASSERT_TRUE(wait_until([&] { return server().count(kCreate) == 2; }));
  manager().pause_task({id});
  ASSERT_TRUE(wait_stopped(id));
  auto task = load(id);
  EXPECT_EQ(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
  EXPECT_NE(record<UploadFolderTask>(id)->server_id, 0);

  manager().start_task({id});
  task = wait_finished(id);
  EXPECT_EQ(task->error, "");
  const int64_t top = server_folder(parent, "Top");
  EXPECT_EQ(server_bytes(server_folder(top, "a"), "x.txt"), "x");
  // One root only; the sub-folder held back may have been created by the first run already.
  std::size_t roots = 0;
  for (const auto& r : server().requests(kCreate)) roots += json::parse(r.body).value("name", "") == "Top";
  EXPECT_EQ(roots, 1u);
}

// Children controlled on their own: a cancelled child is no failure, a paused child keeps the
// folder from succeeding until the folder is started again.
class ChildControlTest : public FolderUploadTest {
 protected:
  // Starts a folder of two files whose uploads are held back until the test calls
  // release_holds(), and returns (folder, its children).
  std::pair<int64_t, std::vector<int64_t>> start_two(const std::string& name) {
    dir().write(name + "/one.txt", "one");
    dir().write(name + "/two.txt", "two");
    cloud().server().hold("/direct_upload/.*", 2);
    parent = cloud().add_folder(0, "target");
    const int64_t id = upload_folder(dir() / name, parent);
    std::vector<int64_t> children;
    EXPECT_TRUE(wait_until([&] {
      children.clear();
      for (const auto& child : manager().get_children_task(id, 1, 10)) children.push_back(child->id);
      return children.size() == 2;
    }));
    // Both are queued or running (a child paused before its folder queues it has a test of its own).
    EXPECT_TRUE(wait_until([&] {
      return std::all_of(children.begin(), children.end(),
                         [&](int64_t child) { return is_pending(child) || is_running(child); });
    }));
    return {id, children};
  }
  int64_t parent = 0;
};

TEST_F(ChildControlTest, ACancelledChildIsNoFailure) {
  LogCapture log;
  auto [id, children] = start_two("Top");
  ASSERT_EQ(children.size(), 2u);
  manager().cancel_task({children[0]});
  server().release_holds();
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_FALSE(log.contains("upload folder restart"));
  EXPECT_EQ(load(children[0])->error, R"({"type":"user_canceled"})");
  EXPECT_NE(load(children[1])->finish_time, 0);
}

TEST_F(ChildControlTest, APausedChildLeavesTheFolderStoppedUntilItIsStarted) {
  auto [id, children] = start_two("Top");
  ASSERT_EQ(children.size(), 2u);
  manager().pause_task({children[0]});
  server().release_holds();
  ASSERT_TRUE(wait_until([&] { return load(children[1])->finish_time != 0; }));
  ASSERT_TRUE(wait_until([&] { return !is_running(id) && !is_pending(id); }));
  auto folder = load(id);
  EXPECT_EQ(folder->finish_time, 0);
  EXPECT_EQ(folder->error, "");
  EXPECT_EQ(load(children[0])->finish_time, 0);

  manager().start_task({id});
  folder = wait_finished(id);
  EXPECT_EQ(folder->error, "");
  const int64_t top = server_folder(parent, "Top");
  EXPECT_EQ(server_bytes(top, "one.txt"), "one");
  EXPECT_EQ(server_bytes(top, "two.txt"), "two");
}

// A started folder queues the children an earlier start stored only once it has listed its root:
// a child paused by its own id before that is held, not uploaded.
TEST_F(ChildControlTest, AChildPausedBeforeItsFolderQueuedItIsHeld) {
  const int64_t root = cloud().add_folder(0, "Top");
  const int64_t id = stored_folder(dir() / "Top", 0, root);
  std::vector<int64_t> children;
  for (const std::string name : {"one", "two"}) {
    const auto path = dir().write("Top/" + name + ".txt", name);
    children.push_back(store().add_upload_file_task(path.string(), 1, 0, root, 0, id, 0, "", "", nullptr));
  }
  store().update_children_task_total(id, 2, nullptr);
  const char* const kInfo = "/api/v1/folder/info/.*";
  // The listing is held until the child is paused: the folder is still listing its root.
  server().hold(kInfo);
  manager().start_task({id});
  ASSERT_TRUE(wait_until([&] { return server().count(kInfo) >= 1; }));
  manager().pause_task({children[0]});
  server().release_holds();
  ASSERT_TRUE(wait_until([&] { return load(children[1])->finish_time != 0; }, kTaskDeadline));
  ASSERT_TRUE(wait_until([&] { return !is_running(id) && !is_pending(id); }));
  EXPECT_EQ(load(id)->finish_time, 0);
  EXPECT_EQ(load(children[0])->finish_time, 0);
  EXPECT_EQ(server_bytes(root, "one.txt"), "") << "the paused child was uploaded";

  manager().start_task({id});
  EXPECT_EQ(wait_finished(id)->error, "");
  EXPECT_EQ(server_bytes(root, "one.txt"), "one");
}

// A child paused while the service holds its upload unanswered (read whole, not stored yet), then
// started again by its own id: the upload went out whole, so the paused object waits for its answer
// rather than ask whether the file arrived, and the new start waits for it. The paused object learns
// the file's id and finishes the child; the new start then finds the child finished and sends
// nothing. The folder counts the child's success once.
TEST_F(FolderUploadTest, AChildStartedAgainWhileItsPausedObjectWaitsForItsUploadEndsOnce) {
  const char* const kUpload = "/direct_upload/.*";
  const char* const kCheck = "/api/v1/file/is_file_exist";
  constexpr int64_t kSize = 100000;
  const std::string bytes = seeded_bytes(kSize, 381);
  dir().write("Top/one.bin", bytes);
  const int64_t parent = cloud().add_folder(0, "target");
  server().hold(kUpload);
  const int64_t id = upload_folder(dir() / "Top", parent);
  int64_t child = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto kids = manager().get_children_task(id, 1, 10);
    child = kids.size() == 1 ? kids.front()->id : 0;
    return child != 0 && server().count(kUpload) == 1;
  }));

  server().hold(kCheck);
  LogCapture log;
  manager().pause_task({child});
  ASSERT_TRUE(wait_until([&] {
    return log.contains("waiting for its answer, url = " + cloud().host() + "/direct_upload/") ||
           log.contains("http request canceled,url = " + cloud().host() + "/direct_upload/");
  }));
  manager().start_task({child});
  // The upload the paused object waits for reaches the service.
  const int64_t folder_id = server_folder(parent, "Top");
  ASSERT_NE(folder_id, 0);
  ASSERT_TRUE(server().release_hold());
  int64_t service_file = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto file = cloud().find_file(folder_id, "one.bin");
    service_file = file ? file->id : 0;
    return service_file != 0;
  }));
  server().release_holds();
  const auto folder = wait_finished(id);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(wait_until([&] { return !is_active(child); }));

  const auto stored = load(child);
  EXPECT_EQ(stored->error, "");
  EXPECT_EQ(dynamic_cast<const UploadFileTask&>(*stored->sub_task).server_id, service_file);
  EXPECT_EQ(folder->error, "");
  EXPECT_EQ(folder->children_task_total, 1);
  EXPECT_EQ(folder->children_task_success_num, 1);
  EXPECT_EQ(server().count(kUpload), 1u) << "the file went up again";
  EXPECT_EQ(server().count(kCheck), 0u) << "the paused object gave its upload up";
  const auto final_report = wait_final_progress(child, kSize);
  EXPECT_EQ(final_report.transfer_size, kSize);
  for (const auto& entry : reports().progress(child)) {
    EXPECT_LE(entry.transfer_size, kSize) << "a part counted twice";
  }
}

// A folder paused while its child's object waits to learn whether its upload arrived (the upload's
// connection closed without an answer), then started again: the new start finds the child still
// acted on and leaves it queued, and the stopped object, told that the file arrived, finishes it.
// The new start does not run the child, and the folder's last report still counts its bytes.
TEST_F(FolderUploadTest, AChildFinishedByItsStoppedObjectCountsForTheStartedFolder) {
  const char* const kUpload = "/direct_upload/.*";
  const char* const kCheck = "/api/v1/file/is_file_exist";
  constexpr int64_t kSize = 90000;
  const std::string bytes = seeded_bytes(kSize, 391);
  dir().write("Box/one.bin", bytes);
  const int64_t parent = cloud().add_folder(0, "target");
  server().drop(kUpload, FakeServer::kForever);
  server().hold(kCheck, FakeServer::kForever);
  const int64_t id = upload_folder(dir() / "Box", parent);
  ASSERT_TRUE(wait_until([&] { return server().count(kCheck) == 1; }));
  const auto kids = manager().get_children_task(id, 1, 10);
  ASSERT_EQ(kids.size(), 1u);
  const int64_t child = kids.front()->id;

  manager().pause_task({id});
  reports().clear();
  manager().start_task({id});
  ASSERT_TRUE(wait_until([&] {
    const auto waiting = load(child);
    return waiting && waiting->status == pending;
  }));
  // The upload arrived after all; the stopped object's check finds it.
  const int64_t service_file = cloud().add_file(server_folder(parent, "Box"), "one.bin", bytes);
  server().release_holds();

  const auto folder = wait_finished(id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->error, "");
  EXPECT_EQ(folder->children_task_total, 1);
  EXPECT_EQ(folder->children_task_success_num, 1);
  EXPECT_EQ(dynamic_cast<const UploadFileTask&>(*load(child)->sub_task).server_id, service_file);
  EXPECT_EQ(server().count(kCheck), 1u) << "the child ran again";
  wait_final_progress(id, kSize);
  EXPECT_EQ(reports().progress(id).back().transfer_size, kSize);
}

// A child paused by its own id while it waits for a request whose answer its object does not wait
// for (the upload start): the engine lets go of the object, which goes without having finished. Its
// folder counts it as ended and ends stopped, the child unfinished; a start of the folder uploads it.
TEST_F(FolderUploadTest, AChildThatGoesUnfinishedAfterItsOwnPauseLetsTheFolderEnd) {
  const char* const kStart = "/api/v1/file/start_multi_upload";
  const std::string bytes = seeded_bytes(50000, 395);
  dir().write("Held/one.bin", bytes);
  const int64_t parent = cloud().add_folder(0, "target");
  server().hold(kStart, FakeServer::kForever);
  const int64_t id = upload_folder(dir() / "Held", parent);
  ASSERT_TRUE(wait_until([&] { return server().count(kStart) == 1; }));
  const auto kids = manager().get_children_task(id, 1, 10);
  ASSERT_EQ(kids.size(), 1u);
  const int64_t child = kids.front()->id;
  manager().pause_task({child});
  server().release_holds();

  ASSERT_TRUE(wait_until([&] { return !is_active(id); })) << "the folder waits for its paused child";
  EXPECT_EQ(load(id)->finish_time, 0);
  EXPECT_EQ(load(child)->finish_time, 0);
  manager().start_task({id});
  const auto folder = wait_finished(id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->error, "");
  EXPECT_EQ(folder->children_task_success_num, 1);
  const auto stored = cloud().find_file(server_folder(parent, "Held"), "one.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, bytes);
}

// A folder paused while the service holds a folder creation it has read whole (the root's, or a
// sub-folder's) and creates the folder only when the test lets it: the paused task waits for the
// answer and keeps what was created; the next start creates nothing again. Each folder is on the
// service once, and the files arrive.
TEST_F(FolderUploadTest, APauseDuringAFolderCreationLeavesEachFolderOnce) {
  struct Case {
    const char* name;
    bool sub_folder;    // the held creation is the sub-folder's (the root's went through)
    bool once_stopped;  // started once the folder shows stopped, or at once
  };
  const Case cases[] = {
      {"root, started at once", false, false},
      {"root, started once stopped", false, true},
      {"sub-folder, started at once", true, false},
      {"sub-folder, started once stopped", true, true},
  };
  const std::string create = "/api/v1/folder/create";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    server().clear_faults();
    server().clear_requests();
    const std::string box = "Box" + std::to_string(round);
    dir().write(box + "/a.bin", seeded_bytes(30000, 410 + round));
    dir().write(box + "/sub/b.bin", seeded_bytes(40000, 420 + round));
    const int64_t parent = cloud().add_folder(0, "target" + std::to_string(round));
    server().hold(create, 1);
    if (c.sub_folder) server().hold(create, 1);
    LogCapture log;
    const int64_t id = upload_folder(dir() / box, parent);
    if (c.sub_folder) {
      ASSERT_TRUE(wait_until([&] { return server().count(create) == 1; }));
      ASSERT_TRUE(server().release_hold(0));
    }
    ASSERT_TRUE(wait_until([&] { return server().count(create) == (c.sub_folder ? 2u : 1u); }));
    manager().pause_task({id});
    if (!c.once_stopped) manager().start_task({id});
    ASSERT_TRUE(wait_until([&] {
      return log.contains("waiting for its answer, url = " + cloud().host() + create) ||
             log.contains("http request canceled,url = " + cloud().host() + create);
    }));
    if (c.once_stopped) {
      ASSERT_TRUE(wait_until([&] { return load(id)->status == stopped; }));
      manager().start_task({id});
    }
    server().release_holds();

    const auto folder = wait_finished(id);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->error, "");
    EXPECT_EQ(folder->children_task_success_num, 2);
    std::vector<std::string> names;
    for (const auto& entry : cloud().folders()) {
      if (entry.parent_id == parent || entry.parent_id == server_folder(parent, box)) names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{box, "sub"}));
    EXPECT_EQ(server().count(create), 2u) << "a folder was created again";
    const int64_t root = server_folder(parent, box);
    EXPECT_EQ(server_bytes(root, "a.bin"), seeded_bytes(30000, 410 + round));
    EXPECT_EQ(server_bytes(server_folder(root, "sub"), "b.bin"), seeded_bytes(40000, 420 + round));
  }
}

// A child that finished is started again by its own id and finishes again: its folder still counts
// one success for it.
TEST_F(FolderUploadTest, AFinishedChildStartedAgainCountsOnce) {
  dir().write("Again/one.txt", "one");
  const int64_t id = upload_folder(dir() / "Again", cloud().add_folder(0, "target"));
  ASSERT_TRUE(wait_finished(id));
  const auto kids = manager().get_children_task(id, 1, 10);
  ASSERT_EQ(kids.size(), 1u);
  const int64_t child = kids.front()->id;
  ASSERT_EQ(load(id)->children_task_success_num, 1);
  const auto first_end = load(child)->finish_time;
  ASSERT_NE(first_end, 0);

  // The new start's check whether the service holds the file waits, so that it cannot end
  // before the count is read.
  const char* const kCheck = "/api/v1/file/is_file_exist";
  server().hold(kCheck);
  manager().start_task({child});
  EXPECT_EQ(load(id)->children_task_success_num, 0) << "an unfinished child counted as a success";
  server().release_holds();
  ASSERT_TRUE(wait_finished(child));
  EXPECT_EQ(server().count(kCheck), 1u);
  EXPECT_EQ(load(child)->error, "");
  EXPECT_EQ(load(id)->children_task_success_num, 1);
  EXPECT_EQ(load(id)->children_task_total, 1);
}

}  // namespace
}  // namespace tidewell::test
