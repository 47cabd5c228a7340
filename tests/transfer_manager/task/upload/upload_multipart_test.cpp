// The multipart route of the file upload and its recovery from failed requests, through the
// facade against the fake service on a real task database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "support/log_capture.h"
#include "transfer_manager/task/upload_file_task.h"
#include "upload_fixture.h"

namespace tidewell::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Most sizes here are written as multiples of this block size, so the block count can be read off
// them: kBlock * 5 / 2 is 163840 bytes, which goes up as blocks of 65536, 65536 and 32768. Tests
// that need other blocks call set_block_size again before they create the upload.
constexpr int64_t kBlock = 64 * 1024;

class MultipartTest : public UploadTest {
 protected:
  // With the threshold at 1, even files far below one block take the multipart route; the tests
  // with a 1000-byte file and with a single block rely on that. The base SetUp runs first, and
  // both settings must be in place before an upload is created.
  void SetUp() override {
    UploadTest::SetUp();
    cloud.set_multi_threshold(1);
    cloud.set_block_size(kBlock);
  }

  // The (index, sha1) query pairs of the block uploads, in arrival order.
  std::vector<std::pair<int64_t, std::string>> sent_blocks() {
    // Built from the fake's request log, so a block sent twice is listed twice, refused blocks are
    // listed too, and clear_requests() empties the result. A missing block_index becomes 0, which
    // no expectation here accepts because blocks count from 1.
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& r : cloud.server().requests("/upload_server/multi_upload")) {
      out.emplace_back(std::stoll(r.query_value("block_index").value_or("0")), r.query_value("sha1").value_or(""));
    }
    return out;
  }

  // The lookup takes the task id, path, content hash and size together, so `bytes` has to be the
  // content the upload was started with. The result is null when there is no such record, which
  // the tests use as a plain yes or no.
  std::shared_ptr<MultiUploadTask> stored_record(int64_t id, const std::filesystem::path& path,
                                                 const std::string& bytes) {
    return store().get_multi_upload_record(id, path.string(), FakeCloud::sha1_hex(bytes),
                                           static_cast<int64_t>(bytes.size()), nullptr);
  }
};

TEST_F(MultipartTest, FileOfTwoAndAHalfBlocksGoesUpAsThreeBlocks) {
  const int64_t folder = cloud.add_folder(0, "docs");
  const std::string bytes = seeded_bytes(kBlock * 5 / 2, 1);
  const auto path = dir.write("two-and-a-half.bin", bytes);
  const int64_t id = upload_new(path, folder);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");

  auto blocks = sent_blocks();
  // Several blocks may be on their way at once, so arrival order says nothing; sorting the pairs
  // puts them in index order. The size is asserted before the loop indexes the vector.
  std::sort(blocks.begin(), blocks.end());
  ASSERT_EQ(blocks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[i].first, i + 1);
    // substr cuts the last block short by itself: for i = 2 it starts at 131072 and returns the
    // remaining 32768 bytes.
    EXPECT_EQ(blocks[i].second, FakeCloud::sha1_hex(bytes.substr(i * kBlock, kBlock)));
  }
  const auto finishes = cloud.server().requests("/upload_server/finish_upload");
  ASSERT_EQ(finishes.size(), 1u);
  const auto parts = json::parse(finishes[0].body).at("upload_parts");
  ASSERT_EQ(parts.size(), 3u);
  // The parts are not sorted first, unlike the blocks above: the finishing request itself must
  // list them in the order 1, 2, 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parts[i].value("id", 0), i + 1);
  EXPECT_EQ(finishes[0].query_value("filename"), "two-and-a-half.bin");

  const auto stored = cloud.find_file(folder, "two-and-a-half.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, bytes);
  EXPECT_EQ(upload_record(*task).server_id, stored->id);
  // A finished upload keeps its multipart record.
  EXPECT_TRUE(stored_record(id, path, bytes));
  expect_final_progress(id, static_cast<int64_t>(bytes.size()));
}

// An exact multiple is the edge case of the block count: 131072 bytes are two full blocks, and
// rounding up carelessly would add a third, empty one.
TEST_F(MultipartTest, FileOfWholeBlocksSendsNoEmptyBlock) {
  const std::string bytes = seeded_bytes(kBlock * 2, 2);
  const auto path = dir.write("two.bin", bytes);
  const auto task = wait_finished(upload_new(path));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(sent_blocks().size(), 2u);
  EXPECT_EQ(cloud.find_file(0, "two.bin")->bytes, bytes);
}

