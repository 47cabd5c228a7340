// A folder upload that has to leave part of the local folder out ends in partial failure and
// names each path it left out; the rest of the folder is uploaded.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "folder_upload_fixture.h"
#include "support/bound_socket.h"
#include "support/log_capture.h"
#include "transfer_manager/task/transferee_utility.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;
namespace tu = transferee_utility;

const char* const kPartialFailure = R"({"type":"partial_failure"})";

class LeftOutTest : public FolderUploadTest {
 protected:
  void TearDown() override {
    tu::set_file_flags_reader(nullptr);
    FolderUploadTest::TearDown();
  }
  std::string name_;  // the folder of the current case
};

TEST_F(LeftOutTest, EachKindEndsInPartialFailureAndIsLogged) {
  struct Case {
    const char* label;
    // Makes the entry below `top` and returns the path the task must name as left out.
    std::function<fs::path(const fs::path& top)> make;
  };
  std::shared_ptr<BoundSocket> socket;
  const Case cases[] = {
      {"name not valid UTF-8",
       [&](const fs::path&) { return dir().write(name_ + "/bad\xff.txt", "bad"); }},
      {"folder name not valid UTF-8",
       [&](const fs::path& top) {
         dir().write(name_ + "/dir\xfe/inner.txt", "inner");
         return top / "dir\xfe";
       }},
      {"pipe",
       [&](const fs::path& top) {
         EXPECT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
         return top / "pipe";
       }},
      {"socket",
       [&](const fs::path& top) {
         socket = std::make_shared<BoundSocket>(top / "sock");
         EXPECT_TRUE(socket->bound());
         return top / "sock";
       }},
      {"link to nothing",
       [&](const fs::path& top) {
         fs::create_symlink(top / "missing", top / "dangling");
         return top / "dangling";
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    name_ = "Top" + std::to_string(n++);
    const fs::path top = dir() / name_;
    dir().write(name_ + "/ok.txt", "ok");
    dir().write(name_ + "/sub/deep.txt", "deep");
    const fs::path left = c.make(top);
    LogCapture log;
    const int64_t parent = cloud().add_folder(0, "p" + name_);
    const int64_t id = upload_folder(top, parent);
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, kPartialFailure);
    const int64_t server_top = server_folder(parent, name_);
    EXPECT_EQ(server_bytes(server_top, "ok.txt"), "ok");
    EXPECT_EQ(server_bytes(server_folder(server_top, "sub"), "deep.txt"), "deep");
    EXPECT_TRUE(log.contains(left.string(), "ERROR")) << log.dump();
    EXPECT_EQ(log.count("upload folder restart"), 1u);
  }
}

// A sub-folder that was a folder when it was listed and cannot be opened when its turn comes:
// Top/a/sub is a link to a folder outside Top, taken away between the two. The scan is breadth
// first, so Top/a/sub is opened only after Top/b (and Top/b/c when b came first) was listed;
// the hidden-file check asks the flags reader about every entry it examines, and its first call
// after the scan's call for Top/a/sub comes in between. (The level walk that creates the
// folders asks about Top/a/sub once before the scan.)
TEST_F(LeftOutTest, ASubFolderThatCannotBeListedEndsInPartialFailure) {
  const fs::path top = dir() / "Top";
  const fs::path target = dir() / "elsewhere";
  const fs::path sub = top / "a" / "sub";
  dir().write("elsewhere/never.txt", "never");
  dir().write("Top/ok.txt", "ok");
  dir().write("Top/b/c/t.txt", "t");
  fs::create_directories(top / "a");
  fs::create_directory_symlink(target, sub);
  struct Seen {
    std::mutex mutex;
    int calls_for_sub = 0;
    bool done = false;
  };
  auto seen = std::make_shared<Seen>();
  tu::set_file_flags_reader([seen, sub, target](const fs::path& path) {
    std::lock_guard lock(seen->mutex);
    if (path == sub) {
      ++seen->calls_for_sub;
    } else if (seen->calls_for_sub >= 2 && !seen->done) {
      seen->done = true;
      fs::remove_all(target);
    }
    return 0u;
  });
  LogCapture log;
  const int64_t parent = cloud().add_folder(0, "target");
  const int64_t id = upload_folder(top, parent, R"({"enable_upload_hidden_files":false})");
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_TRUE(seen->done);
  }
  EXPECT_EQ(task->error, kPartialFailure);
  const int64_t server_top = server_folder(parent, "Top");
  EXPECT_EQ(server_bytes(server_top, "ok.txt"), "ok");
  EXPECT_EQ(server_bytes(server_folder(server_folder(server_top, "b"), "c"), "t.txt"), "t");
  EXPECT_TRUE(log.contains(sub.string() + " can not be listed: 2 No such file or directory, left out", "ERROR"))
      << log.dump();
}

TEST_F(LeftOutTest, ASubFolderWithoutPermissionEndsInPartialFailure) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which lists a folder of mode 000; "
                    "ASubFolderThatCannotBeListedEndsInPartialFailure covers the unlistable folder";
  }
  const fs::path top = dir() / "Top";
  dir().write("Top/ok.txt", "ok");
  dir().write("Top/locked/x.txt", "x");
  ASSERT_EQ(::chmod((top / "locked").c_str(), 0), 0);
  LogCapture log;
  const int64_t parent = cloud().add_folder(0, "target");
  const int64_t id = upload_folder(top, parent);
  const auto task = wait_finished(id);
  ::chmod((top / "locked").c_str(), 0755);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, kPartialFailure);
  EXPECT_EQ(server_bytes(server_folder(parent, "Top"), "ok.txt"), "ok");
  EXPECT_TRUE(log.contains((top / "locked").string() + " can not be listed: 13 Permission denied, left out", "ERROR"))
      << log.dump();
}

}  // namespace
}  // namespace tidewell::test
