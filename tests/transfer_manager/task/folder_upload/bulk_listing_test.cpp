// The bulk listing against the fake service: batch composition, the secure token of each
// batch, one hand-over after the last answer, and one failure report that stops everything.
#include "transfer_manager/task/bulk_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_client/src/http_client.h"
#include "support/fake_cloud.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

// Builds the id text that goes into the expected secure token: {3, 1} gives "3,1" with no trailing
// comma, and an empty list gives an empty string.
std::string join(const std::vector<int64_t>& ids) {
  std::string text;
  for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
  return text;
}

// What one listing handed back.
struct Outcome {
  // The callbacks take this lock to write, and the tests take it to read, because an answer may be
  // handled on a thread other than the test's.
  std::mutex mutex;
  int completions = 0;
  int failures = 0;
  std::string error;
  ChildrenInfo children;
  // Written by the completion callback alone, so it means something only once completions is above
  // zero.
  std::thread::id complete_thread;
};

// Each test builds a tree on the fake service, starts a listing with the ids read back from it,
// waits until the callbacks are released and then inspects the outcome. The callbacks hold a raw
// pointer to the fixture, so a started listing has to settle before the test ends.
class BulkListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<Http_client>(cloud.host(), "");
    client->init();
  }
  void TearDown() override { client->uninit(); }

  // A folder holding `folders` sub-folders and `files` files, and the ids the service lists below it.
  void make_tree(int folders, int files) {
    root = cloud.add_folder(0, "root");
    for (int i = 0; i < folders; ++i) cloud.add_folder(root, "d" + std::to_string(i));
    for (int i = 0; i < files; ++i) cloud.add_file(root, "f" + std::to_string(i), "x");
    // The promise turns the asynchronous request into a blocking one. Capturing it by reference
    // works because get() below doesn't return before the callback has set the value; a failed
    // request sets a null json.
    std::promise<json> answer;
    client->get_children_ids(root, "", pplx::cancellation_token::none(), {},
                             [&](bool ok, json body, CurlError&) { answer.set_value(ok ? body : json()); });
    const json ids = answer.get_future().get();
    ASSERT_TRUE(read_children_ids(ids, secure_token, folder_ids, file_ids));
    ASSERT_EQ(folder_ids.size(), static_cast<std::size_t>(folders));
    ASSERT_EQ(file_ids.size(), static_cast<std::size_t>(files));
  }

  // Runs one listing with this test's ids; `alive` stands for the owning task.
  BulkListing listing(const std::shared_ptr<int>& alive) {
    BulkListing l;
    l.task_id = 7;
    l.client = client;
    l.secure_token = secure_token;
    l.folder_ids = folder_ids;
    l.file_ids = file_ids;
    // Copies of a pplx token source share one state, so a cancellation made through the listing
    // shows in the fixture's source, and the other way round.
    l.cancellation_source = source;
    l.queries = {{"q", "1"}};
    l.owner = alive;
    // The sentinel lives as long as the listing's shared state: its use count tells when every
    // answer has been handled.
    l.on_complete = [this, s = sentinel](ChildrenInfo info) {
      std::lock_guard lock(outcome.mutex);
      ++outcome.completions;
      outcome.children = info;
      outcome.complete_thread = std::this_thread::get_id();
    };
    // This second copy of the sentinel matters: the count falls back to one only after both
    // callbacks are destroyed, not merely after one has run.
    l.on_failure = [this, s = sentinel](const std::string& error) {
      std::lock_guard lock(outcome.mutex);
      ++outcome.failures;
      outcome.error = error;
    };
    return l;
  }

  // Every request of the listing has been answered and handled.
  bool settled() {
    // A count of one means that only the fixture's own pointer is left, so no callback can still
    // run and the outcome is final.
    return wait_until([&] { return sentinel.use_count() == 1; });
  }

  // Declared before the client so that it is destroyed after it: members go in reverse order.
  FakeCloud cloud;
  std::shared_ptr<Http_client> client;
  int64_t root = 0;
  std::string secure_token;
  std::vector<int64_t> folder_ids, file_ids;
  pplx::cancellation_token_source source;
  std::shared_ptr<int> sentinel = std::make_shared<int>(0);
  Outcome outcome;
};

// The count is the longer list divided by 500, rounded up: 1200 folders with 100 files need 3
// cycles, 501 of one kind need 2, and two empty lists need none.
TEST(BulkCycleTimes, LargerListDecidesRoundedUp) {
  struct Case {
    std::size_t folders, files;
    int64_t cycles;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}, {500, 0, 1}, {501, 0, 2}, {0, 501, 2}, {1200, 100, 3}, {100, 1001, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(bulk_cycle_times(c.folders, c.files), c.cycles) << c.folders << " " << c.files;
  }
}

