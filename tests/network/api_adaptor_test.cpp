/*
 * Checks how ApiAdaptor turns HTTP answers and libcurl failures into results or exceptions, and
 * what it puts on the wire. A typical test builds a request with make(), sends it to a FakeServer
 * or RawServer on the loopback interface, and wraps the call in run(), which turns an exception
 * into an Outcome that can be compared. The servers record what reached them, so a test can also
 * prove that something was not sent. Where helper threads are used, they are joined before the
 * results they wrote are read.
 */
#include "network/network/api_adaptor.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "api/share_link.h"
#include "error/error.h"
#include "network/no_token.h"
#include "network/raw_server.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tidewell {
namespace {

using json = nlohmann::json;
using test::FakeServer;
using test::no_token;
using test::LogCapture;
using test::RawServer;

// Takes its arguments by value and moves them in; the defaults let a test give only the parts it
// is about.
ApiAdaptor::Request make(std::string url, Queries queries = {}, Headers headers = {}) {
  ApiAdaptor::Request request;
  request.url = std::move(url);
  request.queries = std::move(queries);
  request.headers = std::move(headers);
  return request;
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reports which. As listen is never
  // called, connecting to it is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What a call ended with: "ok", "network", "server", "unknown" or "canceled", plus the error text.
struct Outcome {
  std::string kind;
  std::string text;
  // Set only for a ServerError, from get_response(); null for the other kinds.
  json response;
};

// Sorts what the call threw into a kind. An exception of another type passes through and fails the
// test. The call's own return value is not kept, so a test that needs it assigns it to a captured
// variable inside the lambda.
Outcome run(const std::function<void()>& call) {
  try {
    call();
    return {"ok", "", nullptr};
  } catch (const NetworkError& e) {
    return {"network", e.what(), nullptr};
  } catch (const ServerError& e) {
    return {"server", e.what(), e.get_response()};
  } catch (const UnknownError& e) {
    return {"unknown", e.what(), nullptr};
  } catch (const pplx::task_canceled& e) {
    return {"canceled", e.what(), nullptr};
  }
}

// Gives each row its own path, /case/0, /case/1 and so on, and requests them through one adaptor.
TEST(ApiAdaptorOutcome, StatusAndBodyDecideTheResult) {
  struct Case {
    int status;
    std::string content_type;
    std::string body;
    std::string kind;
    json response;  // for ServerError
  };
  // A 4xx becomes a ServerError that holds the parsed body, and a 5xx a NetworkError even if its
  // body is valid JSON. A body that is not JSON, the empty one included, is wrapped with its raw
  // text. The last two rows show that this also makes a 200 or 201 a ServerError, so a success
  // needs a JSON body.
  const std::vector<Case> cases = {
      {200, "application/json", R"({"a":1})", "ok", nullptr},
      {404, "application/json", R"({"error":"missing"})", "server", json{{"error", "missing"}}},
      {403, "text/html", "<html>no</html>", "server",
       json{{"error", "non-json response"}, {"raw_response", "<html>no</html>"}}},
      {409, "application/json", "", "server", json{{"error", "non-json response"}, {"raw_response", ""}}},
      {503, "application/json", R"({"error":"busy"})", "network", nullptr},
      {500, "text/plain", "", "network", nullptr},
      {200, "application/json", "", "server", json{{"error", "non-json response"}, {"raw_response", ""}}},
      {201, "text/plain", "not json", "server", json{{"error", "non-json response"}, {"raw_response", "not json"}}},
  };
  FakeServer server;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The handler captures a copy of the row, so it does not depend on the loop variable.
    const Case c = cases[i];
    server.on("GET", "/case/" + std::to_string(i), [c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, c.content_type);
    });
  }
  ApiAdaptor adaptor(server.base_url(), "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    json answer;
    const Outcome outcome = run([&] {
      // The query value is a marker that must not come back in the error text, which may name only
      // the address without its query.
      answer = adaptor.get_restful(make(server.url("/case/" + std::to_string(i)), {{"secret", "s3cr3t"}}), no_token());
    });
    EXPECT_EQ(outcome.kind, cases[i].kind) << outcome.text;
    if (outcome.kind == "ok") {
      EXPECT_EQ(answer, json::parse(cases[i].body));
    }
    if (outcome.kind == "server") {
      EXPECT_EQ(outcome.response, cases[i].response);
      const json text = json::parse(outcome.text);
      EXPECT_EQ(text["url"], server.url("/case/" + std::to_string(i)));  // no query part
      EXPECT_EQ(outcome.text.find("s3cr3t"), std::string::npos);
    }
  }
}

