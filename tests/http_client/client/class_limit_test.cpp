// Which request class every operation uses, seen as the number of its requests the fake holds
// at once: large downloads and bulk listings 5, small downloads 15, blocks 5, direct uploads 20,
// every other service call 25.
#include <condition_variable>
#include <functional>
#include <thread>

#include "client_fixture.h"
#include "filesystem/filesystem.h"
#include "support/temp_dir.h"

namespace tidewell::test {
namespace {

// Holds every answer until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;

  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded, so a failed test never leaves the server's threads waiting for ever.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
  }
  void set(bool value) {
    {
      // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
      // notification before it falls asleep.
      std::lock_guard<std::mutex> lock(mutex);
      open = value;
    }
    cv.notify_all();
  }
};

// Every call gets a file of this many bytes (the bytes left of a download count from it).
constexpr int64_t kPresent = 3;

using Call = std::function<void(ClientTest&, Answer&, const std::shared_ptr<FileStream>&)>;

// One row of the table: `limit` is the number of requests expected at the service at once, and a
// test starts one call more than that.
struct ClassCase {
  std::string label;
  int limit;
  Call call;
};

// googletest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const ClassCase& c, std::ostream* os) { *os << c.label; }

// Made-up session values are enough, because the gate's handler answers without looking at them;
// only the address has to be that of the fake.
Http_client::MultiUploadTuple session_of(ClientTest& t) {
  return {t.cloud.upload_server(), "UPID", "UPTOKEN", "CK"};
}

// The order of the first rows matters: FullListingClassDoesNotHoldBlocks takes the listing as row
// 1 and the block as row 3.
std::vector<ClassCase> class_cases() {
  // A service call of the general class.
  auto rest = [](std::string label, std::function<void(Http_client&, pplx::cancellation_token,
                                                             GetMsgInfoCallback)> op) {
    // Turns an operation that needs just the client, a token and a callback into a row with limit
    // 25; the file made for the call is ignored.
    return ClassCase{std::move(label), 25, [op](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>&) {
                       op(*t.client, pplx::cancellation_token::none(), a.rest());
                     }};
  };
  return {
      {"large download", 5,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>& file) {
         // The file already holds 3 bytes, so a total of 3 + 5242881 leaves 5242881 bytes, one
         // more than a small download may have.
         t.client->download_file(1, kPresent + 5242881, "", {}, file, [](bool, int64_t) {},
                                 pplx::cancellation_token::none(), a.download());
       }},
      {"bulk listing", 5,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>&) {
         t.client->get_bulk_synced_info({1}, {2}, "KEY", pplx::cancellation_token::none(), {}, a.rest());
       }},
      {"small download", 15,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>& file) {
         // Here 5242880 bytes are left, the largest amount that still counts as small.
         t.client->download_file(1, kPresent + 5242880, "", {}, file, [](bool, int64_t) {},
                                 pplx::cancellation_token::none(), a.download());
       }},
      {"block upload", 5,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>&) {
         t.client->upload_block(session_of(t), 1, "SHA", std::vector<char>(16, 'b'), [](bool, int64_t) {},
                                pplx::cancellation_token::none(), a.rest());
       }},
      {"direct upload", 20,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>& file) {
         t.client->direct_upload_file(3, t.cloud.server().url("/direct_upload/s"), file, [](bool, int64_t) {},
                                      pplx::cancellation_token::none(), a.rest());
       }},
      rest("get_item_archived", [](Http_client& c, auto token, auto cb) { c.get_item_archived(1, 2, "", token, cb); }),
      rest("get_file_info", [](Http_client& c, auto token, auto cb) { c.get_file_info(1, 0, 0, "", token, {}, cb); }),
      rest("get_folder_info", [](Http_client& c, auto token, auto cb) { c.get_folder_info(1, "", token, {}, cb); }),
      rest("get_children_ids", [](Http_client& c, auto token, auto cb) { c.get_children_ids(1, "", token, {}, cb); }),
      rest("try_fast_upload",
           [](Http_client& c, auto token, auto cb) { c.try_fast_upload(1, 10, 0, "n", "S", "", token, cb); }),
      rest("start_multi_upload",
           [](Http_client& c, auto token, auto cb) { c.start_multi_upload(1, 10, 0, 0, 0, 0, "n", "S", "", "", token, cb); }),
      rest("check_file_exist", [](Http_client& c, auto token, auto cb) { c.check_file_exist(1, "S", "n", token, cb); }),
      rest("get_upload_token", [](Http_client& c, auto token, auto cb) { c.get_upload_token("UPID", 1, token, cb); }),
      {"get_multi_upload_parts", 25,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>&) {
         // Written out in full because the session comes from the fixture, which the `rest`
         // wrapper does not hand on.
         t.client->get_multi_upload_parts(session_of(t), pplx::cancellation_token::none(), a.rest());
       }},
      {"finish_multi_upload", 25,
       [](ClientTest& t, Answer& a, const std::shared_ptr<FileStream>&) {
         t.client->finish_multi_upload(session_of(t), nlohmann::json::array(), "n", "S", 1,
                                       pplx::cancellation_token::none(), a.rest());
       }},
      rest("create_folder", [](Http_client& c, auto token, auto cb) { c.create_folder("f", 1, 0, 0, 0, token, cb); }),
      rest("check_archive_expired", [](Http_client& c, auto token, auto cb) { c.check_archive_expired(1, "", token, cb); }),
      rest("delete_item", [](Http_client& c, auto token, auto cb) { c.delete_item({"1"}, token, cb); }),
      rest("batch_multi_upload",
           [](Http_client& c, auto token, auto cb) { c.batch_multi_upload({Http_client::batch_file_info{}}, token, cb); }),
      rest("create_folder_tree",
           [](Http_client& c, auto token, auto cb) { c.create_folder_tree(1, 0, 0, "T", {{1, "a"}}, true, token, cb); }),
  };
}

