// A folder upload whose root the service created while the answer never reached the store (the
// process ended in between, or the answer was lost): the next start meets the root's name taken
// and takes the folder as its own only when an earlier start had asked for it and it is empty.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "folder_upload_fixture.h"
#include "support/log_capture.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RootAdoptionTest : public FolderUploadTest {
 protected:
  // Folders named `name` directly in service folder `parent`.
  std::size_t folders_named(int64_t parent, const std::string& name) {
    std::size_t count = 0;
    for (const auto& folder : cloud().folders()) count += folder.id != 0 && folder.parent_id == parent && folder.name == name;
    return count;
  }
  // The marker as committed in the task file, read on a connection of the test's own.
  int64_t committed_marker() {
    SQLite::Database db(db_path(), SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT root_requested FROM upload_folder_record");
    return query.executeStep() ? query.getColumn(0).getInt64() : -1;
  }
  std::size_t files_in(int64_t folder) {
    std::size_t count = 0;
    for (const auto& file : cloud().files()) count += file.parent_id == folder && !file.in_trash;
    return count;
  }
};

TEST_F(RootAdoptionTest, ARootWhoseAnswerWasLostIsTakenByTheNextStart) {
  dir().write("Top/one.txt", "one");
  dir().write("Top/sub/two.txt", "two");
  const int64_t parent = cloud().add_folder(0, "target");
  // The service makes the root, but its answer breaks off: the client sends the creation again
  // and meets the name taken. Within the start that asked, that is the run's error.
  server().cut_body(kCreate, 0, 1);
  // Held before the service acts, so that the marker is read while the request is outstanding:
  // it was committed before the request went out.
  server().delay(kCreate, std::chrono::milliseconds(1500), 1);
  const int64_t id = upload_folder(dir() / "Top", parent);
  ASSERT_TRUE(wait_until([&] { return server().count(kCreate) >= 1; }));
  EXPECT_EQ(committed_marker(), 1);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_NE(task->error.find("folder_name_conflict"), std::string::npos) << task->error;
  const int64_t root = server_folder(parent, "Top");
  ASSERT_NE(root, 0);
  auto stored = record<UploadFolderTask>(id);
  EXPECT_EQ(stored->server_id, 0);
  EXPECT_EQ(stored->root_requested, 1);
  EXPECT_EQ(files_in(root), 0u);

  LogCapture log;
  manager().start_task({id});
  task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(folders_named(parent, "Top"), 1u);
  EXPECT_EQ(record<UploadFolderTask>(id)->server_id, root);
  EXPECT_EQ(server_bytes(root, "one.txt"), "one");
  EXPECT_EQ(server_bytes(server_folder(root, "sub"), "two.txt"), "two");
  EXPECT_EQ(task->children_task_success_num, 2);
  EXPECT_TRUE(log.contains("an earlier start created as its root")) << log.dump();
  // The root was read as an existing one once taken.
  EXPECT_GE(server().count("/api/v1/folder/info/" + std::to_string(root)), 1u);
}

// Every other folder of the root's name is left alone: the task ends with the service's conflict.
TEST_F(RootAdoptionTest, AFolderTheTaskCannotProveItsOwnIsNeverTaken) {
  enum class Existing { empty, holds_file, holds_folder, only_deeper };
  struct Case {
    std::string name;
    bool requested;  // an earlier start had asked for the root
    Existing existing;
    std::string fault;  // a listing request that fails ("" for none)
    bool taken;
  };
  const std::vector<Case> cases = {
      {"asked for and empty", true, Existing::empty, "", true},
      {"asked for, the folder holds a file", true, Existing::holds_file, "", false},
      {"asked for, the folder holds a folder", true, Existing::holds_folder, "", false},
      {"asked for, the name only further down", true, Existing::only_deeper, "", false},
      {"asked for, the parent's listing fails", true, Existing::empty, "/api/v1/folder/get_children_ids/.*", false},
      {"asked for, the bulk listing fails", true, Existing::empty, "/api/v1/folder/bulk_synced_info", false},
      {"never asked for (a fresh task), empty", false, Existing::empty, "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string local = "case" + std::to_string(n++);
    dir().write(local + "/Top/new.txt", "new");
    const int64_t parent = cloud().add_folder(0, local);
    int64_t existing = 0;
    switch (c.existing) {
      case Existing::empty: existing = cloud().add_folder(parent, "Top"); break;
      case Existing::holds_file:
        existing = cloud().add_folder(parent, "Top");
        cloud().add_file(existing, "mine.txt", "the user's");
        break;
      case Existing::holds_folder:
        existing = cloud().add_folder(parent, "Top");
        cloud().add_folder(existing, "mine");
        break;
      case Existing::only_deeper:
        // The creation still meets a name taken (the service's answer is forced below).
        existing = cloud().add_folder(cloud().add_folder(parent, "other"), "Top");
        break;
    }
    if (c.existing == Existing::only_deeper) {
      server().fail_with(kCreate, 400, R"({"error":"folder_name_conflict","status_code":400})");
    }
    // The first request of that path fails (a refusal is not sent again).
    if (!c.fault.empty()) server().fail_with(c.fault, 403, R"({"error":"listing_down"})");

    const int64_t id = store().add_upload_folder_task((dir() / local / "Top").string(), 1, parent, 0, 0, 0, "{}", nullptr);
    auto row = record<UploadFolderTask>(id);
    ASSERT_TRUE(row);
    row->root_requested = c.requested ? 1 : 0;
    store().update_upload_folder_task(*row, nullptr);
    ASSERT_EQ(wait_new_task(), id);
    manager().start_task({id});
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    server().clear_faults();

    if (c.taken) {
      EXPECT_EQ(task->error, "");
      EXPECT_EQ(record<UploadFolderTask>(id)->server_id, existing);
      EXPECT_EQ(server_bytes(existing, "new.txt"), "new");
    } else {
      EXPECT_NE(task->error.find("folder_name_conflict"), std::string::npos) << task->error;
      EXPECT_EQ(task->error.find("listing_down"), std::string::npos) << task->error;
      EXPECT_EQ(record<UploadFolderTask>(id)->server_id, 0);
      EXPECT_EQ(server_bytes(existing, "new.txt"), "");
      EXPECT_TRUE(manager().get_children_task(id, 1, 10).empty());
    }
    EXPECT_EQ(folders_named(parent, "Top"), c.existing == Existing::only_deeper ? 0u : 1u);
    // The creation is asked for once per start and never again after a conflict.
    EXPECT_EQ(server().count(kCreate), 1u);
    server().clear_requests();
  }
}

}  // namespace
}  // namespace tidewell::test
