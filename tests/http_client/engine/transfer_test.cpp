// One HTTP transfer through the engine: error records, retries, headers, queries and bodies.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tidewell::test {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialising the address leaves sin_port at 0, so bind lets the kernel choose a free
  // port, and getsockname then reads the chosen number back. The socket never calls listen, so a
  // connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // getsockname reads this as the size of the buffer and writes the real length back, so it has to
  // be set before the call.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Adds nothing to the fixture; it gives these tests their own suite name.
class TransferTest : public EngineTest {};

// One row of the error table: how the fake server misbehaves, and what the finished request must
// then report through its type, its error text and the log.
struct MappingCase {
  std::string name;
  std::function<void(FakeServer&)> arrange;
  Error_type type;
  std::string text;  // "<url>" stands for the request's address without its query
  std::string log;   // a line expected in the log ("" for none)
  // Makes the loop call shorten_low_speed on the wrapper before it is submitted, so that the
  // time-out row ends soon.
  bool stall = false;
};

// Sends one request per row without retry checks, so the first failure is also the final result.
// Type, text, body and log are then compared with the row.
TEST_F(TransferTest, ErrorMappingTable) {
  fake_.on("GET", "/item", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":1})", "application/json");
  });
  // The rows fix how a status is classed. A 4xx is a server_error that embeds the JSON answer, or
  // a "json parse failed" object when the body is not JSON. A 5xx is a network_error, except a 502
  // whose error is "url expired!", which is a server_error though it is logged as NetworkError. A
  // success still carries the text {"type":"unknown_error"}, so callers must judge by the type and
  // not by an empty text.
  const std::vector<MappingCase> cases = {
      {"200 json", [](FakeServer&) {}, no_error, R"({"type":"unknown_error"})", ""},
      {"404 json", [](FakeServer& f) { f.fail_with("/item", 404, R"({"error":"not_found"})"); }, server_error,
       R"({"response":{"error":"not_found"},"type":"server_error","url":"<url>"})",
       "ServerError, url = <url>, curlcode = 0,status_code = 404, error_msg:{\"error\":\"not_found\"}"},
      {"403 html", [](FakeServer& f) { f.fail_with("/item", 403, "<html>no</html>", 1, "text/html"); }, server_error,
       R"({"response":{"error":"json parse failed"},"type":"server_error","url":"<url>"})", ""},
      {"502 url expired",
       [](FakeServer& f) { f.fail_with("/item", 502, R"({"error":"url expired!"})"); }, server_error,
       R"({"response":{"error":"url expired!"},"type":"server_error","url":"<url>"})",
       "NetworkError, url = <url>, curlcode = 0,status_code = 502"},
      {"502 other json", [](FakeServer& f) { f.fail_with("/item", 502, R"({"error":"busy"})"); }, network_error,
       R"({"type":"network_error"})", ""},
      {"500 empty", [](FakeServer& f) { f.fail_with("/item", 500, ""); }, network_error,
       R"({"type":"network_error"})", ""},
      {"503 html", [](FakeServer& f) { f.fail_with("/item", 503, "<b>down</b>", 1, "text/html"); }, network_error,
       R"({"type":"network_error"})", "JSON parse failed: "},
      {"dropped", [](FakeServer& f) { f.drop("/item", 3); }, network_error, R"({"type":"network_error"})",
       "NetworkError, url = <url>, curlcode = "},
      {"stalled body", [](FakeServer& f) { f.stall("/item", 1, 10); }, network_error, R"({"type":"network_error"})",
       "NetworkError-timeout, url = <url>, curlcode = 28", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults outlive the request they were set for, so they are cleared before the next row
    // arranges its own.
    fake_.clear_faults();
    c.arrange(fake_);
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    LogCapture log;
    RequestCase rc;
    rc.path = "/item";
    // The token value is a marker: it is sent as a query and must turn up neither in the log nor
    // in the error text.
    rc.queries = {{"token", "secret-value"}, {"a", "1"}};
    auto wrapper = make(rc);
    // Has to happen before submit, while the transfer has not started yet.
    if (c.stall) shorten_low_speed(wrapper);
    const Outcome out = wait(submit(wrapper));
    const std::string url = fake_.url("/item");
    std::string expected = c.text;
    // Replaces the five characters of "<url>" with the address without a query. Only the first
    // occurrence is replaced, so a row may use the placeholder once in each string.
    if (auto at = expected.find("<url>"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(out.error.error_type, c.type);
    EXPECT_EQ(out.error_text, expected);
    EXPECT_EQ(out.ok, c.type == no_error);
    if (c.type == no_error) {
      EXPECT_EQ(out.body, R"({"id":1})");
    }
    if (!c.log.empty()) {
      std::string line = c.log;
      if (auto at = line.find("<url>"); at != std::string::npos) line.replace(at, 5, url);
      EXPECT_TRUE(log.contains(line)) << log.dump();
    }
    EXPECT_FALSE(log.contains("secret-value")) << log.dump();
    // The error text may name the address, but a question mark would mean that its query part came
    // along.
    EXPECT_EQ(out.error_text.find('?'), std::string::npos);
  }
  // The last row leaves an answer held back on the server; this lets it go before the test ends.
  fake_.release_stalls();
}

TEST_F(TransferTest, ConnectionRefusedAndCancel) {
  {
    LogCapture log;
    RequestCase rc;
    rc.path = "/x";
    // The base replaces the fake server's address for this one request, and the path is appended
    // to it, which is why the log line is expected to name base + "/x". Code 7 is libcurl's "could
    // not connect".
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    const Outcome out = wait(submit(make(rc, nullptr, base)));
    EXPECT_EQ(out.error.error_type, network_error);
    EXPECT_EQ(out.error_text, R"({"type":"network_error"})");
    EXPECT_TRUE(log.contains("NetworkError, url = " + base + "/x, curlcode = 7", "ERROR")) << log.dump();
  }
  {
    // Cancelled while the server holds the answer back: aborted, never retried.
    fake_.stall("/held", FakeServer::kForever);
    LogCapture log;
    pplx::cancellation_token_source cts;
    RequestCase rc;
    rc.path = "/held";
    rc.token = cts.get_token();
    // This check would accept any failure, so a single request on the server shows that cancelling
    // ends the task without a retry.
    rc.checks = {always_retry()};
    auto future = submit(make(rc));
    // Waits until the server has the request. Cancelling earlier would test the case of the next
    // block, a token cancelled before the transfer starts.
    ASSERT_TRUE(wait_until([&] { return fake_.count("/held") == 1; }));
    cts.cancel();
    const Outcome out = wait(future);
    EXPECT_EQ(out.error.error_type, user_canceled);
    EXPECT_EQ(out.error_text, R"({"type":"user_canceled"})");
    EXPECT_TRUE(log.contains("http request canceled,url = " + fake_.url("/held"), "INFO")) << log.dump();
    EXPECT_FALSE(log.contains("run http request failed and retry"));
    EXPECT_EQ(fake_.count("/held"), 1u);
    fake_.release_stalls();
  }
  {
    // Cancelled before it was queued: ends as cancelled at its first progress call.
    pplx::cancellation_token_source cts;
    cts.cancel();
    RequestCase rc;
    rc.path = "/held";
    rc.token = cts.get_token();
    rc.checks = {always_retry()};
    const Outcome out = run(rc);
    EXPECT_EQ(out.error.error_type, user_canceled);
  }
}

// The first attempt plus five retries make six requests and five retry lines in the log. The gaps
// are measured between the arrival times on the server.
TEST_F(TransferTest, RetriesSixAttemptsAtLeast200msApart) {
  fake_.fail_with("/busy", 503, R"({"error":"busy"})", FakeServer::kForever);
  LogCapture log;
  RequestCase rc;
  rc.path = "/busy";
  rc.checks = {CheckTaskError{}, retry_network()};  // an empty check is skipped
  const Outcome out = run(rc);
  EXPECT_EQ(out.error.error_type, network_error);
  const auto recs = fake_.requests("/busy");
  ASSERT_EQ(recs.size(), 6u);
  // Starts at 1 because each attempt is compared with the one before it.
  for (size_t i = 1; i < recs.size(); ++i) {
    EXPECT_GE(recs[i].received - recs[i - 1].received, 200ms) << "attempt " << i;
  }
  EXPECT_EQ(log.count("run http request failed and retry"), 5u);

  // A failure no check matches ends at once; so does a request without checks.
  fake_.clear_requests();
  // The 503 is still in force, since clearing the recorded requests does not clear faults. It
  // gives a network_error, which this check turns down, so the run sends one request; the run
  // without checks sends one more, hence the count of 2 below.
  rc.checks = {[](const CurlError& e) { return e.error_type == server_error; }};
  EXPECT_EQ(run(rc).error.error_type, network_error);
  rc.checks.clear();
  EXPECT_EQ(run(rc).error.error_type, network_error);
  EXPECT_EQ(fake_.count("/busy"), 2u);
}

// Calls the retry decision by hand, without a transfer, to see the counter itself. Calls one to
// five allow a retry, the sixth refuses and sets the counter back to 0, and the seventh is allowed
// again.
TEST_F(TransferTest, RetryCounterDirectly) {
  RequestCase rc;
  rc.path = "/x";
  rc.checks = {always_retry()};
  auto wrapper = make(rc);
  // Stands in for a failed transfer, so that the checks have an error to judge.
  wrapper->setCurlTransferCode(CURLE_RECV_ERROR);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(wrapper->DoTaskErrorCheck()) << i;
  EXPECT_FALSE(wrapper->DoTaskErrorCheck());
  EXPECT_EQ(wrapper->getRetryCount(), 0);
  EXPECT_TRUE(wrapper->DoTaskErrorCheck());  // counting starts over

  rc.checks = {[](const CurlError&) { return false; }};
  auto other = make(rc);
  other->setCurlTransferCode(CURLE_RECV_ERROR);
  EXPECT_FALSE(other->DoTaskErrorCheck());
  // A refusal by the check itself does not use up an attempt.
  EXPECT_EQ(other->getRetryCount(), 0);
}

TEST_F(TransferTest, GenericHeadersFirstAndChangesReachTheNextAttempt) {
  fake_.on("GET", "/h", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Fails only the first request; the second reaches the handler above, so there are exactly two
  // sets of headers to compare.
  fake_.fail_with("/h", 503, "", 1);
  net_->add_headers({{"Auth-Token", "old-token"}, {"X-Dup", "generic"}});
  RequestCase rc;
  rc.path = "/h";
  // libcurl adds an Accept header of its own by default, so its absence below shows that the empty
  // value also suppresses the default.
  rc.headers = {{"X-Dup", "own"}, {"Accept", ""}};
  // The check runs between the failed attempt and its reset: the generic list changes there.
  rc.checks = {[this](const CurlError& e) {
    net_->add_headers({{"Auth-Token", "new-token"}, {"X-Dup", "generic"}});
    return e.error_type == network_error;
  }};
  LogCapture log;
  const Outcome out = run(rc);
  EXPECT_TRUE(out.ok) << out.error_text;
  const auto recs = fake_.requests("/h");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].header("Auth-Token"), "old-token");
  EXPECT_EQ(recs[1].header("Auth-Token"), "new-token");
  // Both lines are sent: a request's own header does not replace a generic one of the same name,
  // it follows it.
  EXPECT_EQ(recs[1].header_values("X-Dup"), (std::vector<std::string>{"generic", "own"}));
  EXPECT_FALSE(recs[1].has_header("Accept"));  // an empty value leaves the header out
  EXPECT_FALSE(log.contains("old-token"));
  EXPECT_FALSE(log.contains("new-token"));
}

// The request head exactly as libcurl sends it.
int capture_header_out(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  // libcurl hands over several kinds of debug data through this callback, and the data is not
  // NUL-terminated, so the kind is filtered and the size is passed on.
  if (type == CURLINFO_HEADER_OUT) static_cast<std::string*>(userp)->append(data, size);
  // libcurl requires a debug callback to return 0.
  return 0;
}

// Reads the raw head because line order is the point here. Both lists are given in
// non-alphabetical order, B before A and Z before Y, so a sorted list would fail.
TEST_F(TransferTest, GenericLinesComeFirstInTheRequestHead) {
  fake_.on("GET", "/head", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  net_->add_headers({{"X-Generic-B", "1"}, {"X-Generic-A", "2"}});
  RequestCase rc;
  rc.path = "/head";
  rc.headers = {{"X-Own-Z", "3"}, {"X-Own-Y", "4"}};
  auto wrapper = make(rc);
  std::string head;
  // The options go on the handle after make has built it and before the transfer runs. The string
  // must outlive the transfer because libcurl keeps only its address.
  curl_easy_setopt(wrapper->getHandle(), CURLOPT_DEBUGFUNCTION, capture_header_out);
  curl_easy_setopt(wrapper->getHandle(), CURLOPT_DEBUGDATA, &head);
  // libcurl calls the debug function only while verbose output is on.
  curl_easy_setopt(wrapper->getHandle(), CURLOPT_VERBOSE, 1L);
  unsigned status = 0;
  ASSERT_EQ(wrapper->doRequestBlock(&status), CURLE_OK);
  const auto at = [&](const char* line) { return head.find(line); };
  // npos is the largest size_t, so a missing line on the right of a less-than would pass. Knowing
  // that the last line is present makes the chain below prove that all four are there.
  ASSERT_NE(at("X-Own-Y:4"), std::string::npos) << head;
  EXPECT_LT(at("X-Generic-B:1"), at("X-Generic-A:2")) << head;
  EXPECT_LT(at("X-Generic-A:2"), at("X-Own-Z:3")) << head;
  EXPECT_LT(at("X-Own-Z:3"), at("X-Own-Y:4")) << head;
}

// Covers a line break in a value, a line break in a name and a NUL in a value. The explicit length
// 3 is needed because a plain C string would end at the NUL.
TEST_F(TransferTest, HeaderWithLineBreakIsRefusedNeverSent) {
  for (const Headers& bad : {Headers{{"X-Evil", "a\r\nInjected: 1"}}, Headers{{"X-Bad\n", "v"}},
                             Headers{{"X-Nul", std::string("a\0b", 3)}}}) {
    RequestCase rc;
    rc.path = "/never";
    rc.headers = bad;
    // Even a check that accepts any failure must not get such a request onto the wire; the count
    // at the end is 0 for all the runs together.
    rc.checks = {always_retry()};
    const Outcome out = run(rc);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error.error_type, network_error);
    EXPECT_NE(out.error_text.find("contains CR, LF or NUL"), std::string::npos) << out.error_text;
  }
  // A bad generic header refuses every request until it is replaced.
  net_->add_headers({{"Auth-Token", "x\ny"}});
  RequestCase rc;
  rc.path = "/never";
  EXPECT_NE(run(rc).error_text.find("invalid header: Auth-Token"), std::string::npos);
  EXPECT_EQ(fake_.count("/never"), 0u);
}

TEST_F(TransferTest, QueriesAreEncodedInOrder) {
  fake_.on("GET", "/q", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  RequestCase rc;
  rc.path = "/q";
  // A name used twice, separators inside a name and a value, and an empty value. Unencoded, "a&b"
  // and "x=y&z" would split into extra parameters, and the decoded list would no longer equal the
  // one that was sent.
  rc.queries = {{"b", "two words"}, {"a&b", "x=y&z"}, {"b", "again"}, {"empty", ""}};
  ASSERT_TRUE(run(rc).ok);
  const auto recs = fake_.requests("/q");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].query, rc.queries);
  EXPECT_EQ(recs[0].raw_query.find(' '), std::string::npos);
}