TEST_F(MultipartTest, BlocksAnsweredAfterRandomDelaysSendOneFinishRequest) {
  std::mt19937 random(7);
  // Twelve blocks are expected, so 24 delays are more than enough. Each lies between 0 and 119 ms,
  // and the fixed seed gives the same series on every run.
  for (int i = 0; i < 24; ++i) {
    cloud.server().delay("/upload_server/multi_upload", milliseconds(random() % 120), 1);
  }
  // 786332 bytes: eleven full blocks and a last one of 65436.
  const std::string bytes = seeded_bytes(kBlock * 12 - 100, 3);
  const auto path = dir.write("delayed.bin", bytes);
  const auto task = wait_finished(upload_new(path));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(sent_blocks().size(), 12u);
  // With answers coming back out of order, the block with the highest index need not be the last
  // one answered. Exactly one finishing request shows that completion is decided once, when all
  // blocks are in.
  EXPECT_EQ(cloud.server().count("/upload_server/finish_upload"), 1u);
  EXPECT_EQ(cloud.find_file(0, "delayed.bin")->bytes, bytes);
}

TEST_F(MultipartTest, FileShrinkingDuringAPassEndsTheTask) {
  const std::string bytes = seeded_bytes(kBlock * 30, 8);
  const auto path = dir.write("shrinks.bin", bytes);
  // Slow blocks keep the pass waiting for room in the client's block queue.
  cloud.server().delay("/upload_server/multi_upload", milliseconds(300));
  const int64_t id = upload_new(path);
  // A block request in the log means the session was already opened for the full 30 blocks.
  // Shrinking the file earlier could simply produce an upload of a smaller file.
  ASSERT_TRUE(wait_until([&] { return cloud.server().count("/upload_server/multi_upload") >= 1; }));
  std::filesystem::resize_file(path, kBlock * 3);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, R"({"message":"file is changed, please try again","type":"unknown_error"})");
  EXPECT_EQ(cloud.server().count("/upload_server/finish_upload"), 0u);
  // Fewer than 30 requests shows that the pass stopped partway, where the file now ends after 3
  // blocks, and did not go on through the original block count.
  EXPECT_LT(cloud.server().count("/upload_server/multi_upload"), 30u);
  wait_not_running(id);
}

// Opens a multipart session on the fake and puts blocks 1..k of `bytes` there, the way an
// earlier start of the task would have left it.
json open_session_with_blocks(FakeCloud& cloud, const std::string& name, const std::string& bytes, int k) {
  // This speaks HTTP to the fake directly, without the transfer manager, so the task database
  // knows nothing of the session; add_task_with_session stores that half. Both are needed before a
  // task can continue the upload.
  httplib::Client client(cloud.host());
  const json start = {{"folder_id", 0},
                      {"file_name", name},
                      {"file_size", bytes.size()},
                      {"sha1", FakeCloud::sha1_hex(bytes)}};
  auto res = client.Post("/api/v1/file/start_multi_upload", start.dump(), "application/json");
  EXPECT_TRUE(res && res->status == 200);
  const json session = json::parse(res->body);
  for (int i = 1; i <= k; ++i) {
    // Block indexes count from 1 and offsets from 0: block 4 covers bytes 196608 to 262143.
    const std::string block = bytes.substr((i - 1) * kBlock, kBlock);
    httplib::Params params{{"upload_id", session.value("upload_id", "")},
                           {"upload_token", session.value("upload_token", "")},
                           {"checksum", session.value("checksum", "")},
                           {"block_index", std::to_string(i)},
                           {"sha1", FakeCloud::sha1_hex(block)}};
    const std::string target = httplib::append_query_params("/upload_server/multi_upload", params);
    auto put = client.Post(target, block, "application/octet-stream");
    EXPECT_TRUE(put && put->status == 200);
  }
  // Drops the requests made here, so that later counts hold only what the task sends; otherwise a
  // check for zero start_multi_upload requests would fail on the one above.
  cloud.server().clear_requests();
  return session;
}

