// The file upload task through the facade against the fake service: the direct upload, the
// fast upload, sources that cannot be uploaded, and what reaches the engine's sinks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "http_client/src/http_client.h"
#include "support/log_capture.h"
#include "transfer_manager/task/upload_file_task.h"
#include "error/error.h"
#include "upload_fixture.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

TEST_F(UploadTest, SmallNewFileGoesUpDirectAndIsStored) {
  const int64_t folder = cloud.add_folder(0, "docs");
  const std::string bytes = seeded_bytes(200000, 1);
  const auto path = dir.write("report.bin", bytes);
  LogCapture log;

  const int64_t id = upload_new(path, folder);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->size, 200000);
  EXPECT_EQ(task->transfer_size, 200000);
  EXPECT_EQ(task->display_name, "report.bin");

  // The fake holds the file byte for byte, and the record names it.
  const auto stored = cloud.find_file(folder, "report.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, bytes);
  EXPECT_EQ(upload_record(*task).server_id, stored->id);
  EXPECT_EQ(upload_record(*task).sha1, FakeCloud::sha1_hex(bytes));

  // Below the fast-upload size: the upload start is the first request, then one form POST with
  // the file part and the base64 of the last 32 bytes.
  EXPECT_EQ(cloud.server().count("/api/v1/file/try_fast_upload"), 0u);
  const auto starts = cloud.server().requests("/api/v1/file/start_multi_upload");
  ASSERT_EQ(starts.size(), 1u);
  const auto start_body = json::parse(starts[0].body);
  EXPECT_EQ(start_body.at("file_size"), 200000);
  EXPECT_EQ(start_body.at("folder_id"), folder);
  EXPECT_EQ(start_body.at("file_name"), "report.bin");
  EXPECT_EQ(start_body.at("sha1"), FakeCloud::sha1_hex(bytes));
  const auto uploads = cloud.server().requests("/direct_upload/.+", "POST");
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[0].content, bytes);
  EXPECT_EQ(uploads[0].header("fileTail"), FakeCloud::base64(bytes.substr(bytes.size() - 32)));

  // The upload address is logged with its signature masked.
  const std::string signature = cloud.sessions().at(0).upload_token;
  EXPECT_TRUE(log.contains("direct_upload_file, url:", "INFO")) << log.dump();
  EXPECT_TRUE(log.contains("?signature=" + signature.substr(0, 1) + "**" + signature.substr(signature.size() - 1)))
      << log.dump();
  EXPECT_EQ(log.dump().find(signature), std::string::npos) << log.dump();

  // The engine's sinks: the id was reported, and the last progress entry is the full size.
  EXPECT_TRUE(wait_until([&] { return reports().was_changed(id); }));
  expect_final_progress(id, 200000);
}

// A paused object whose cancelled request answers only after the task was started again and
// finished on a new object ends without touching the store: the new object's result stands.
TEST_F(UploadTest, LateEndOfAStoppedObjectLeavesTheRestartedResult) {
  const std::string bytes = seeded_bytes(30000, 11);
  const auto path = dir.write("late.bin", bytes);
  const int64_t id = upload_new(path);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  ASSERT_EQ(task->error, "");
  const int64_t server_id = upload_record(*task).server_id;
  ASSERT_NE(server_id, 0);

  // The stale object carries the record as it was when its start read it.
  auto stale_record = std::make_shared<UploadFileTask>(upload_record(*task));
  stale_record->server_id = 0;
  stale_record->sha1.clear();
  auto transferee = manager().transferee;
  auto stale = std::make_shared<upload_file_task>(id, stale_record, transferee->progress_manager->create_guard(id),
                                                  pplx::cancellation_token_source(), transferee,
                                                  Transmission_type::upload_file);
  stale->cancle_task();
  stale->finish_task(UserCanceled().what());

  const auto after = store().get_task({id}, nullptr).at(0);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, "");
  EXPECT_NE(after->finish_time, 0);
  EXPECT_EQ(after->transfer_size, 30000);
  EXPECT_EQ(upload_record(*after).server_id, server_id);
  EXPECT_EQ(upload_record(*after).sha1, FakeCloud::sha1_hex(bytes));
}

TEST_F(UploadTest, FileShorterThanTheTailIsPaddedWithZeros) {
  const auto path = dir.write("tiny.txt", "hello");
  const int64_t id = upload_new(path);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  const auto uploads = cloud.server().requests("/direct_upload/.+", "POST");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].header("fileTail"), FakeCloud::base64(std::string("hello") + std::string(27, '\0')));
  ASSERT_TRUE(cloud.find_file(0, "tiny.txt"));
  EXPECT_EQ(cloud.find_file(0, "tiny.txt")->bytes, "hello");
}