// Tests both sides of the limit: 1048575 bytes go inline with a Content-Length, while 1048576
// (1024 * 1024) go out chunked through the read callback. An empty body counts as inline.
TEST_F(TransferTest, PostBodiesInlineBelowOneMebibyteStreamedFromIt) {
  fake_.on("POST", "/post", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "application/json");
  });
  struct BodyCase {
    size_t size;
    bool chunked;
  };
  for (const BodyCase& c : {BodyCase{0, false}, BodyCase{1048575, false}, BodyCase{1048576, true}}) {
    SCOPED_TRACE(c.size);
    fake_.clear_requests();
    // Atomic, so that the counts hold even when the callback runs on a thread other than the
    // test's.
    std::atomic<int64_t> progressed{0};
    std::atomic<int> calls{0};
    RequestCase rc;
    rc.path = "/post";
    rc.method = POST;
    rc.body = std::string(c.size, 'p');
    rc.body_progress = [&](bool restart, int64_t n) {
      // Only bytes of a first pass are added; without retries the sum must equal the body size.
      if (!restart) progressed += n;
      ++calls;
    };
    const Outcome out = run(rc);
    ASSERT_TRUE(out.ok) << out.error_text;
    EXPECT_EQ(out.body, std::to_string(c.size));
    const auto recs = fake_.requests("/post");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].body, rc.body);
    if (c.chunked) {
      EXPECT_EQ(recs[0].header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(progressed.load(), static_cast<int64_t>(c.size));
      EXPECT_GT(calls.load(), 1);
    } else {
      EXPECT_EQ(recs[0].header("Content-Length"), std::to_string(c.size));
      EXPECT_EQ(calls.load(), 0);  // an inline body is never read through the callback
    }
  }
}