// Stores an upload task of `path` whose multipart upload is `session`, and returns its id.
int64_t add_task_with_session(TransferTaskStorage& store, const std::filesystem::path& path,
                              const std::string& bytes, const json& session) {
  // The task is added first because the multipart record is tied to the id this returns. Nothing
  // is started here; the caller does that with start_task.
  const int64_t id = store.add_upload_file_task(path.string(), 1, 0, 0, 0, 0, 0, "", "", nullptr);
  MultiUploadTask stored;
  stored.task_id = id;
  stored.local_path = path.string();
  // Hash, size and path are what the record is looked up by, so they must describe the file as it
  // is on disk.
  stored.sha1 = FakeCloud::sha1_hex(bytes);
  stored.size = static_cast<int64_t>(bytes.size());
  stored.upload_server = session.value("upload_server", "");
  stored.upload_id = session.value("upload_id", "");
  stored.upload_token = session.value("upload_token", "");
  stored.checksum = session.value("checksum", "");
  // This must be the size the session's blocks were cut with. With any other value the indexes
  // already on the upload server would stand for different byte ranges.
  stored.block_size = kBlock;
  store.add_record(stored, nullptr);
  return id;
}

TEST_F(MultipartTest, StoredUploadContinuesWithTheMissingBlocksOnly) {
  const std::string bytes = seeded_bytes(kBlock * 6, 4);
  const auto path = dir.write("resume.bin", bytes);
  const json session = open_session_with_blocks(cloud, "resume.bin", bytes, 4);

  const int64_t id = add_task_with_session(store(), path, bytes, session);

  // The missing blocks are slow, so that a progress report sees the pass under way.
  cloud.server().delay("/upload_server/multi_upload", milliseconds(1500));
  // The capture has to exist before the task starts, or the line about continuing could be logged
  // before anyone listens.
  LogCapture log;
  manager().start_task({id});
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] continue multi upload")) << log.dump();
  // One get_uploads request and no start_multi_upload request together show that the task asked
  // which blocks exist and kept the old session. Of six blocks, only 5 and 6 (bytes 262144 to
  // 393215) may then be sent.
  EXPECT_EQ(cloud.server().count("/upload_server/get_uploads"), 1u);
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), 0u);
  auto blocks = sent_blocks();
  std::sort(blocks.begin(), blocks.end());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].first, 5);
  EXPECT_EQ(blocks[1].first, 6);
  EXPECT_EQ(cloud.find_file(0, "resume.bin")->bytes, bytes);

  // Progress starts at the four blocks the upload server held.
  expect_final_progress(id, static_cast<int64_t>(bytes.size()));
  const auto entries = progress_of(id);
  ASSERT_GE(entries.size(), 2u);
  for (const auto& entry : entries) {
    // An entry is either 0 or at least 262144, the four blocks already held. A value in between,
    // such as 65536, would mean that only the blocks of this start were counted.
    EXPECT_TRUE(entry.transfer_size == 0 || entry.transfer_size >= 4 * kBlock) << entry.transfer_size;
  }
}

TEST_F(MultipartTest, PauseWithBlocksInFlightKeepsTheUploadForTheNextStart) {
  const std::string bytes = seeded_bytes(kBlock * 8, 5);
  const auto path = dir.write("paused.bin", bytes);
  // The blocks are held until the pause is in.
  cloud.server().hold("/upload_server/multi_upload", FakeServer::kForever);
  const int64_t id = upload_new(path);
  ASSERT_TRUE(wait_until([&] { return cloud.server().count("/upload_server/multi_upload") >= 1; }));
  // The pause goes in while every block is still held; releasing first could let the upload finish
  // before it is paused. Waiting for the task to stop afterwards keeps the second start from
  // overlapping the first.
  manager().pause_task({id});
  cloud.server().release_holds();
  wait_not_running(id);
  auto task = TransferFixture::task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
  // This record is what the next start continues from.
  EXPECT_TRUE(stored_record(id, path, bytes));

  cloud.server().clear_faults();
  cloud.server().clear_requests();
  manager().start_task({id});
  task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(cloud.server().count("/upload_server/get_uploads"), 1u);
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), 0u);
  // Still a single session on the fake after two starts: the second one reused the first one's
  // upload.
  EXPECT_EQ(cloud.sessions().size(), 1u);
  EXPECT_EQ(cloud.find_file(0, "paused.bin")->bytes, bytes);
}

