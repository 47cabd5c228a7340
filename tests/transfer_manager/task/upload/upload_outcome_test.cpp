// How a file upload ends: sources that are no regular file are refused before anything opens
// them, an answer that names no file is an error, and a file moved or removed while the
// service's answer is pending does not undo the upload the service confirmed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "support/log_capture.h"
#include "upload_fixture.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

// Holds the answers of a route until the test lets them go; lets go by itself when destroyed,
// so a failing test never leaves a server thread waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST_F(UploadTest, SourceThatIsNoRegularFileIsRefusedBeforeItIsOpened) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* kind;
  };
  // A FIFO without a writer would hold open() for ever; /dev/zero would be read for ever.
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, dir / "link-to-pipe");
  const Case cases[] = {
      {"a FIFO", fifo, "FIFO"},
      {"a link to a FIFO", dir / "link-to-pipe", "FIFO"},
      {"a character device", "/dev/zero", "character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = upload_new(c.path);
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    const auto error = json::parse(task->error);
    EXPECT_EQ(error.value("type", ""), "unknown_error");
    EXPECT_EQ(error.value("message", ""),
              "try open file " + c.path.string() + " get error: not a regular file (" + c.kind + ") ");
    wait_not_running(id);
  }
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), 0u);
  EXPECT_TRUE(cloud.files().empty());
}

// An answer that ends an upload but names no usable file id: the service holds nothing the
// task could point to, so the task ends with an error that quotes the answer. The same holds
// for a fast-upload hit and for an existence check that says the file is there.
TEST_F(UploadTest, UploadAnswerWithoutAFileIdIsAnError) {
  struct Case {
    const char* name;
    bool multipart;
    json answer;
    const char* request;
    const char* route;    // the route that gives `answer` (for the rest of the table); nullptr:
                          // the upload's last request
    int64_t size;         // of the file (the fast-upload request is only made from 5 MiB on)
    const char* dropped;  // a route whose connections close without an answer, or nullptr
  };
  const json no_id_file = json{{"is_file_existed", true}, {"file_info", json{{"id", 0}, {"name", "a.bin"}}}};
  const json no_file_info = json{{"is_file_existed", true}};
  const json exists_id_0 = json{{"is_file_existed", true}, {"id", 0}, {"name", "a.bin"}};
  const json exists_no_id = json{{"is_file_existed", true}, {"name", "a.bin"}};
  const Case cases[] = {
      {"direct, empty", false, json::object(), "direct upload", nullptr, 150000, nullptr},
      {"direct, id not a number", false, json{{"id", "abc"}}, "direct upload", nullptr, 150000, nullptr},
      {"direct, id 0", false, json{{"id", 0}, {"name", "a.bin"}}, "direct upload", nullptr, 150000, nullptr},
      {"multipart, empty finish", true, json::object(), "finish_upload", nullptr, 150000, nullptr},
      {"multipart, negative id", true, json{{"id", -4}}, "finish_upload", nullptr, 150000, nullptr},
      {"fast upload hit, id 0", false, no_id_file, "try_fast_upload", "/api/v1/file/try_fast_upload",
       6 << 20, nullptr},
      {"fast upload hit, no file info", false, no_file_info, "try_fast_upload", "/api/v1/file/try_fast_upload",
       6 << 20, nullptr},
      {"existence check after a lost upload answer, id 0", false, exists_id_0, "is_file_exist",
       "/api/v1/file/is_file_exist", 150000, "/direct_upload/.+"},
      {"existence check after an expired address, no id", true, exists_no_id, "is_file_exist",
       "/api/v1/file/is_file_exist", 150000, nullptr},
  };
  uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_multi_threshold(c.multipart ? 1 : int64_t{1} << 40);
    cloud.set_block_size(64 * 1024);
    const std::string route =
        c.route != nullptr ? c.route : (c.multipart ? "/upload_server/finish_upload" : "/direct_upload/.+");
    const json answer = c.answer;
    cloud.server().on("POST", route, [answer](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(answer.dump(), "application/json");
    });
    if (c.dropped != nullptr) cloud.server().drop(c.dropped, FakeServer::kForever);
    if (std::string(c.request) == "is_file_exist" && c.dropped == nullptr) {
      // The upload address expired: the recovery asks whether the file arrived anyway.
      cloud.server().fail_with("/upload_server/finish_upload", 400, json{{"error", "url expired!"}}.dump());
    }
    ++seed;
    const auto path = dir.write("f" + std::to_string(seed) + ".bin", seeded_bytes(static_cast<size_t>(c.size), seed));
    const int64_t id = upload_new(path);
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error,
              json({{"message", std::string(c.request) + " answer has no file id: " + answer.dump()},
                    {"type", "unknown_error"}})
                  .dump());
    EXPECT_EQ(upload_record(*task).server_id, 0);
    wait_not_running(id);
    cloud.server().clear_faults();
  }
}