TEST_F(TransferTest, StreamedBodyRestartsOnRetry) {
  fake_.on("POST", "/post", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "application/json");
  });
  // One 500 makes a network_error, which retry_network accepts, so the body has to be sent a
  // second time from its beginning.
  fake_.fail_with("/post", 500, "", 1);
  std::atomic<int64_t> count{0};
  std::atomic<int> restarts{0};
  RequestCase rc;
  rc.path = "/post";
  rc.method = POST;
  // 2 << 20 is 2097152 bytes, above the inline limit, so the body is streamed.
  rc.body = std::string(2 << 20, 'q');
  rc.checks = {retry_network()};
  rc.body_progress = [&](bool restart, int64_t n) {
    // On a restart the count goes back to 0 before this call's n is added, so at the end it holds
    // the bytes of the last attempt alone. The first attempt does not report a restart, hence
    // exactly one.
    if (restart) {
      count = 0;
      ++restarts;
    }
    count += n;
  };
  const Outcome out = run(rc);
  ASSERT_TRUE(out.ok) << out.error_text;
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(count.load(), static_cast<int64_t>(rc.body.size()));
  const auto recs = fake_.requests("/post");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].body, rc.body);
}

TEST_F(TransferTest, RedirectKeepsPostAndHttpsOnlyRefusesPlainHttp) {
  // By default libcurl turns a POST into a GET after a 302; the recorded method and body show that
  // this does not happen here.
  fake_.on("POST", "/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/post", 302); });
  fake_.on("POST", "/post", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "application/json");
  });
  RequestCase rc;
  rc.path = "/moved";
  rc.method = POST;
  rc.body = R"({"a":1})";
  const Outcome out = run(rc);
  ASSERT_TRUE(out.ok) << out.error_text;
  const auto recs = fake_.requests("/post");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].method, "POST");
  EXPECT_EQ(recs[0].body, rc.body);

  // A request that carries credentials to an https service never goes out over plain http.
  LogCapture log;
  auto wrapper = make(rc);
  // Set before submitting, so that the first address is already refused. Code 1 is libcurl's
  // "unsupported protocol", and the count for /moved stays at the 1 of the first run.
  wrapper->set_https_only(true);
  const Outcome refused = wait(submit(wrapper));
  EXPECT_EQ(refused.error.error_type, network_error);
  EXPECT_TRUE(log.contains("Unknown error, url = " + fake_.url("/moved") + ", curlcode = 1")) << log.dump();
  EXPECT_EQ(fake_.count("/moved"), 1u);
}