TEST(ReadChildrenIds, MembersAndUnreadableAnswers) {
  std::string token;
  std::vector<int64_t> folders, files;
  ASSERT_TRUE(read_children_ids(json{{"secure_token", "k"}, {"folders", {3, 1}}, {"files", {9}}}, token, folders, files));
  EXPECT_EQ(token, "k");
  EXPECT_EQ(folders, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(files, (std::vector<int64_t>{9}));

  // A null list and absent members count as empty, not as errors. The variables still hold the
  // values of the call above, so this also shows that old results are cleared.
  ASSERT_TRUE(read_children_ids(json{{"folders", nullptr}}, token, folders, files));
  EXPECT_EQ(token, "");
  EXPECT_TRUE(folders.empty());
  EXPECT_TRUE(files.empty());

  // One wrong element spoils the whole answer: in {1, "2"} the readable 1 must not remain in the
  // output. A fraction, a string in place of a list and a non-object are refused as well.
  for (const json& bad : {json{{"folders", {1, "2"}}}, json{{"files", "3"}}, json{{"files", {1.5}}}, json("text")}) {
    EXPECT_FALSE(read_children_ids(bad, token, folders, files)) << bad.dump();
    EXPECT_TRUE(folders.empty() && files.empty());
  }
}

TEST_F(BulkListingTest, BatchesTakeIdsFromTheEndsAndHandOnOnceAfterTheLastAnswer) {
  make_tree(1200, 100);
  LogCapture log;
  auto alive = std::make_shared<int>(0);
  run_bulk_listing(listing(alive));
  ASSERT_TRUE(settled());

  const auto requests = cloud.server().requests("/api/v1/folder/bulk_synced_info", "POST");
  // Has to be an ASSERT, since the loop below indexes three requests.
  ASSERT_EQ(requests.size(), 3u);
  // The batches in sending order: ids from the end of each list, last id first.
  std::vector<int64_t> expect_folders[3], expect_files[3];
  // With 1200 folders the batches cover indexes 1199 to 700, 699 to 200 and 199 to 0. The 100
  // files fit into the first batch, which leaves the other two with an empty file list.
  for (int i = 0; i < 500; ++i) expect_folders[0].push_back(folder_ids[1199 - i]);
  for (int i = 0; i < 100; ++i) expect_files[0].push_back(file_ids[99 - i]);
  for (int i = 0; i < 500; ++i) expect_folders[1].push_back(folder_ids[699 - i]);
  for (int i = 0; i < 200; ++i) expect_folders[2].push_back(folder_ids[199 - i]);

  std::set<std::string> tokens;
  for (int batch = 0; batch < 3; ++batch) {
    const json body = json::parse(requests[batch].body);
    // The requests may reach the service in any order: find this batch by its first id.
    const auto& sent = body.at("folder_ids");
    int index = -1;
    for (int b = 0; b < 3; ++b) {
      if (!sent.empty() && sent.front() == expect_folders[b].front()) index = b;
    }
    // Stops before a batch that matched nothing would index the expectations with -1.
    ASSERT_GE(index, 0);
    EXPECT_EQ(sent.get<std::vector<int64_t>>(), expect_folders[index]);
    EXPECT_EQ(body.at("file_ids").get<std::vector<int64_t>>(), expect_files[index]);
    // The hashed text is folder ids, space, the tree's token, space, file ids. Both spaces stay
    // when a list is empty: folders 3 and 1 with token k and no files give "3,1 k " with a space
    // at the end.
    EXPECT_EQ(body.at("secure_token"),
              FakeCloud::md5_hex(join(expect_folders[index]) + " " + secure_token + " " + join(expect_files[index])));
    tokens.insert(body.at("secure_token").get<std::string>());
    EXPECT_EQ(requests[batch].query_value("q"), "1");
  }
  EXPECT_EQ(tokens.size(), 3u);

  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_EQ(outcome.failures, 0);
  EXPECT_EQ(outcome.children.folders->size(), 1200u);
  EXPECT_EQ(outcome.children.files->size(), 100u);
  EXPECT_TRUE(log.contains("task[7] get_bulk_synced_info folder_ids.size:1200, file_ids.size:100, cycle_times:3", "INFO"));
  EXPECT_FALSE(log.contains("cur_cycle_times"));
}

TEST_F(BulkListingTest, BatchEdgesOfOneKind) {
  struct Case {
    int folders, files;
    std::vector<std::pair<std::size_t, std::size_t>> batches;  // (folder ids, file ids) per request, any order
  } cases[] = {{500, 0, {{500, 0}}}, {0, 501, {{0, 500}, {0, 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.folders) + " folders, " + std::to_string(c.files) + " files");
    cloud.server().clear_requests();
    // A fresh sentinel and a zeroed counter keep the cases apart, as both run on one fixture. No
    // lock is needed here because the previous case has already settled.
    sentinel = std::make_shared<int>(0);
    outcome.completions = 0;
    make_tree(c.folders, c.files);
    auto alive = std::make_shared<int>(0);
    run_bulk_listing(listing(alive));
    ASSERT_TRUE(settled());
    // A multiset ignores the order of arrival but still counts batches of equal size separately.
    std::multiset<std::pair<std::size_t, std::size_t>> sizes, expected(c.batches.begin(), c.batches.end());
    for (const auto& r : cloud.server().requests("/api/v1/folder/bulk_synced_info")) {
      const json body = json::parse(r.body);
      sizes.insert({body.at("folder_ids").size(), body.at("file_ids").size()});
    }
    EXPECT_EQ(sizes, expected);
    std::lock_guard lock(outcome.mutex);
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.children.folders->size() + outcome.children.files->size(),
              static_cast<std::size_t>(c.folders + c.files));
  }
}

TEST_F(BulkListingTest, NothingToListHandsOnAtOnceOnTheCallingThread) {
  make_tree(0, 0);
  auto alive = std::make_shared<int>(0);
  run_bulk_listing(listing(alive));
  // There is deliberately no wait before this: the completion must already have happened when
  // run_bulk_listing returns.
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.completions, 1);
  EXPECT_EQ(outcome.complete_thread, std::this_thread::get_id());
  EXPECT_TRUE(outcome.children.folders->empty());
  EXPECT_EQ(cloud.server().count("/api/v1/folder/bulk_synced_info"), 0u);
}