// Which uploads ask the service for a file with the same content first.
TEST_F(UploadTest, FastUploadIsTriedForLargeNewFilesOnly) {
  struct Case {
    const char* name;
    int64_t size;
    int kind;  // 0 new file, 1 new version, 2 collection
    bool asks;
  };
  const Case cases[] = {
      {"new file just below 5 MiB", 5242879, 0, false},
      {"new file of 5 MiB", 5242880, 0, true},
      {"new version of 5 MiB", 5242880, 1, false},
      {"collection upload of 5 MiB", 5242880, 2, false},
  };
  uint32_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.server().clear_requests();
    const std::string bytes = seeded_bytes(static_cast<std::size_t>(c.size), ++seed);
    const auto path = dir.write("case" + std::to_string(seed) + ".bin", bytes);
    int64_t id = 0;
    if (c.kind == 0) {
      id = upload_new(path);
    } else if (c.kind == 1) {
      const int64_t existing = cloud.add_file(0, "old.bin", "old");
      id = create([&] { manager().upload_file_for_new_version(path.string(), 1, existing, 0, "", ""); });
    } else {
      id = create([&] { manager().upload_file_for_collection(path.string(), 1, 77, 0, "", ""); });
    }
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(cloud.server().count("/api/v1/file/try_fast_upload"), c.asks ? 1u : 0u);
    EXPECT_EQ(cloud.server().count("/direct_upload/.+"), 1u);
    const auto stored = cloud.file(upload_record(*task).server_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    if (c.kind == 2) {
      const auto start = json::parse(cloud.server().requests("/api/v1/file/start_multi_upload")[0].body);
      EXPECT_EQ(start.value("from_process_id", 0), 77);
    }
  }
}

TEST_F(UploadTest, FastUploadHitSendsNoContent) {
  const std::string bytes = seeded_bytes(5242880, 3);
  cloud.add_file(0, "elsewhere.bin", bytes);
  const int64_t folder = cloud.add_folder(0, "target");
  const auto path = dir.write("same.bin", bytes);

  const int64_t id = upload_new(path, folder, R"({"batch_id":"b-7"})");
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->transfer_size, 5242880);
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), 0u);
  EXPECT_EQ(cloud.server().count("/direct_upload/.+"), 0u);
  const auto fast = cloud.server().requests("/api/v1/file/try_fast_upload");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(json::parse(fast[0].body).value("batch_id", ""), "b-7");
  const auto stored = cloud.find_file(folder, "same.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(upload_record(*task).server_id, stored->id);
  expect_final_progress(id, 5242880);
}

// A path that names a listening socket: it exists but cannot be opened for reading.
std::filesystem::path make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  return path;
}

TEST_F(UploadTest, SourceThatCannotBeReadEndsWithItsError) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string message_start;
  };
  std::filesystem::create_directories(dir / "a folder");
  const Case cases[] = {
      {"missing", dir / "nothing-here.bin", "try open file " + (dir / "nothing-here.bin").string() + " get error 2 "},
      {"a folder", dir / "a folder", "try open file " + (dir / "a folder").string() + " get error 21 "},
      {"a socket", make_socket(dir / "s"),
       "try open file " + (dir / "s").string() + " get error: not a regular file (socket) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const int64_t id = upload_new(c.path);
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    const auto error = json::parse(task->error);
    EXPECT_EQ(error.value("type", ""), "unknown_error");
    EXPECT_EQ(error.value("message", ""), c.message_start);
    EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] " + task->error, "ERROR")) << log.dump();
    wait_not_running(id);
  }
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), 0u);
  EXPECT_TRUE(cloud.files().empty());
}

TEST_F(UploadTest, SourceThatChangesSizeDuringTheUploadEndsWithAnError) {
  struct Case {
    const char* name;
    std::size_t new_size;
  };
  const Case cases[] = {{"grows", 300000}, {"shrinks", 1000}};
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.server().clear_requests();
    const auto path = dir.write(std::string(c.name) + ".bin", seeded_bytes(200000, ++seed));
    // The upload start is held until the test has changed the file: the size and SHA-1 were
    // read, the body is not sent yet.
    cloud.server().hold("/api/v1/file/start_multi_upload");
    const int64_t id = upload_new(path);
    ASSERT_TRUE(wait_until([&] { return cloud.server().count("/api/v1/file/start_multi_upload") == 1; }));
    std::filesystem::resize_file(path, c.new_size);
    cloud.server().release_holds();

    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, R"({"message":"file is changed, please try again","type":"unknown_error"})");
    for (const auto& entry : progress_of(id)) EXPECT_LE(entry.transfer_size, 200000);
  }
}