// A paused upload stores the bytes it transferred (the blocks the upload server confirmed among
// them), not the progress report before the pause; it stays unfinished.
TEST_F(MultipartTest, PausedUploadStoresWhatItTransferred) {
  constexpr int kAnswered = 5;  // the upload server confirms these blocks, then answers no more
  // Shared between the test and the handler threads: `seen` and `open` are read and written only
  // under `mutex`. Handlers past the first kAnswered requests wait on `cv` until `open` is set.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    int seen = 0;
    bool open = false;
    void release() {
      {
        // The inner scope gives the mutex back before notify_all, so that woken handlers can take
        // it at once. Setting the flag under the mutex keeps a handler from missing the wake-up
        // between its check and its wait.
        std::lock_guard lock(mutex);
        open = true;
      }
      cv.notify_all();
    }
  };
  // Held by shared_ptr because the handler below keeps its own copy; the gate then outlives the
  // test body if a request is still being answered.
  auto gate = std::make_shared<Gate>();
  // The held answers go on every way out of the test.
  const std::unique_ptr<Gate, std::function<void(Gate*)>> release_at_end(gate.get(), [](Gate* g) { g->release(); });
  cloud.server().on("POST", "/upload_server/multi_upload", [gate](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(gate->mutex);
    // Requests 1 to 5 are confirmed; from the sixth on they wait and then get a 503. The wait
    // gives up the mutex, so further requests can still be counted meanwhile.
    if (++gate->seen > kAnswered) {
      gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
      res.status = 503;
      return;
    }
    res.status = 200;
    const json part = {{"id", std::stoll(req.get_param_value("block_index"))}, {"size", req.body.size()},
                       {"sha1", req.get_param_value("sha1")}};
    res.set_content(json{{"upload_part", part}}.dump(), "application/json");
  });
  const std::string bytes = seeded_bytes(kBlock * 21, 6);
  const auto path = dir.write("half.bin", bytes);
  const int64_t id = upload_new(path);
  // A block goes out only once an earlier one is back: with 2 x kAnswered requests in, the
  // confirmed blocks are counted.
  ASSERT_TRUE(wait_until([&] { return cloud.server().count("/upload_server/multi_upload") >= 2 * kAnswered; }));
  manager().pause_task({id});
  wait_not_running(id);
  // The stored size may be written a little after the task stops, hence the wait. It must reach at
  // least 5 * 65536 = 327680 bytes, and the check below keeps it within the 1376256 bytes of the
  // file.
  EXPECT_TRUE(wait_until([&] { return TransferFixture::task(id)->transfer_size >= kAnswered * kBlock; }))
      << TransferFixture::task(id)->transfer_size;
  const auto task = TransferFixture::task(id);
  EXPECT_LE(task->transfer_size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
}

TEST_F(MultipartTest, UnusableBlockSizeEndsTheTaskBeforeAnyBlock) {
  // Zero, a negative size, and one byte more than 1 GiB (1073741825). Each goes into the file
  // name, so every round uploads a different file.
  for (const int64_t block_size : {int64_t{0}, int64_t{-5}, (int64_t{1} << 30) + 1}) {
    SCOPED_TRACE(block_size);
    cloud.set_block_size(block_size);
    cloud.server().clear_requests();
    const std::string bytes = seeded_bytes(1000, 6);
    const auto path = dir.write("b" + std::to_string(block_size) + ".bin", bytes);
    const int64_t id = upload_new(path);
    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    const auto error = json::parse(task->error);
    EXPECT_EQ(error.value("type", ""), "unknown_error");
    EXPECT_EQ(error.value("message", ""), "invalid block size " + std::to_string(block_size));
    EXPECT_EQ(cloud.server().count("/upload_server/.*"), 0u);
    // No record may stay behind, because a later start would continue from it with the same
    // unusable block size.
    EXPECT_FALSE(stored_record(id, path, bytes));
  }
}