// Brings about real failures on sockets, so the codes come from libcurl itself; the number in each
// name is the code the row aims at.
TEST(ApiAdaptorOutcome, TransportFailuresAgainstRealSockets) {
  FakeServer server;
  server.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  RawServer reset(RawServer::Action::reset);
  struct Case {
    std::string name;
    std::string host;
    std::string proxy;
    std::string path;
    // Null where the row needs no fault, so it is tested before it is called.
    std::function<void(FakeServer&)> setup;
    // Sets options on the curl handle for this one call; the time-out row uses it to give up after
    // 300 ms.
    CurlWrapper::OptionSetter setter;
    std::string kind;
    std::string text_part;  // part of the error text (UnknownError)
  };
  // The first six rows are failures to reach the service or to keep the connection, and count as
  // network errors. An empty reply and a malformed address end as UnknownError, whose text carries
  // the code and libcurl's own message.
  const std::vector<Case> cases = {
      {"connection refused (7)", "http://127.0.0.1:" + std::to_string(closed_port()), "", "/ok", nullptr, nullptr,
       "network", ""},
      {"host not resolved (6)", "http://no-such-host.invalid", "", "/ok", nullptr, nullptr, "network", ""},
      {"proxy not resolved (5)", server.base_url(), "http://no-such-proxy.invalid:3128", "/ok", nullptr, nullptr,
       "network", ""},
      {"tls handshake with a plain server (35)", "https://127.0.0.1:" + std::to_string(server.port()), "", "/ok",
       nullptr, nullptr, "network", ""},
      {"time-out (28)", server.base_url(), "", "/stall", [](FakeServer& s) { s.stall("/stall"); },
       [](void* h) { curl_easy_setopt(static_cast<CURL*>(h), CURLOPT_TIMEOUT_MS, 300L); }, "network", ""},
      {"connection reset (56)", reset.base_url(), "", "/any", nullptr, nullptr, "network", ""},
      {"empty reply (52)", server.base_url(), "", "/drop", [](FakeServer& s) { s.drop("/drop", 5); }, nullptr,
       "unknown", "get curl error: 52 Server returned nothing (no headers, no data)"},
      {"address without scheme (3)", "127.0.0.1:" + std::to_string(server.port()), "", "/ok", nullptr, nullptr,
       "unknown", "get curl error: 3 URL using bad/illegal format or missing URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(server);
    ApiAdaptor adaptor(c.host, c.proxy);
    const Outcome outcome = run([&] { adaptor.request_restful(make(c.host + c.path), c.setter, no_token()); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
    if (!c.text_part.empty()) {
      EXPECT_NE(outcome.text.find(c.text_part), std::string::npos) << outcome.text;
      EXPECT_NE(outcome.text.find("\"type\":\"unknown_error\""), std::string::npos);
    }
    // The server is shared by the rows, so a fault or a held answer must not last into the next
    // one.
    server.clear_faults();
    server.release_stalls();
  }
}

TEST(ApiAdaptorOutcome, PartialBodyIsANetworkError) {
  FakeServer server;
  server.stall("/partial", 1, 10, 100);
  ApiAdaptor adaptor(server.base_url(), "");
  // get_restful blocks this thread, so the release has to come from another one. It waits until
  // the request has arrived, then a little longer, so that the transfer is under way when the
  // stall ends.
  std::thread releaser([&] {
    test::wait_until([&] { return server.count("/partial") == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.release_stalls();
  });
  const Outcome outcome = run([&] { adaptor.get_restful(make(server.url("/partial")), no_token()); });
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // the check.
  releaser.join();
  EXPECT_EQ(outcome.kind, "network") << outcome.text;
}

// Calls the mapping function directly, which reaches codes that are hard to bring about with
// sockets. Its arguments are the curl code, the HTTP status, the address, the body and the token.
TEST(ApiAdaptorOutcome, EveryCurlCodeMapsAsDocumented) {
  const auto token = no_token();
  for (int code : {5, 6, 7, 18, 28, 35, 55, 56}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(run([&] { api_adaptor_detail::throw_on_failure(code, 0, "http://h/p?q=1", "", token); }).kind,
              "network");
  }
  for (int code : {1, 3, 23, 42, 47, 52, 60}) {
    SCOPED_TRACE(code);
    const Outcome outcome = run([&] { api_adaptor_detail::throw_on_failure(code, 0, "http://h/p?q=1", "", token); });
    ASSERT_EQ(outcome.kind, "unknown");
    const std::string message = "request http://h/p get curl error: " + std::to_string(code) + " " +
                                curl_easy_strerror(static_cast<CURLcode>(code));
    EXPECT_EQ(json::parse(outcome.text), (json{{"message", message}, {"type", "unknown_error"}}));
  }
  // Code 42 means that a callback aborted the transfer. With a live token it is an unknown error,
  // as in the loop above; only a cancelled token makes it a cancellation.
  pplx::cancellation_token_source source;
  source.cancel();
  EXPECT_EQ(run([&] { api_adaptor_detail::throw_on_failure(42, 0, "http://h/p", "", source.get_token()); }).kind,
            "canceled");
  // With curl code 0 the status decides: 399 passes and 599 is a network error. The empty body is
  // accepted here, though get_restful rejects an empty 200, so the body of a success is judged in
  // a separate step.
  EXPECT_EQ(run([&] { api_adaptor_detail::throw_on_failure(0, 399, "http://h/p", "", token); }).kind, "ok");
  EXPECT_EQ(run([&] { api_adaptor_detail::throw_on_failure(0, 599, "http://h/p", "{}", token); }).kind, "network");
}

TEST(ApiAdaptorCancel, CancelEndsAStalledRequestQuickly) {
  LogCapture log;
  FakeServer server;
  server.stall("/slow");
  ApiAdaptor adaptor(server.base_url(), "");
  pplx::cancellation_token_source source;
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point cancel_time;
  std::thread canceller([&] {
    // Cancels only after the server has seen the request, so the transfer is really waiting for
    // its answer.
    test::wait_until([&] { return server.count("/slow") == 1; });
    // Taken before cancel(), so the measured span includes the cancelling itself. This is a plain
    // variable, which the test reads only after joining the thread.
    cancel_time = std::chrono::steady_clock::now();
    source.cancel();
    cancelled = true;
  });
  const Outcome outcome = run([&] { adaptor.get_restful(make(server.url("/slow"), {{"k", "v"}}), source.get_token()); });
  // Taken before the join, so that waiting for the other thread does not count towards the three
  // seconds.
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  server.release_stalls();
  EXPECT_EQ(outcome.kind, "canceled");
  EXPECT_EQ(outcome.text, "");
  EXPECT_LT(ended - cancel_time, std::chrono::seconds(3));
  EXPECT_TRUE(log.contains("http request canceled,url = " + server.url("/slow"), "INFO")) << log.dump();

  // A token cancelled before the call stops the transfer at its first progress check.
  const Outcome early = run([&] { adaptor.get_restful(make(server.url("/slow")), source.get_token()); });
  EXPECT_EQ(early.kind, "canceled");
}

TEST(ApiAdaptorShape, HeadersQueriesAndBodyOnTheWire) {
  // A raw server is used to see the exact bytes of the request. Its fixed reply has a
  // Content-Length of 2, which matches the "{}" at its end.
  RawServer raw(RawServer::Action::reply,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  ApiAdaptor adaptor(raw.base_url(), "");
  adaptor.set_headers({{"Auth-Token", "abc"}, {"X-Trace", "1"}, {"X-Empty", ""}});
  adaptor.post_restful(make(raw.base_url() + "/p", {{"q", "a b&c"}, {"k", "v"}}),
                       json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}, {"s", "é"}}, no_token());
  const auto requests = raw.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& wire = requests[0];
  // rfind with position 0 tests for a prefix. In the query a space becomes "+" and the "&" inside
  // the value becomes %26, while the order given is kept.
  EXPECT_EQ(wire.rfind("POST /p?q=a+b%26c&k=v HTTP/1.1\r\n", 0), 0u) << wire;
  // The line breaks on both sides make this match a whole header line: the name in lower case and
  // no space after the colon.
  const auto auth = wire.find("\r\nauth-token:abc\r\n");
  const auto trace = wire.find("\r\nx-trace:1\r\n");
  const auto type = wire.find("\r\nContent-Type:application/json\r\n");
  ASSERT_NE(auth, std::string::npos) << wire;
  ASSERT_NE(trace, std::string::npos) << wire;
  ASSERT_NE(type, std::string::npos) << wire;
  // The adaptor's own headers come first, in the order they were set, and Content-Type follows
  // them.
  EXPECT_LT(auth, trace);
  EXPECT_LT(trace, type);
  EXPECT_EQ(wire.find("x-empty"), std::string::npos);
  // Skips the four bytes of the blank line to reach the body. The keys arrive sorted, a before b
  // and c before d, because nlohmann::json keeps objects in key order; "é" goes out as plain UTF-8
  // and not as an escape.
  EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), R"({"a":{"c":2,"d":1},"b":1,"s":"é"})");
}

// No request is sent, so the address need not answer. Names are put in lower case while values
// keep their case, as "Ab" shows.
TEST(ApiAdaptorHeaders, SetHeadersKeepsLowerCaseNamesAndTheLastAuthToken) {
  LogCapture log;
  ApiAdaptor adaptor("http://127.0.0.1:1", "");
  EXPECT_EQ(adaptor.get_auth_token(), "");
  adaptor.set_headers({{"Auth-Token", "t1"}, {"X-Client-Version", "Ab"}});
  EXPECT_EQ(adaptor.get_headers(), (Headers{{"auth-token", "t1"}, {"x-client-version", "Ab"}}));
  EXPECT_EQ(adaptor.get_auth_token(), "t1");
  EXPECT_EQ(log.count("auth_token set ok"), 1u);
  // A new list replaces the old one entirely, but the auth token is remembered apart from it: a
  // list without one leaves "t1" in place and logs nothing.
  adaptor.set_headers({{"X-Other", "v"}});
  EXPECT_EQ(adaptor.get_headers(), (Headers{{"x-other", "v"}}));
  EXPECT_EQ(adaptor.get_auth_token(), "t1");
  EXPECT_EQ(log.count("auth_token set ok"), 1u);
}

TEST(ApiAdaptorHeaders, ShareLinkHeadersOnlyWithAShareToken) {
  FakeServer server;
  server.on("GET", "/api/v1/archive/check_status",
            [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"status_code":200})", "application/json"); });
  ApiAdaptor adaptor(server.base_url(), "");
  adaptor.set_headers({{"Auth-Token", "abc"}});
  // An empty share token means no share link, so neither of the two extra headers may be sent.
  EXPECT_EQ(adaptor.check_archive_expired(42, "", no_token()), (json{{"status_code", 200}}));
  adaptor.check_archive_expired(42, "share", no_token());
  const auto sent = server.requests("/api/v1/archive/check_status");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].raw_query, "archive_id=42");
  EXPECT_FALSE(sent[0].has_header("Share-Link-Token"));
  EXPECT_FALSE(sent[0].has_header("Share-Link-Verification-Code"));
  EXPECT_EQ(sent[1].header("Share-Link-Token"), "share");
  const std::string code = sent[1].header("Share-Link-Verification-Code");
  // The code is computed from the auth token together with the share token. It has 32 lower-case
  // hex digits, and changing one character of either input gives a different code.
  EXPECT_EQ(code, share_link_verification_code("abc", "share"));
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(code, share_link_verification_code("abd", "share"));
  EXPECT_NE(code, share_link_verification_code("abc", "sharf"));
}