// A process that ends after the service took the file but before the result was stored leaves
// an unfinished task that already holds the file's SHA-1. Its next start asks the service
// first and adopts the stored file instead of uploading a second copy; a file the service does
// not hold yet (the earlier start stopped before sending it) goes up once.
TEST_F(UploadTest, ResumedTaskAdoptsTheFileAnEarlierStartUploaded) {
  struct Case {
    const char* name;
    std::size_t size;
    bool service_holds;
  };
  const Case cases[] = {
      {"direct upload, held", 200000, true},
      {"fast-upload size, held", 6 * 1024 * 1024, true},
      {"multipart, held", 9 * 1024 * 1024, true},
      {"direct upload, not held", 200000, false},
  };
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t folder = cloud.add_folder(0, c.name);
    const std::string bytes = seeded_bytes(c.size, ++seed);
    const auto path = dir.write("resumed" + std::to_string(seed) + ".bin", bytes);
    const int64_t id = upload_new(path, folder);
    const auto first = wait_finished(id);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->error, "");
    const int64_t server_id = upload_record(*first).server_id;
    if (!c.service_holds) cloud.set_in_trash(server_id, true);

    // The state the ended process leaves: the record as the hashing stored it, no result.
    UploadFileTask record = upload_record(*first);
    record.server_id = 0;
    store().update_upload_task(record, nullptr);
    store().update_task_info({id}, nullptr);
    close_manager();
    make_manager();
    cloud.server().clear_requests();
    manager().start_task({id});
    const auto second = wait_finished(id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error, "");

    std::size_t copies = 0;
    for (const auto& file : cloud.files()) copies += file.parent_id == folder && !file.in_trash ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(cloud.server().count("/api/v1/file/is_file_exist"), 1u);
    const auto stored = cloud.file(upload_record(*second).server_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(stored->in_trash, false);
    EXPECT_EQ(second->display_name, stored->name);
    if (c.service_holds) {
      EXPECT_EQ(stored->id, server_id);
      EXPECT_EQ(cloud.server().count("/api/v1/file/(try_fast_upload|start_multi_upload)"), 0u);
      EXPECT_EQ(second->transfer_size, static_cast<int64_t>(c.size));
    }
  }
}

TEST_F(UploadTest, StatusAndErrorOfAFailedUploadStartReachTheStore) {
  cloud.server().fail_with("/api/v1/file/start_multi_upload", 403, R"({"error":"no_permission"})");
  const auto path = dir.write("denied.bin", "content");
  const int64_t id = upload_new(path);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  const auto error = json::parse(task->error);
  EXPECT_EQ(error.value("type", ""), "server_error");
  EXPECT_EQ(error.at("response").value("error", ""), "no_permission");
  EXPECT_EQ(upload_record(*task).sha1, FakeCloud::sha1_hex("content"));
  EXPECT_EQ(task->size, 7);
  EXPECT_TRUE(wait_until([&] { return reports().was_changed(id); }));
  EXPECT_EQ(cloud.server().count("/direct_upload/.+"), 0u);
}

TEST_F(UploadTest, ChildOfAFolderTakesTheBatchIdOfItsParent) {
  const auto path = dir.write("big.bin", seeded_bytes(5242880, 9));
  const int64_t folder_task = store().add_upload_folder_task(dir.path().string(), 1, 0, 0, 0, 0,
                                                             R"({"batch_id":"from-folder"})", nullptr);
  const int64_t child = store().add_upload_file_task(path.string(), 1, 0, 0, 0, folder_task, 0, "", "{}", nullptr);
  engine().start_task({child}, upload_task_type);
  const auto task = wait_finished(child);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  const auto fast = cloud.server().requests("/api/v1/file/try_fast_upload");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(json::parse(fast[0].body).value("batch_id", ""), "from-folder");
  EXPECT_TRUE(wait_until([&] { return reports().was_changed(folder_task); }));
}

// libcurl sends a form body again by itself on a reused connection that was dropped; it rewinds
// the body through the seek callback, and the count of the request starts over.
TEST(DirectUploadProgress, RewoundBodyRestartsTheCount) {
  FakeCloud cloud;
  TempDir dir;
  const std::string bytes = seeded_bytes(200000, 5);
  const auto path = dir.write("f.bin", bytes);
  auto client = std::make_shared<Http_client>(cloud.host(), "");
  client->init();

  auto call = [&](auto start) {
    std::promise<json> done;
    start([&done](bool ok, json answer, CurlError& error) {
      done.set_value(ok ? answer : json{{"failed", error.get_error_msg()}});
    });
    return done.get_future().get();
  };
  const json session = call([&](GetMsgInfoCallback cb) {
    client->start_multi_upload(0, 200000, 0, 0, 0, 0, "f.bin", FakeCloud::sha1_hex(bytes), "", "",
                               pplx::cancellation_token::none(), cb);
  });
  ASSERT_FALSE(session.value("multi", true)) << session.dump();

  cloud.server().drop("/direct_upload/.+", 1);
  auto file = std::make_shared<FileStream>();
  ASSERT_TRUE(file->open(path, "rb"));
  std::mutex mutex;
  int64_t count = 0;
  int64_t highest = 0;
  const json answer = call([&](GetMsgInfoCallback cb) {
    client->direct_upload_file(
        200000, session.value("upload_url", ""), file,
        [&](bool restart, int64_t n) {
          std::lock_guard<std::mutex> lock(mutex);
          if (restart) count = 0;
          count += n;
          highest = std::max(highest, count);
        },
        pplx::cancellation_token::none(), cb);
  });
  EXPECT_TRUE(answer.contains("id")) << answer.dump();
  EXPECT_EQ(cloud.server().count("/direct_upload/.+"), 2u);
  client->uninit();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(count, 200000);
  EXPECT_EQ(highest, 200000);
}

}  // namespace
}  // namespace tidewell::test