class ClassLimitTest : public ClientTest, public ::testing::WithParamInterface<ClassCase> {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    for (const char* method : {"GET", "POST", "PUT"}) {
      // The pattern matches any path, so whichever operation a row calls ends up waiting at the
      // gate.
      cloud.server().on(method, "/.*", [this](const httplib::Request&, httplib::Response& res) {
        gate.wait();
        // An empty object will do as the answer: the tests count requests and wait for the
        // callbacks, but do not ask whether a call succeeded.
        res.set_content("{}", "application/json");
      });
    }
    cloud.server().track_concurrency("/");
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may still have requests at the gate; opening it
    // first lets them be answered before the client is shut down.
    gate.set(true);
    ClientTest::TearDown();
  }

  // Starts `count` calls, each from a task of its own (queuing may block while a class is full).
  std::vector<std::unique_ptr<Answer>> start(const Call& call, int count) {
    std::vector<std::unique_ptr<Answer>> answers;
    for (int i = 0; i < count; ++i) {
      // The counter runs on between calls of `start`, so two batches in one test do not share a
      // file.
      const auto name = "f" + std::to_string(files_++);
      dir.write(name, std::string(kPresent, 'a'));
      auto file = std::make_shared<FileStream>();
      // The append mode keeps the bytes just written, which the client must find when it works out
      // what is left of a download.
      EXPECT_TRUE(file->open(dir.path() / name, "ab+"));
      answers.push_back(std::make_unique<Answer>());
      // The task may run after this function has returned, so the call and the stream are captured
      // by value. The bare pointer to the Answer stays good while the vector grows or moves, since
      // each Answer has its own allocation; the caller has to keep the vector until the calls have
      // ended.
      pplx::create_task([this, call, file, answer = answers.back().get()] { call(*this, *answer, file); });
    }
    return answers;
  }

  Gate gate;
  TempDir dir;
  int files_ = 0;
};

TEST_P(ClassLimitTest, AsManyAtOnceAsTheClassAllows) {
  const auto& c = GetParam();
  auto answers = start(c.call, c.limit + 1);
  ASSERT_TRUE(wait_until([&] { return cloud.server().in_flight("/") == c.limit; }))
      << cloud.server().in_flight("/");
  // The one request over the limit stays queued while the others are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The wait above ends as soon as the limit is reached; only this second look, after the pause,
  // would notice a request too many.
  EXPECT_EQ(cloud.server().in_flight("/"), c.limit);
  gate.set(true);
  for (auto& a : answers) ASSERT_TRUE(a->wait());
  // The peak also covers the moment after the opening, when the queued call takes a place that has
  // become free.
  EXPECT_EQ(cloud.server().max_concurrency("/"), c.limit);
  // All `limit` + 1 requests arrived in the end, so the extra one was held back and not dropped.
  EXPECT_EQ(cloud.server().count("/.*"), static_cast<std::size_t>(c.limit + 1));
}

// googletest accepts only letters, digits and underscores in a parameter's name, so "large
// download" becomes "large_download". The cast is needed because isalnum is undefined for negative
// char values.
INSTANTIATE_TEST_SUITE_P(EveryOperation, ClassLimitTest, ::testing::ValuesIn(class_cases()),
                         [](const auto& info) {
                           std::string name = info.param.label;
                           for (auto& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Two classes of the same limit are still two classes: full large-download class, blocks pass.
TEST_F(ClassLimitTest, FullListingClassDoesNotHoldBlocks) {
  // A plain TEST_F may use this parameterised fixture as long as it does not call GetParam; the
  // rows are picked by position instead.
  const auto cases = class_cases();
  const auto& listing = cases[1];
  const auto& block = cases[3];
  auto listings = start(listing.call, listing.limit + 1);
  ASSERT_TRUE(wait_until([&] { return cloud.server().in_flight("/") == listing.limit; }));
  // The block starts only once the listings fill their class with a sixth one queued, so it has to
  // get through beside a full class.
  auto blocks = start(block.call, 1);
  EXPECT_TRUE(wait_until([&] { return cloud.server().in_flight("/") == listing.limit + 1; }));
  // The number in flight alone could also mean a sixth listing; the path shows that the additional
  // request is the block.
  EXPECT_EQ(cloud.server().count("/upload_server/.*"), 1u);
  gate.set(true);
  for (auto& a : listings) ASSERT_TRUE(a->wait());
  for (auto& a : blocks) ASSERT_TRUE(a->wait());
}

}  // namespace
}  // namespace tidewell::test