// The block count a block size makes is bounded: past the bound the task ends before any block
// or finishing request; up to it the pass runs (its blocks are refused here, so that a pass of
// many blocks ends at its first one).
struct BlockCountCase {
  const char* name;
  int64_t file_size;
  int64_t block_size;
  bool stored;     // the block size comes from a stored upload being continued, not the start answer
  int64_t blocks;  // the count named in the error; 0: the pass runs
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in test output;
// without it the parameter would appear as raw bytes.
void PrintTo(const BlockCountCase& c, std::ostream* os) { *os << c.name; }

class BlockCount : public MultipartTest, public ::testing::WithParamInterface<BlockCountCase> {};

// Taken from the uploader's own header, so the cases below stay right at the edge if the limit
// changes.
constexpr int64_t kBound = upload_file_task::kMaxBlockCount;

// The count is size divided by block size, rounded up. At 2 bytes a block, 2 * kBound + 1 bytes
// make kBound full blocks and one of a single byte, one too many; 2 * kBound - 1 bytes make kBound
// - 1 full blocks and a short one, exactly the bound.
const BlockCountCase kBlockCountCases[] = {
    {"one-byte blocks, one past the bound", kBound + 1, 1, false, kBound + 1},
    {"a short last block counts", 2 * kBound + 1, 2, false, kBound + 1},
    {"the bound exactly", 2 * kBound, 2, false, 0},
    {"the bound with a short last block", 2 * kBound - 1, 2, false, 0},
    {"a stored upload past the bound", kBound + 1, 1, true, kBound + 1},
};

TEST_P(BlockCount, TooManyBlocksEndTheTaskBeforeAnyRequestToTheUploadServer) {
  const BlockCountCase& c = GetParam();
  const std::string bytes = seeded_bytes(static_cast<std::size_t>(c.file_size), 13);
  const auto path = dir.write("many.bin", bytes);
  cloud.server().fail_with("/upload_server/multi_upload", 400, R"({"error":"block refused"})", FakeServer::kForever);
  int64_t id = 0;
  // A continued upload takes its block size from the stored record, so the record is written by
  // hand and the task started explicitly. The fake has no session under these ids, which does not
  // matter as long as the bound ends the task before the upload server is asked.
  if (c.stored) {
    id = store().add_upload_file_task(path.string(), 1, 0, 0, 0, 0, 0, "", "", nullptr);
    MultiUploadTask stored;
    stored.task_id = id;
    stored.local_path = path.string();
    stored.sha1 = FakeCloud::sha1_hex(bytes);
    stored.size = c.file_size;
    stored.upload_server = cloud.upload_server();
    stored.upload_id = "up-stored";
    stored.upload_token = "utok";
    stored.checksum = "ck";
    stored.block_size = c.block_size;
    store().add_record(stored, nullptr);
    manager().start_task({id});
  } else {
    cloud.set_block_size(c.block_size);
    id = upload_new(path);
  }
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  const auto error = json::parse(task->error);
  if (c.blocks != 0) {
    EXPECT_EQ(error.value("type", ""), "unknown_error");
    EXPECT_EQ(error.value("message", ""), "block size " + std::to_string(c.block_size) + " makes " +
                                              std::to_string(c.blocks) + " blocks, more than " +
                                              std::to_string(kBound));
    EXPECT_EQ(cloud.server().count("/upload_server/.*"), 0u);
    // A new upload learns its block size from the start answer, so one start request is
    // unavoidable there; a stored upload must not make any.
    EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), c.stored ? 0u : 1u);
    if (!c.stored) {
      EXPECT_FALSE(stored_record(id, path, bytes));
    }
  } else {
    // Ended by the refused block, not by the bound.
    EXPECT_EQ(error.value("type", ""), "server_error") << task->error;
    EXPECT_GE(cloud.server().count("/upload_server/multi_upload"), 1u);
    EXPECT_EQ(cloud.server().count("/upload_server/finish_upload"), 0u);
  }
  wait_not_running(id);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockCount, ::testing::ValuesIn(kBlockCountCases));

// ---- recovery