// A new version's answer without a file id: the record keeps the file it names already, and
// the upload succeeds.
TEST_F(UploadTest, NewVersionAnsweredWithoutAFileIdKeepsItsFile) {
  struct Case {
    const char* name;
    bool multipart;
    const char* route;  // answers {} (with "is_file_existed" for the existence check)
    bool expired;       // the finishing request says the address expired first
    bool lost;          // the direct upload's connection closes without an answer first
  };
  const Case cases[] = {
      {"direct upload", false, "/direct_upload/.+", false, false},
      {"multipart finish", true, "/upload_server/finish_upload", false, false},
      {"existence check after an expired address", true, "/api/v1/file/is_file_exist", true, false},
      {"existence check after a lost answer", false, "/api/v1/file/is_file_exist", false, true},
  };
  uint32_t seed = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.set_multi_threshold(c.multipart ? 1 : int64_t{1} << 40);
    cloud.set_block_size(64 * 1024);
    const bool check = c.expired || c.lost;
    const json answer = check ? json{{"is_file_existed", true}} : json::object();
    cloud.server().on("POST", c.route, [answer](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(answer.dump(), "application/json");
    });
    if (c.expired) {
      cloud.server().fail_with("/upload_server/finish_upload", 400, json{{"error", "url expired!"}}.dump());
    }
    if (c.lost) cloud.server().drop("/direct_upload/.+", FakeServer::kForever);
    ++seed;
    const std::string name = "v" + std::to_string(seed) + ".bin";
    const int64_t file_id = cloud.add_file(0, name, "older contents");
    const auto path = dir.write(name, seeded_bytes(150000, seed));
    LogCapture log;
    const int64_t id =
        create([&] { manager().upload_file_for_new_version(path.string(), 1, file_id, 0, "", ""); });
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(upload_record(*task).server_id, file_id);
    if (c.expired) {
      EXPECT_TRUE(log.contains(fmt::format("task[{}] file is already upload, file_info_.server_id:0, "
                                           "file_info_.file_name:{}",
                                           id, name),
                               "ERROR"))
          << log.dump();
    }
    wait_not_running(id);
    cloud.server().clear_faults();
  }
}

// The service answered the direct upload with a file id: the upload is done, whatever became
// of the local path while the answer was on its way. Only the bytes sent count, and they came
// from the open file.
TEST_F(UploadTest, DirectUploadConfirmedByTheServiceSucceedsWhateverBecameOfThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  };
  const Case cases[] = {
      {"moved", [](const std::filesystem::path& p) { std::filesystem::rename(p, p.string() + ".moved"); }},
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"replaced by a longer file",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::ofstream(p, std::ios::binary) << std::string(500000, 'x');
       }},
  };
  int64_t next_id = 9000;
  uint32_t seed = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    const int64_t server_id = ++next_id;
    cloud.server().on("POST", "/direct_upload/.+", [gate, server_id](const httplib::Request&, httplib::Response& res) {
      gate->wait();
      res.status = 200;
      res.set_content(json{{"id", server_id}, {"name", "kept.bin"}}.dump(), "application/json");
    });
    const std::string bytes = seeded_bytes(200000, ++seed);
    const auto path = dir.write(std::string(c.name) + ".bin", bytes);
    const int64_t id = upload_new(path);
    ASSERT_TRUE(gate->wait_for_waiter());
    c.change(path);
    gate->open();

    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(upload_record(*task).server_id, server_id);
    const auto sent = cloud.server().requests("/direct_upload/.+");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().parts.at(0).content, bytes);
    expect_final_progress(id, static_cast<int64_t>(bytes.size()));
    wait_not_running(id);
  }
}

}  // namespace
}  // namespace tidewell::test
