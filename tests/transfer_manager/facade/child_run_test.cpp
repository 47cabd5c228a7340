// One run of a task at a time. A folder started while one of its children runs on a start of its
// own (by its id) does not queue that child again: it counts the end of that run, once, and ends
// after it. The folder has one child more than the running limit of a direction, so that a second
// entry of the child would wait behind the limit and could run the child again after its own run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/transfer_fixture.h"

namespace tidewell::test {
namespace {

constexpr int kChildren = TaskManager::kMaxRunningFileTasks + 1;

class ChildRunTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    server().track_concurrency("/");
  }

  // The folder and every child neither pending nor running, and no object of theirs that the
  // engine stopped still acting.
  bool all_stopped(int64_t folder) {
    std::vector<int64_t> ids{folder};
    for (const auto& child : manager().get_children_task(folder, 1, -1)) ids.push_back(child->id);
    for (const int64_t id : ids) {
      if (is_active(id)) return false;
      for (const auto type : {download_task_type, upload_task_type}) {
        if (engine().task_manager.is_stopping(type, id)) return false;
      }
    }
    return true;
  }

  std::vector<std::shared_ptr<Task>> children(int64_t folder) { return manager().get_children_task(folder, 1, -1); }
};

TEST_F(ChildRunTest, AFolderStartedWhileAChildRunsAloneCountsThatRunOnceAndEndsAfterIt) {
  enum class Then {
    child_ends_first,  // the child's own run ends before the folder's other children
    child_ends_last,   // it ends after them
    folder_paused,     // the folder is paused, which stops the child too, and started again
  };
  struct Case {
    const char* name;
    bool upload;
    Then then;
  };
  const Case cases[] = {
      {"download, the child ends first", false, Then::child_ends_first},
      {"download, the child ends last", false, Then::child_ends_last},
      {"download, the folder paused", false, Then::folder_paused},
      {"upload, the child ends first", true, Then::child_ends_first},
      {"upload, the child ends last", true, Then::child_ends_last},
      {"upload, the folder paused", true, Then::folder_paused},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    server().clear_faults();
    const std::string folder_name = "F" + std::to_string(round);
    // Where each child's transfer waits: the download itself, or the start of the upload (a held
    // request that is let go after its task was paused stores nothing on the service).
    const std::string gate = c.upload ? "/api/v1/file/start_multi_upload" : "/api/v1/file/download/\\d+";
    std::vector<std::string> contents;
    for (int i = 0; i < kChildren; ++i) contents.push_back(seeded_bytes(2000 + i, 7000 + round * 100 + i));
    const int64_t service_parent = cloud().add_folder(0, "to" + std::to_string(round));
    int64_t service_folder = 0;
    if (c.upload) {
      for (int i = 0; i < kChildren; ++i) dir().write(folder_name + "/c" + std::to_string(i) + ".bin", contents[i]);
    } else {
      service_folder = cloud().add_folder(0, folder_name);
      for (int i = 0; i < kChildren; ++i) cloud().add_file(service_folder, "c" + std::to_string(i) + ".bin", contents[i]);
    }

    // The folder lists its children and is paused while their transfers wait.
    server().hold(gate, FakeServer::kForever);
    if (c.upload) {
      manager().upload_folder((dir() / folder_name).string(), 1, service_parent, 0, 0, 0, "{}");
    } else {
      manager().download_folder(1, service_folder, target().string(), folder_name, "{}");
    }
    const int64_t folder = wait_new_task();
    ASSERT_TRUE(wait_until([&] { return children(folder).size() == kChildren && server().count(gate) > 0; }));
    manager().pause_task({folder});
    ASSERT_TRUE(wait_until([&] { return all_stopped(folder); }));
    server().clear_faults();
    ASSERT_TRUE(wait_until([&] { return server().in_flight("/") == 0; }));
    server().clear_requests();

    // One child runs on its own start, held at the service; then the folder starts. The child is
    // the last the folder lists: a second entry of it would wait behind the running limit.
    const int64_t child = children(folder).back()->id;
    server().hold(gate, 1);
    manager().start_task({child});
    ASSERT_TRUE(wait_until([&] { return server().count(gate) == 1 && is_running(child); }));
    server().hold(gate, FakeServer::kForever);
    manager().start_task({folder});
    // Every running slot of the direction taken: the child and the folder's first other children.
    ASSERT_TRUE(wait_until([&] {
      int running = 0;
      for (const auto& each : children(folder)) running += is_running(each->id) ? 1 : 0;
      return running == TaskManager::kMaxRunningFileTasks;
    }));

    if (c.then == Then::child_ends_first) {
      ASSERT_TRUE(server().release_hold(0));
      ASSERT_TRUE(wait_until([&] { return task(child)->finish_time != 0; }));
      server().release_holds();
    } else if (c.then == Then::child_ends_last) {
      ASSERT_TRUE(server().release_hold(1));
      ASSERT_TRUE(wait_until([&] {
        for (const auto& other : children(folder)) {
          if (other->id != child && (other->finish_time == 0 || is_active(other->id))) return false;
        }
        return true;
      }));
      EXPECT_EQ(task(folder)->finish_time, 0) << "the folder ended before its child";
      EXPECT_TRUE(is_active(folder));
      server().release_holds();
    } else {
      manager().pause_task({folder});
      ASSERT_TRUE(wait_until([&] { return all_stopped(folder); }));
      EXPECT_EQ(task(child)->finish_time, 0);
      server().clear_faults();
      ASSERT_TRUE(wait_until([&] { return server().in_flight("/") == 0; }));
      server().clear_requests();
      manager().start_task({folder});
    }

    const auto done = wait_finished(folder);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->error, "");
    EXPECT_EQ(done->children_task_total, kChildren);
    EXPECT_EQ(done->children_task_success_num, kChildren);
    for (const auto& each : children(folder)) {
      EXPECT_NE(each->finish_time, 0) << "child " << each->id;
      EXPECT_EQ(each->error, "") << "child " << each->id;
    }
    // Each child transferred once: the one started alone too.
    if (c.then != Then::folder_paused) {
      EXPECT_EQ(server().count(gate), static_cast<std::size_t>(kChildren));
    }
    if (c.upload) {
      const auto uploaded = cloud().find_folder(service_parent, folder_name);
      ASSERT_TRUE(uploaded);
      std::vector<std::string> names;
      for (const auto& file : cloud().files()) {
        if (file.parent_id == uploaded->id) names.push_back(file.name);
      }
      EXPECT_EQ(names.size(), static_cast<std::size_t>(kChildren)) << "a child went up twice";
      for (int i = 0; i < kChildren; ++i) {
        const auto file = cloud().find_file(uploaded->id, "c" + std::to_string(i) + ".bin");
        ASSERT_TRUE(file) << i;
        EXPECT_EQ(file->bytes, contents[i]) << i;
      }
    } else {
      const auto local = target() / folder_name;
      EXPECT_EQ(entries(local).size(), static_cast<std::size_t>(kChildren)) << "a child was downloaded twice";
      for (int i = 0; i < kChildren; ++i) {
        EXPECT_EQ(TempDir::read(local / ("c" + std::to_string(i) + ".bin")), contents[i]) << i;
      }
    }
    ASSERT_TRUE(wait_until([&] { return all_stopped(folder); }));
  }

  // Once everything has ended, and the next report has carried the last rows, no task is reported
  // any more.
  const std::size_t ended_at = reports().progress_batches();
  ASSERT_TRUE(wait_until([&] { return reports().progress_batches() >= ended_at + 2; }, kTaskDeadline));
  const std::size_t rows = reports().progress_rows();
  ASSERT_TRUE(wait_until([&] { return reports().progress_batches() >= ended_at + 4; }, kTaskDeadline));
  EXPECT_EQ(reports().progress_rows(), rows) << "progress rows keep coming after every task ended";
}

}  // namespace
}  // namespace tidewell::test