struct RecoveryCase {
  // Shown as the parameter in test output through PrintTo.
  const char* name;
  // Faults to install before the upload starts.
  std::function<void(MultipartTest&, FakeCloud&, const std::filesystem::path&, const std::string&)> before;
  // Runs once the upload is under way (may change the file).
  std::function<void(FakeCloud&, const std::filesystem::path&)> during;
  std::string expected_error;  // "" success; else the error's "type" or the whole text ("{...")
  std::size_t upload_starts;   // start_multi_upload requests
  // Only `true` is checked, by comparing the file's bytes and id on the fake; `false` makes no
  // statement about the file.
  bool file_arrives;
  std::string log_line;
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class Recovery : public MultipartTest, public ::testing::WithParamInterface<RecoveryCase> {};

// Has to stay above the case table: both are built at start-up, in the order they are defined in
// this file, and the table copies this string.
const std::string kChanged = R"({"message":"file is changed, please try again","type":"unknown_error"})";

// Changes the file's content (same size) while the given request is held, then lets it go.
std::function<void(FakeCloud&, const std::filesystem::path&)> change_file_during(std::string pattern) {
  // The pattern is captured by value because the returned function lives on in the static case
  // table. The XOR always changes the first byte (0x41 becomes 0x14) and keeps the length, so the
  // size alone cannot give the change away. The temporary stream closes at the end of its
  // statement, so the new content is on disk before the held request goes on.
  return [pattern](FakeCloud& cloud, const std::filesystem::path& path) {
    ASSERT_TRUE(wait_until([&] { return cloud.server().count(pattern) >= 1; }));
    std::string bytes = TempDir::read(path);
    bytes[0] = static_cast<char>(bytes[0] ^ 0x55);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    cloud.server().release_holds();
  };
}

void fail_finish(FakeCloud& cloud, const std::string& error, int times = 1) {
  cloud.server().fail_with("/upload_server/finish_upload", 400, json{{"error", error}}.dump(), times);
}

// Most rows fail the finishing request and vary what the uploader finds next: the file on the
// service, absent, or changed locally. Only an expired url with the file absent needs a second
// start_multi_upload; token and part errors keep the session. "Invalid Upload Parts" differs from
// the recoverable text only in case and ends the task, so the match is case-sensitive. One
// "invalid upload parts" is recovered from, while three in one start end with "retry enough".
const RecoveryCase kRecoveryCases[] = {
    {"url expired, file not on the service: a new upload",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) { fail_finish(cloud, "url expired!"); }, nullptr,
     "", 2, true, "url expired!"},
    {"url expired, file already on the service: success without a restart",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const std::string& bytes) {
       // The same content is placed on the service beforehand, so the check after the expired url
       // finds it and no second upload is opened.
       cloud.add_file(0, "up.bin", bytes);
       fail_finish(cloud, "url expired!");
     },
     nullptr, "", 1, true, "file is already upload"},
    {"url expired, file changed",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) {
       fail_finish(cloud, "url expired!");
       cloud.server().hold("/api/v1/file/is_file_exist");
     },
     change_file_during("/api/v1/file/is_file_exist"), kChanged, 1, false, "url expired!"},
    {"invalid upload token: a new token, then the same upload",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) {
       cloud.server().fail_with("/upload_server/multi_upload", 400, R"({"error":"invalid upload token"})", 1);
     },
     nullptr, "", 1, true, "invalid upload token"},
    {"invalid upload parts, file unchanged: the same upload again",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) { fail_finish(cloud, "invalid upload parts"); },
     nullptr, "", 1, true, "invalid upload parts"},
    {"invalid upload parts, file changed",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) {
       // The hold keeps the finishing request unanswered until change_file_during has rewritten
       // the file; only then does the refusal arrive, so the uploader meets the changed content
       // when it reacts.
       cloud.server().hold("/upload_server/finish_upload");
       fail_finish(cloud, "invalid upload parts");
     },
     change_file_during("/upload_server/finish_upload"), kChanged, 1, false, "invalid upload parts"},
    {"another server error ends the task",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) { fail_finish(cloud, "Invalid Upload Parts"); },
     nullptr, "server_error", 1, false, "upload file failed, error msg:"},
    {"no answer, file not on the service",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) {
       cloud.server().drop("/upload_server/finish_upload", FakeServer::kForever);
     },
     nullptr, "network_error", 1, false, "user_canceled_error"},
    {"no answer, file already on the service",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const std::string& bytes) {
       cloud.add_file(0, "up.bin", bytes);
       cloud.server().drop("/upload_server/finish_upload", FakeServer::kForever);
     },
     nullptr, "", 1, false, "user_canceled_error"},
    {"three failures in one start",
     [](MultipartTest&, FakeCloud& cloud, const auto&, const auto&) { fail_finish(cloud, "invalid upload parts", 3); },
     nullptr, "server_error", 1, false, "retry enough"},
};

