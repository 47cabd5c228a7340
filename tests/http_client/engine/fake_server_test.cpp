// The fake service's generic behaviour, checked with cpp-httplib's own client.
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.h"

namespace tidewell::test {
namespace {

// The recorded query keeps the order sent, keeps both values of the repeated key b, is
// percent-decoded (%20 to a space, %26 to an ampersand), and gives a key without an equals sign an
// empty value.
TEST(FakeServer, RoutesRecordAndQueryOrder) {
  FakeServer fake;
  fake.on("GET", "/api/item/[0-9]+", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true})", "application/json");
  });
  httplib::Client cli("127.0.0.1", fake.port());
  auto r = cli.Get("/api/item/7?b=2&a=x%20y&b=%26&flag", {{"X-One", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  auto miss = cli.Get("/nothing");
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 404);

  auto recs = fake.requests("/api/item/.*");
  ASSERT_EQ(recs.size(), 1u);
    Pairs expected{{"b", "2"}, {"a", "x y"}, {"b", "&"}, {"flag", ""}};
  EXPECT_EQ(recs[0].query, expected);
  // The header was sent as X-One; the lookup ignores case.
  EXPECT_EQ(recs[0].header("x-one"), "1");
  // The unrouted request is recorded as well, hence two.
  EXPECT_EQ(fake.count(".*"), 2u);
}

TEST(FakeServer, StatusFaultCountsDownAndMultipartIsParsed) {
  FakeServer fake;
  fake.on("POST", "/up", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.files.size()), "text/plain");
  });
  // The count of two covers the first two posts; the third reaches the handler. Records keep the
  // fault each request met, empty for none.
  fake.fail_with("/up", 503, R"({"error":"busy"})", 2);
  httplib::Client cli("127.0.0.1", fake.port());
  httplib::MultipartFormDataItems items{{"file", "abc", "f.bin", "application/octet-stream"}};
  EXPECT_EQ(cli.Post("/up", items)->status, 503);
  EXPECT_EQ(cli.Post("/up", items)->status, 503);
  auto ok = cli.Post("/up", items);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "1");
  auto recs = fake.requests("/up");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].fault, "status");
  EXPECT_EQ(recs[2].fault, "");
  ASSERT_EQ(recs[2].parts.size(), 1u);
  EXPECT_EQ(recs[2].parts[0].content, "abc");
  EXPECT_EQ(recs[2].parts[0].filename, "f.bin");
}

// Each fault is set for one request, directly before that request, so the faults are used up in
// turn and do not mix.
TEST(FakeServer, DropStallSlowBodyAndConcurrency) {
  FakeServer fake;
  fake.on("GET", "/data", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'd'), "application/octet-stream");
  });
  fake.track_concurrency("/da");
  httplib::Client cli("127.0.0.1", fake.port());
  cli.set_read_timeout(std::chrono::seconds(5));

  fake.drop("/data", 1);
  auto dropped = cli.Get("/data");
  EXPECT_FALSE(dropped);

  fake.slow_body("/data", 100, std::chrono::milliseconds(5), 1);
  auto slow = cli.Get("/data");
  ASSERT_TRUE(slow);
  // Slowing changes the pace of the answer, not its content: the 1000 bytes still arrive in full.
  EXPECT_EQ(slow->body.size(), 1000u);

  fake.stall("/data", 1, 10, 100);
  // Shortened from five seconds, so the client gives up on the stalled answer quickly.
  cli.set_read_timeout(std::chrono::milliseconds(300));
  auto stalled = cli.Get("/data");
  EXPECT_FALSE(stalled);
  // Lets the stalled answer go now that its client has given up.
  fake.release_stalls();
  EXPECT_GE(fake.max_concurrency("/da"), 1);
}

TEST(FakeServer, RangedAnswers) {
  FakeServer fake;
  const std::string content = "0123456789";
  fake.on("GET", "/whole", [&](const httplib::Request&, httplib::Response& res) {
    // Setting the status explicitly makes the server ignore the Range header and send the full
    // content. The ranged route leaves it unset, and cpp-httplib then cuts the content itself and
    // answers 206.
    res.status = 200;
    res.set_content(content, "application/octet-stream");
  });
  fake.on("GET", "/ranged", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(content, "application/octet-stream");
  });
  httplib::Client cli("127.0.0.1", fake.port());
  auto whole = cli.Get("/whole", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);
  // Without a count the fault holds for one request. Its body must arrive uncut although the
  // request asks for a range.
  fake.fail_with("/ranged", 503, R"({"error":"busy"})");
  auto failed = cli.Get("/ranged", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  EXPECT_EQ(failed->body, R"({"error":"busy"})");
  auto ranged = cli.Get("/ranged", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 206);
  // A range from offset 4 of ten bytes leaves the last six.
  EXPECT_EQ(ranged->body, "456789");
}

// A held request reaches its handler only once the test lets it go; a hold not used by then is
// dropped, so later requests pass.
TEST(FakeServer, HoldWaitsForTheRelease) {
  FakeServer fake;
  std::atomic<int> handled{0};
  fake.on("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
    ++handled;
    res.set_content("ok", "text/plain");
  });
  // Two holds are set but one request is sent before the release, which leaves one unused.
  fake.hold("/held", 2);
  // The request blocks until the release, so it runs on its own thread with its own client.
  std::thread client([&] {
    httplib::Client cli("127.0.0.1", fake.port());
    auto r = cli.Get("/held");
    EXPECT_TRUE(r && r->status == 200 && r->body == "ok");
  });
  // A request is recorded before it is held, so the record shows that it has arrived while the
  // handler has not run.
  ASSERT_TRUE(wait_until([&] { return fake.count("/held") == 1; }));
  // A negative check: the wait is expected to run out after 200 ms with the handler still
  // untouched.
  EXPECT_FALSE(wait_until([&] { return handled.load() > 0; }, std::chrono::milliseconds(200)));
  fake.release_holds();
  client.join();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(fake.requests("/held")[0].fault, "hold");

  httplib::Client cli("127.0.0.1", fake.port());
  auto again = cli.Get("/held");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The second hold went away with the release, so this request met no fault.
  EXPECT_EQ(fake.requests("/held")[1].fault, "");
}

}  // namespace
}  // namespace tidewell::test