// An expired archive is an answer, not an error, whether the service reports it with status 200 or
// 400; the caller gets the JSON body in both cases.
TEST(ApiAdaptorArchive, ExpiredArchiveIsAnsweredInBothForms) {
  const std::string expired = R"({"error":"action_exception_archive_expired","message":"archive gone","status_code":400})";
  struct Case {
    int status;
    std::string body;
    std::string kind;
  };
  // Rows three and four each break one condition: a 400 counts as expired only if the body has
  // both the expected error name and status_code 400. A 404 with a body that is not JSON stays a
  // ServerError.
  const std::vector<Case> cases = {
      {200, expired, "ok"},
      {400, expired, "ok"},
      {400, R"({"error":"other","status_code":400})", "server"},
      {400, R"({"error":"action_exception_archive_expired","status_code":401})", "server"},
      {404, "not json", "server"},
  };
  FakeServer server;
  ApiAdaptor adaptor(server.base_url(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.fail_with("/api/v1/archive/check_status", c.status, c.body);
    json answer;
    const Outcome outcome = run([&] { answer = adaptor.check_archive_expired(7, "", no_token()); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.text;
    if (c.kind == "ok") {
      EXPECT_EQ(answer, json::parse(c.body));
    }
  }
}

// Keeps the received bytes and the restart flag of each write, so a test can tell whether the
// adaptor asked to append or to start over. Returning the full size reports the whole chunk as
// taken.
class RecordingBody : public ApiAdaptor::ResponseBody {
 public:
  size_t write(const char* data, size_t size, bool restart) override {
    restarts.push_back(restart);
    text.append(data, size);
    return size;
  }
  std::vector<bool> restarts;
  std::string text;
};

TEST(ApiAdaptorRaw, PartialContentIsAppendedOtherAnswersStartOver) {
  FakeServer server;
  for (int status : {200, 206}) {
    server.on("GET", "/r" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("abc", "application/octet-stream");
    });
  }
  ApiAdaptor adaptor(server.base_url(), "");
  for (int status : {200, 206}) {
    SCOPED_TRACE(status);
    ApiAdaptor::Response response;
    auto body = std::make_unique<RecordingBody>();
    // The pointer is taken before ownership moves into the response. It stays usable after the
    // call because the response lives until the end of the loop body.
    RecordingBody* seen = body.get();
    response.body = std::move(body);
    adaptor.request_raw(make(server.url("/r" + std::to_string(status))), nullptr, response, no_token());
    // Stops the test here if nothing was written, since front() on an empty vector is undefined.
    ASSERT_FALSE(seen->restarts.empty());
    // Status 206 carries on a body that was begun earlier, so its first write must not ask for a
    // restart; a 200 brings the whole body and must.
    EXPECT_EQ(seen->restarts.front(), status != 206);
    EXPECT_EQ(seen->text, "abc");
  }
}

TEST(ApiAdaptorSafety, HeaderWithLineBreakIsRefusedBeforeSending) {
  FakeServer server;
  ApiAdaptor adaptor(server.base_url(), "");
  for (const Headers& headers : {Headers{{"X-Bad", "a\r\nInjected: 1"}}, Headers{{"X-Bad\n", "a"}},
                                 Headers{{"X-Bad", std::string("a\0b", 3)}}}) {
    // set_headers accepts these values; the refusal comes from the request itself, as an
    // UnknownError. Each call replaces the list, so one bad header is tested at a time.
    adaptor.set_headers(headers);
    const Outcome outcome = run([&] { adaptor.get_restful(make(server.url("/x")), no_token()); });
    EXPECT_EQ(outcome.kind, "unknown");
    EXPECT_NE(outcome.text.find("CR, LF or NUL"), std::string::npos) << outcome.text;
  }
  EXPECT_EQ(server.count(".*"), 0u);
}

TEST(ApiAdaptorSafety, SecretsNeverLeaveAnHttpsServiceOverPlainHttp) {
  // The service is configured with https; an upload server address the service names over plain
  // http is refused while the request carries the auth token.
  ApiAdaptor adaptor("https://service.invalid", "");
  // The first value is the address the upload request goes to, here plain http although the
  // adaptor was configured with https.
  const ApiAdaptor::MultiUploadTuple upload{"http://upload.invalid", "id", "token", "sum"};
  const Outcome without_token = run([&] { adaptor.get_multi_upload_parts(upload, no_token()); });
  EXPECT_EQ(without_token.kind, "network");  // allowed out, then the name does not resolve
  adaptor.set_headers({{"Auth-Token", "abc"}});
  const Outcome with_token = run([&] { adaptor.get_multi_upload_parts(upload, no_token()); });
  EXPECT_EQ(with_token.kind, "unknown");
  // Code 1 is libcurl's "unsupported protocol". The space after it keeps codes such as 16 from
  // matching.
  EXPECT_NE(with_token.text.find("get curl error: 1 "), std::string::npos) << with_token.text;
}

TEST(ApiAdaptorSafety, CustomHeadersAreNotSentToTheProxy) {
  // Refuses the tunnel, so the exchange ends after CONNECT and the proxy's record holds that one
  // request.
  RawServer proxy(RawServer::Action::reply, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ApiAdaptor adaptor("https://service.invalid", proxy.base_url());
  adaptor.set_headers({{"Auth-Token", "PROXYSECRET"}});
  const Outcome outcome = run([&] { adaptor.get_restful(make("https://service.invalid/api/v1/x"), no_token()); });
  EXPECT_NE(outcome.kind, "ok");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // For an https address libcurl first asks the proxy for a tunnel in clear text. Headers meant
  // for the service would be readable there, so the token must be absent from this request.
  EXPECT_EQ(seen[0].rfind("CONNECT service.invalid:443", 0), 0u) << seen[0];
  EXPECT_EQ(seen[0].find("PROXYSECRET"), std::string::npos) << seen[0];
}

TEST(ApiAdaptorSafety, RedirectsOfAnHttpsServiceNeverGoToPlainHttp) {
  // A name that is not a loopback name, resolved to the fake.
  FakeServer server;
  // The port is part of the name because curl's resolve entries are bound to a host and port: the
  // entry below has the form name, port, address.
  const std::string name = "svc.test:" + std::to_string(server.port());
  server.on("GET", "/from", [name](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://" + name + "/to");
  });
  server.on("GET", "/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // libcurl does not copy this list, so it has to stay alive until both transfers are over; the
  // deleter frees it when the test ends.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(
      curl_slist_append(nullptr, (name + ":127.0.0.1").c_str()), &curl_slist_free_all);
  const CurlWrapper::OptionSetter setter = [&resolve](void* h) {
    curl_easy_setopt(static_cast<CURL*>(h), CURLOPT_RESOLVE, resolve.get());
  };

  // The adaptor's configured address, not the address of the request, decides whether redirects
  // may use plain http. With an https service the hop to /to fails with code 1 and never reaches
  // the server.
  ApiAdaptor https_service("https://service.invalid", "");
  const Outcome refused = run([&] { https_service.request_restful(make("http://" + name + "/from"), setter, no_token()); });
  EXPECT_EQ(refused.kind, "unknown");
  EXPECT_NE(refused.text.find("get curl error: 1 "), std::string::npos) << refused.text;
  EXPECT_EQ(server.count("/to"), 0u);

  // The same redirect is followed when the service itself is configured with http, which shows
  // that the refusal above came from that setting and not from the redirect.
  ApiAdaptor http_service("http://" + name, "");
  EXPECT_EQ(run([&] { http_service.request_restful(make("http://" + name + "/from"), setter, no_token()); }).kind, "ok");
  EXPECT_EQ(server.count("/to"), 1u);
}

TEST(ApiAdaptorSafety, RedirectKeepsAPostAPost) {
  FakeServer server;
  // After a 302 libcurl would by default go on with a GET and no body; the method and body
  // recorded at /to show that the POST is kept.
  server.on("POST", "/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to");
  });
  server.on("POST", "/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  ApiAdaptor adaptor(server.base_url(), "");
  adaptor.post_restful(make(server.url("/from")), json{{"a", 1}}, no_token());
  const auto moved = server.requests("/to");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  EXPECT_EQ(moved[0].body, R"({"a":1})");
}

TEST(ApiAdaptorSafety, RedirectToAnotherOriginCarriesNoCredentials) {
  FakeServer server;
  // Runs on the same host with another port, which already makes it another origin.
  FakeServer other;
  for (FakeServer* s : {&server, &other}) {
    s->on("POST", "/target", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(json{{"got", req.body}}.dump(), "application/json");
    });
  }
  const auto redirect_to = [](std::string location) {
    return [location](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
      // This text is not JSON, so the call would fail to parse its answer if the redirect's body
      // were mixed into it.
      res.set_content("the redirect's own body", "text/plain");
    };
  };
  server.on("POST", "/near", redirect_to("/target"));
  server.on("POST", "/away", redirect_to(other.url("/target")));
  ApiAdaptor adaptor(server.base_url(), "");
  adaptor.set_headers({{"Auth-Token", "AUTH"}, {"X-Caller", "CALLER"}});

  struct Case {
    const char* path;
    FakeServer* target;
    bool credentials;
  } cases[] = {{"/near", &server, true}, {"/away", &other, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Headers headers;
    // Adds the share link headers to this request's own list, while the other two names come from
    // set_headers; both sources must be held back on another origin.
    adaptor.fill_share_link_header(headers, "SHARE");
    const json answer = adaptor.post_restful(make(server.url(c.path), {}, headers), json{{"a", 1}}, no_token());
    EXPECT_EQ(answer, (json{{"got", R"({"a":1})"}}));
    const auto recs = c.target->requests("/target");
    // Each row ends at a different server, so each has exactly one request at /target.
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].method, "POST");
    // Content-Type belongs to the body, which is sent again, so it goes along to the other origin
    // too.
    EXPECT_EQ(recs[0].header("Content-Type"), "application/json");
    for (const char* name : {"Auth-Token", "X-Caller", "Share-Link-Token", "Share-Link-Verification-Code"}) {
      EXPECT_EQ(recs[0].has_header(name), c.credentials) << name;
    }
  }
}

