// A multipart upload whose upload server cannot be reached, with the smallest block size the
// service may name: the pass holds no more blocks than it has in flight, queues nothing after
// its first failure and ends the task, however many blocks the file has (up to the most a
// multipart upload may have).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "transfer_manager/task/upload_file_task.h"
#include "upload_fixture.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

// A loopback port nothing listens on: connections to it are refused.
int refused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(UploadTest, PassWithOneByteBlocksAndAnUnreachableUploadServerEndsAtItsFirstFailure) {
  const std::string upload_server = "http://127.0.0.1:" + std::to_string(refused_port()) + "/upload_server";
  cloud.server().on("POST", "/api/v1/file/start_multi_upload",
                    [upload_server](const httplib::Request&, httplib::Response& res) {
                      res.status = 200;
                      res.set_content(json{{"multi", true},
                                           {"upload_server", upload_server},
                                           {"upload_id", "up-runaway"},
                                           {"upload_token", "utok"},
                                           {"checksum", "ck"},
                                           {"block_size", 1}}
                                          .dump(),
                                      "application/json");
                    });
  // As many one-byte blocks as a multipart upload may have.
  const std::string bytes = seeded_bytes(upload_file_task::kMaxBlockCount, 5);
  const auto path = dir.write("runaway.bin", bytes);
  LogCapture log;
  const int64_t id = upload_new(path);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(json::parse(task->error).value("type", ""), "network_error") << task->error;
  wait_not_running(id);

  // Only the blocks of the first window were read (and those of the first uploads handed to
  // the client); once the first
  // failed, nothing more was queued, and the failures of the others were logged once together.
  const auto prefix = "task[" + std::to_string(id) + "] ";
  const auto handed = log.count(prefix + "upload block [index ");
  EXPECT_GE(handed, 1u);
  EXPECT_LE(handed, static_cast<std::size_t>(upload_file_task::kBlocksInFlight));
  EXPECT_LE(log.count(prefix + "check block [index "),
            static_cast<std::size_t>(upload_file_task::kBlocksInFlight + upload_file_task::kBlocksReadAhead));
  EXPECT_LE(log.count("more block uploads of the stopped pass failed"), 1u);
  EXPECT_EQ(cloud.server().count("/api/v1/file/is_file_exist"), 1u);
  EXPECT_TRUE(cloud.files().empty());
}

}  // namespace
}  // namespace tidewell::test