TEST_F(BulkListingTest, AFailedBatchIsReportedOnceAndNothingIsHandedOn) {
  make_tree(1200, 100);
  // The failure applies to the path, so any of the three batches may fail, yet one report and one
  // log line are expected.
  cloud.server().fail_with("/api/v1/folder/bulk_synced_info", 403, R"({"error":"boom"})");
  LogCapture log;
  auto alive = std::make_shared<int>(0);
  run_bulk_listing(listing(alive));
  ASSERT_TRUE(settled());
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.failures, 1);
  EXPECT_EQ(outcome.completions, 0);
  EXPECT_NE(outcome.error.find("\"type\":\"server_error\""), std::string::npos) << outcome.error;
  EXPECT_NE(outcome.error.find("boom"), std::string::npos);
  EXPECT_TRUE(source.get_token().is_canceled());
  EXPECT_EQ(log.count("task[7] get_bulk_synced_info failed, error msg:"), 1u);
}

TEST_F(BulkListingTest, AnUnreadableAnswerIsAFailure) {
  make_tree(3, 0);
  cloud.server().on("POST", "/api/v1/folder/bulk_synced_info", [](const httplib::Request&, httplib::Response& res) {
    // Well-formed JSON with a string where a list belongs, so the request itself succeeds and the
    // failure arises only when the answer is read.
    res.set_content(R"({"folders":"not a list"})", "application/json");
  });
  auto alive = std::make_shared<int>(0);
  run_bulk_listing(listing(alive));
  ASSERT_TRUE(settled());
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.completions, 0);
  EXPECT_EQ(outcome.failures, 1);
  EXPECT_NE(outcome.error.find("unknown_error"), std::string::npos) << outcome.error;
  EXPECT_TRUE(source.get_token().is_canceled());
}

TEST_F(BulkListingTest, NothingHappensOnceTheOwnerIsGone) {
  make_tree(10, 10);
  // The delay holds the answer back long enough for the owner to be released first.
  cloud.server().delay("/api/v1/folder/bulk_synced_info", std::chrono::milliseconds(200));
  auto alive = std::make_shared<int>(0);
  run_bulk_listing(listing(alive));
  alive.reset();
  // Waiting still matters when nothing is expected: without it the zero counts could be read
  // before the answer had been handled.
  ASSERT_TRUE(settled());
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.completions + outcome.failures, 0);
}

TEST_F(BulkListingTest, ACancelledTokenSendsNothing) {
  make_tree(10, 0);
  // Cancelled before the start, the listing reports neither completion nor failure, unlike an
  // empty listing, which does complete. It must still release its callbacks, or settled() would
  // not succeed.
  source.cancel();
  auto alive = std::make_shared<int>(0);
  run_bulk_listing(listing(alive));
  ASSERT_TRUE(settled());
  EXPECT_EQ(cloud.server().count("/api/v1/folder/bulk_synced_info"), 0u);
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(outcome.completions + outcome.failures, 0);
}

}  // namespace
}  // namespace tidewell::test