TEST(ApiAdaptorSafety, RedirectLoopEndsAtTheLimit) {
  FakeServer server;
  server.on("GET", "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  ApiAdaptor adaptor(server.base_url(), "");
  const Outcome looped = run([&] { adaptor.get_restful(make(server.url("/loop")), no_token()); });
  EXPECT_EQ(looped.kind, "unknown");
  EXPECT_NE(looped.text.find("get curl error: 47 "), std::string::npos) << looped.text;
  EXPECT_EQ(server.count("/loop"), 31u);  // the request and thirty redirects
}

// Six threads send requests through one adaptor while another thread keeps replacing its headers,
// so reading and changing the list overlap.
TEST(ApiAdaptorConcurrency, RequestsAndHeaderChangesFromManyThreads) {
  FakeServer server;
  server.on("GET", "/api/v1/archive/check_status", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json{{"id", req.get_param_value("archive_id")}}.dump(), "application/json");
  });
  ApiAdaptor adaptor(server.base_url(), "");
  // One request first: the fake's HTTP library sets itself up on first use, which the thread
  // sanitizer cannot see into (it is not instrumented).
  adaptor.check_archive_expired(0, "", no_token());
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    // Runs until the workers have finished, so headers change during the whole load and not just
    // at its start.
    for (int i = 0; !done; ++i) adaptor.set_headers({{"Auth-Token", "t" + std::to_string(i)}});
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Gives each request its own number, for example thread 3, round 7 sends 307. The server
        // echoes it as a string, so an answer that reached the wrong thread is counted as a
        // failure.
        const int64_t id = t * 100 + i;
        try {
          // Odd rounds pass a share token, so the verification code is computed while the auth
          // token is being changed.
          if (adaptor.check_archive_expired(id, i % 2 ? "share" : "", no_token())["id"] != std::to_string(id)) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after all workers are joined; the writer's loop ends on it, and joining the writer
  // earlier would wait forever.
  done = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with ten requests each, plus the one sent before they started.
  EXPECT_EQ(server.count("/api/v1/archive/check_status"), 61u);
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

TEST(ApiAdaptorLifetime, HoldsTheCountedLibcurlInitForItsLifetime) {
  // Compared with the count at the start and not with 0, since something else in the process may
  // already hold libcurl's initialisation.
  const int before = CurlGlobal::users();
  {
    // The inner block ends the adaptor's life, and its destructor must give back the one use it
    // took.
    ApiAdaptor adaptor("http://127.0.0.1:1", "");
    EXPECT_EQ(CurlGlobal::users(), before + 1);
  }
  EXPECT_EQ(CurlGlobal::users(), before);
}

}  // namespace
}  // namespace tidewell