TEST_P(Recovery, EndsOrRestartsAsTheErrorSays) {
  const RecoveryCase& c = GetParam();
  const std::string bytes = seeded_bytes(kBlock * 3 - 7, 11);
  const auto path = dir.write("up.bin", bytes);
  // Faults and the log capture must both be in place before the upload is created, since the
  // engine works on its own threads and may reach the failing request at once.
  c.before(*this, cloud, path, bytes);
  LogCapture log;
  const int64_t id = upload_new(path);
  // Runs on the test thread while the engine is stopped at the held request, and releases it at
  // the end; wait_finished would otherwise wait on a request nobody lets go.
  if (c.during) c.during(cloud, path);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  if (c.expected_error.empty()) {
    EXPECT_EQ(task->error, "");
  } else if (c.expected_error[0] == '{') {
    EXPECT_EQ(task->error, c.expected_error);
  } else {
    EXPECT_EQ(json::parse(task->error).value("type", ""), c.expected_error) << task->error;
  }
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), c.upload_starts);
  EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] " + c.log_line, "ERROR")) << log.dump();
  const auto stored = cloud.find_file(0, "up.bin");
  if (c.file_arrives) {
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(upload_record(*task).server_id, stored->id);
  }
  if (c.expected_error.empty()) expect_final_progress(id, static_cast<int64_t>(bytes.size()));
  wait_not_running(id);
}

INSTANTIATE_TEST_SUITE_P(Table, Recovery, ::testing::ValuesIn(kRecoveryCases));

TEST_F(MultipartTest, NewUploadTokenIsUsedFromThenOn) {
  cloud.server().fail_with("/upload_server/multi_upload", 400, R"({"error":"invalid upload token"})", 1);
  // One block, so that no block of the first pass is still on its way after the new token.
  const std::string bytes = seeded_bytes(kBlock - 10, 12);
  const auto path = dir.write("token.bin", bytes);
  const int64_t id = upload_new(path);
  const auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  const auto sessions = cloud.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The fake's session holds the token issued last, which is the one the remaining requests must
  // carry.
  const std::string fresh = sessions[0].upload_token;
  // Every request after the token request carries the new token, and the record holds it.
  const auto all = cloud.server().requests();
  bool after = false;
  for (const auto& r : all) {
    // The log is walked in order of arrival: requests before this one may still carry the old
    // token, and those after it may not. rfind with position 0 is a prefix test for the upload
    // server's paths.
    if (r.path == "/api/v1/file/get_upload_token") after = true;
    if (after && r.path.rfind("/upload_server/", 0) == 0) {
      EXPECT_EQ(r.query_value("upload_token"), fresh) << r.path;
    }
  }
  // Without this the loop could pass having compared nothing, if no new token was ever asked for.
  EXPECT_TRUE(after);
  const auto stored = stored_record(id, path, bytes);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->upload_token, fresh);
}

// ---- a killed process, and many uploads at once

// Run by KilledProcessResumes in a child process: uploads the file named by the environment
// and waits to be killed.
TEST(MultipartChild, DISABLED_UploadUntilKilled) {
  // The parent passes its settings through the environment. In an ordinary run with disabled tests
  // switched on they are not set, and the test skips itself.
  const char* host = std::getenv("TW_UPLOAD_CHILD_HOST");
  const char* db = std::getenv("TW_UPLOAD_CHILD_DB");
  const char* file = std::getenv("TW_UPLOAD_CHILD_FILE");
  if (!host || !db || !file) GTEST_SKIP() << "run by KilledProcessResumes only";
  auto child_manager = std::make_shared<TransferManager>(host, "", db);
  child_manager->upload_new_file(file, 1, 0, 0, "", "");
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the parent kills the process first
  // Leaves without destructors or exit handlers. Reaching this line fails the parent, which
  // requires the child to have died from a signal.
  std::_Exit(3);
}