// The two servers share a host and differ only in port, which is enough to make them different
// origins.
TEST_F(TransferTest, RedirectToAnotherOriginCarriesNoCredentials) {
  FakeServer other;
  for (FakeServer* server : {&fake_, &other}) {
    server->on("POST", "/target", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("target got " + req.body, "text/plain");
    });
  }
  const auto redirect_to = [](std::string location, int status) {
    return [location, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", location);
      res.set_content("the redirect's own body", "text/plain");
    };
  };
  // The four redirects use 302, 307, 303 and 308, and the POST with its body must survive each of
  // them. /away-and-back takes two hops, through the other origin and home again, where the
  // credentials are expected once more: they are decided for each hop, not dropped for good.
  fake_.on("POST", "/near", redirect_to("/target", 302));
  fake_.on("POST", "/away", redirect_to(other.url("/target"), 307));
  fake_.on("POST", "/away-and-back", redirect_to(other.url("/back"), 303));
  other.on("POST", "/back", redirect_to(fake_.url("/target"), 308));
  EasyCurlWrapper::add_headers({{"Auth-Token", "AUTH"}, {"X-Caller", "CALLER"}});

  struct Case {
    std::string path;
    FakeServer* target;
    bool credentials;
  };
  const Case cases[] = {{"/near", &fake_, true}, {"/away", &other, false}, {"/away-and-back", &fake_, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // /near and /away-and-back both end at this server's /target, so the number of earlier
    // requests is subtracted: 0 before the first, 1 before the last.
    const size_t before = c.target->count("/target");
    RequestCase rc;
    rc.path = c.path;
    rc.method = POST;
    rc.body = "payload";
    rc.headers = {{"Share-Link-Token", "SHARE"}, {"Share-Link-Verification-Code", "CODE"}, {"Content-Type", "text/x"}};
    const Outcome out = run(rc);
    ASSERT_TRUE(out.ok) << out.error_text;
    // Only the final answer is delivered; the body that came with the redirect must not be mixed
    // in.
    EXPECT_EQ(out.body, "target got payload");
    const auto recs = c.target->requests("/target");
    ASSERT_EQ(recs.size(), before + 1);
    const RecordedRequest& got = recs.back();
    EXPECT_EQ(got.method, "POST");
    // Content-Type describes the body and is no credential, so it goes along to either origin.
    EXPECT_EQ(got.header("Content-Type"), "text/x");
    // Two names come from the generic list and two from the request's own headers, so both sources
    // have to be filtered.
    for (const char* name : {"Auth-Token", "X-Caller", "Share-Link-Token", "Share-Link-Verification-Code"}) {
      EXPECT_EQ(got.has_header(name), c.credentials) << name;
    }
  }
  // The hop on the other origin itself got nothing either.
  ASSERT_EQ(other.requests("/back").size(), 1u);
  EXPECT_FALSE(other.requests("/back")[0].has_header("Auth-Token"));
}

TEST_F(TransferTest, RedirectLoopEndsAtTheLimit) {
  fake_.on("GET", "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  LogCapture log;
  RequestCase rc;
  rc.path = "/loop";
  const Outcome looped = run(rc);
  EXPECT_FALSE(looped.ok);
  EXPECT_EQ(fake_.count("/loop"), 11u);  // the request and ten redirects
  // Code 47 is libcurl's "too many redirects".
  EXPECT_TRUE(log.contains("curlcode = 47")) << log.dump();
}

}  // namespace
}  // namespace tidewell::test