TEST_F(MultipartTest, KilledProcessResumesOnTheSameDatabase) {
  // The parent lets go of the database first, so that the child is the only one working on it
  // until it is killed.
  close_manager();
  const std::string bytes = seeded_bytes(kBlock * 20 + 5, 13);
  const auto path = dir.write("killed.bin", bytes);
  cloud.server().delay("/upload_server/multi_upload", milliseconds(500));

  std::vector<std::string> env_text = {"TW_UPLOAD_CHILD_HOST=" + cloud.host(), "TW_UPLOAD_CHILD_DB=" + db_path(),
                                       "TW_UPLOAD_CHILD_FILE=" + path.string()};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, so all strings must be added before this
  // loop: a growing vector moves them and would leave the pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same test binary started again, with a filter that selects the one disabled
  // test.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MultipartChild.DISABLED_UploadUntilKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Arguments and environment were prepared before the fork because, in a process with several
  // threads, the child may call only async-signal-safe functions until it executes the new
  // program. If that fails, _exit ends the child without running the parent's exit handlers.
  if (child == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  // Killed once the upload server holds a few blocks.
  const bool under_way = wait_until(
      [&] {
        const auto sessions = cloud.sessions();
        // Three of 21 blocks: enough to have something to continue from, while the 500 ms delays
        // leave the rest still to do.
        return !sessions.empty() && sessions[0].blocks.size() >= 3;
      },
      std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  // The child is killed and reaped before the first ASSERT below, so an early return leaves no
  // process behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(under_way) << "the child never sent a block";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(cloud.find_file(0, "killed.bin"));

  cloud.server().clear_faults();
  cloud.server().clear_requests();
  make_manager();
  manager().start_all_unfinished_task_for_upload();
  // The task was created in the child, so its id is known only from the database.
  const auto ids = store().get_all_unfinished_task_id(TransferTaskStorage::upload_category, nullptr);
  ASSERT_EQ(ids.size(), 1u);
  const auto task = wait_finished(ids[0]);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(cloud.server().count("/upload_server/get_uploads"), 1u);
  EXPECT_EQ(cloud.server().count("/api/v1/file/start_multi_upload"), 0u);
  // 20 full blocks and one of 5 bytes make 21. At least three were already held, so the restart
  // has to send fewer.
  EXPECT_LT(cloud.server().count("/upload_server/multi_upload"), 21u);
  const auto stored = cloud.find_file(0, "killed.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, bytes);
}

TEST_F(MultipartTest, EightLargeUploadsAtOnceFinishWithinTheBlockLimit) {
  constexpr int kFiles = 8;
  // Sixteen blocks per file: 128 blocks wanting to go at once, whatever their size. Sanitizers
  // make hashing and copying many times slower: the same blocks, smaller.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kSize = 4u << 20;
#else
  constexpr std::size_t kSize = 16u << 20;
#endif
  // Sixteen blocks in either build: 1 MiB each for 16 MiB files, 256 KiB each for 4 MiB files.
  cloud.set_block_size(static_cast<int64_t>(kSize / 16));
  cloud.server().track_concurrency("/upload_server/multi_upload");
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(dir.write("big" + std::to_string(i) + ".bin", seeded_bytes(kSize, 100 + i)));
  std::vector<int64_t> ids;
  for (const auto& path : paths) ids.push_back(upload_new(path));

  // The record of block bodies is dropped as the uploads go, to keep the test's memory small.
  bool all_done = wait_until(
      [&] {
        // Runs at every poll, before any early return, so the log never grows for longer than one
        // 50 ms interval.
        cloud.server().clear_requests();
        for (int64_t id : ids) {
          auto task = TransferFixture::task(id);
          if (!task || task->finish_time == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(240), milliseconds(50));
  ASSERT_TRUE(all_done);
  // Five is the limit for all eight uploads together; a limit kept per upload would let up to 40
  // requests run at once.
  EXPECT_LE(cloud.server().max_concurrency("/upload_server/multi_upload"), 5);
  for (int i = 0; i < kFiles; ++i) {
    auto task = TransferFixture::task(ids[i]);
    EXPECT_EQ(task->error, "");
    const auto stored = cloud.find_file(0, paths[i].filename().string());
    ASSERT_TRUE(stored);
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of file
    // content.
    EXPECT_TRUE(stored->bytes == TempDir::read(paths[i])) << paths[i];
  }
}

}  // namespace
}  // namespace tidewell::test
