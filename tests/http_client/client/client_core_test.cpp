// The client core: helpers, retry predicates, answers, generic and share-link headers, masked logs.
#include <openssl/evp.h>

#include <atomic>

#include "client_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

// Expected digests come from the fake's helper, not from the client functions under test.
std::string md5_of(const std::string& bytes) { return FakeCloud::md5_hex(bytes); }

// ------------------------------------------------------------------------------ free functions

TEST(ClientHelpers, SecureTokenInputJoinsIdsWithCommas) {
  // A digest cannot be read back into text, so each row is compared with the MD5 of the text the
  // ids should have produced. An empty id list must add nothing, not even a comma.
  const std::vector<std::pair<std::vector<int64_t>, std::string>> cases = {
      {{1, 22, -3}, "1,22,-3"}, {{7}, "7"}, {{}, ""}};
  for (const auto& [ids, text] : cases) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    // The function only feeds the context; starting, finishing and freeing it stay with the
    // caller, which can therefore put further text into the same digest.
    update_md5_for_secure_token(ids, context);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    EXPECT_EQ(to_lower_hex(digest, length), md5_of(text)) << text;
  }
}

TEST(ClientHelpers, HeaderValueIsLineBasedAndCaseInsensitive) {
  // The text is full of near misses: a header whose name merely ends in the wanted one, a
  // lower-case name with extra spaces before its value, a header with an empty value, and a last
  // line without a line end.
  const std::string text =
      "HTTP/1.1 200 OK\r\nX-Content-Disposition: wrong\r\ncontent-disposition:   attachment; "
      "filename=\"a.txt\"\r\nEmpty:\r\nLast: no newline";
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"Content-Disposition", std::string("attachment; filename=\"a.txt\"")},
      {"Empty", std::string("")},
      {"Missing", std::nullopt},
      {"Last", std::string("no newline")},
  };
  // Comparing optionals keeps a header that is absent (no value) apart from one that is present
  // but empty.
  for (const auto& c : cases) EXPECT_EQ(extract_header_value(text, c.name), c.expected) << c.name;
}

TEST(ClientHelpers, FileNameAndPercentDecoding) {
  // A missing file name gives no value rather than an empty name; of two names the first one
  // counts.
  EXPECT_EQ(extract_filename_from_content_disposition("attachment"), std::nullopt);
  EXPECT_EQ(extract_filename_from_content_disposition("a; filename=\"one\"; filename=\"two\""),
            std::optional<std::string>("one"));
  // The plus sign stands for a space only in form data. In a file name it is an ordinary character
  // and has to survive.
  EXPECT_EQ(url_decode("a%20b+c.txt"), "a b+c.txt");
  {
    LogCapture capture;
    // Decoding stops at the encoded NUL, so "here" is dropped, and the cut is logged as an error
    // instead of passing silently.
    EXPECT_EQ(url_decode("cut%00here"), "cut");
    EXPECT_TRUE(capture.contains("download file name cut at an encoded NUL byte: cut", "ERROR")) << capture.dump();
  }
  // The three escapes are the UTF-8 bytes of one character and come out as those raw bytes.
  EXPECT_EQ(url_decode("%E4%B8%AD.txt"), "\xe4\xb8\xad.txt");
}

TEST(ClientHelpers, QueriesForLogMaskSecretValues) {
  // The upload id is not treated as secret and stays readable. Masked values keep their first and
  // last character with two stars between, whatever their length: "secret" gives s**t and "pw12"
  // gives p**2. The separator also follows the last pair.
  EXPECT_EQ(queries_for_log({{"upload_id", "u1"}, {"upload_token", "secret"}, {"password", "pw12"}}),
            "upload_id=u1, upload_token=s**t, password=p**2, ");
}

// ------------------------------------------------------------------------------ retry predicates

TEST(ClientPredicates, TableOfErrors) {
  // A row holds one error and what six predicates must say about it, in the order of the fields. A
  // row with false throughout is an error that none of them claims.
  struct Case {
    const char* label;
    CurlError error;
    bool network, auth, archive, denied, transfer, system;
  };
  auto server = [](const std::string& body) { return CurlError(server_error, "http://h/p", body, true); };
  // Several rows differ in one detail only. Status 401 counts as an authentication error as an
  // integer but not as 401.0, and a 400 answers true for `denied` unless its error text is
  // resource_access_denied. A missing body and a JSON array must give false everywhere instead of
  // an exception.
  const Case cases[] = {
      {"network", CurlError(network_error, "", "", false), true, false, false, false, false, false},
      {"canceled", CurlError(user_canceled, "", "", false), false, false, false, false, false, false},
      {"expired", server(R"({"error":"auth_token_expired"})"), false, true, false, false, false, false},
      {"401", server(R"({"status_code":401})"), false, true, false, false, false, false},
      {"401 fraction", server(R"({"status_code":401.0})"), false, false, false, false, false, false},
      {"archive", server(R"({"error":"action_exception_archive_expired"})"), false, false, true, false,
       false, false},
      {"400", server(R"({"error":"other","status_code":400})"), false, false, false, true, false, false},
      {"denied", server(R"({"error":"resource_access_denied","status_code":400})"), false, false, false,
       false, false, false},
      {"pipe", server(R"({"error":"Pipe closed"})"), false, false, false, false, true, false},
      {"system", server(R"({"error":"system_error"})"), false, false, false, false, false, true},
      {"no body", CurlError(server_error, "http://h/p", "", true), false, false, false, false, false, false},
      {"array", server(R"([1,2])"), false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Http_client::check_network_exception(c.error), c.network) << c.label;
    EXPECT_EQ(Http_client::is_auth_token_error(c.error), c.auth) << c.label;
    EXPECT_EQ(Http_client::is_archive_error(c.error), c.archive) << c.label;
    EXPECT_EQ(Http_client::is_resource_access_denied(c.error), c.denied) << c.label;
    EXPECT_EQ(Http_client::is_retryable_transfer_error(c.error), c.transfer) << c.label;
    EXPECT_EQ(Http_client::is_retryable_system_error(c.error), c.system) << c.label;
  }
}

TEST(ClientPredicates, AccessDeniedLogsItsReason) {
  LogCapture capture;
  // The result tells whether a 400 is worth another attempt: a refusal for lack of permission
  // gives false, a 400 without that error text gives true. Each outcome leaves its own line in the
  // log.
  EXPECT_FALSE(Http_client::is_resource_access_denied(
      CurlError(server_error, "u", R"({"error":"resource_access_denied","status_code":400})", true)));
  EXPECT_TRUE(capture.contains("download_file failed: insufficient permissions to complete this operation!", "ERROR"));
  EXPECT_TRUE(Http_client::is_resource_access_denied(CurlError(server_error, "u", R"({"status_code":400})", true)));
  EXPECT_TRUE(capture.contains("400 error happen,download_file failed,will try again", "INFO"));
  // "[1]" is valid JSON but not an object, and is handled like an answer that cannot be parsed.
  EXPECT_FALSE(Http_client::is_auth_token_error(CurlError(server_error, "u", "[1]", true)));
  EXPECT_TRUE(capture.contains("json parse failed", "ERROR"));
}

// ------------------------------------------------------------------------------ answers

TEST_F(ClientTest, JsonAnswerAndEmptyAnswer) {
  Answer info;
  client->get_folder_info(0, "", none, {}, info.rest());
  ASSERT_TRUE(info.wait());
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.body.value("name", ""), "root");
  // The callback receives an error object on success too, with the type no_error and this default
  // text. Callers have to look at the success flag or the type, not at whether there is a text.
  EXPECT_EQ(info.error_type(), no_error);
  EXPECT_EQ(info.error_text(), R"({"type":"unknown_error"})");

  cloud.server().on("POST", "/api/v1/item/delete",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  Answer empty;
  client->delete_item({"1"}, none, empty.rest());
  ASSERT_TRUE(empty.wait());
  // Status 200 is not enough for success: without a JSON body the call fails as a server error,
  // and the callback gets a null value.
  EXPECT_FALSE(empty.ok);
  EXPECT_TRUE(empty.body.is_null());
  EXPECT_EQ(empty.error_type(), server_error);
  EXPECT_EQ(empty.error_text(),
            R"({"response":{"error":"non-json response","raw_response":""},"type":"unknown_error"})");

  Answer missing;
  client->get_file_info(999999, 0, 0, "", none, {{"k", "v"}}, missing.rest());
  ASSERT_TRUE(missing.wait());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error_type(), server_error);
  // The request was made with the query k=v, yet the address in the error ends at the path.
  EXPECT_EQ(json::parse(missing.error_text())["url"], cloud.host() + "/api/v1/file/info/999999");
  EXPECT_EQ(missing.calls, 1);
}

TEST_F(ClientTest, CancelledRequestIsNotRetried) {
  // With its answer held back the request is certain to be still under way when the token is
  // cancelled.
  cloud.server().stall("/api/v1/folder/info/0", FakeServer::kForever);
  pplx::cancellation_token_source source;
  Answer answer;
  client->get_folder_info(0, "", source.get_token(), {}, answer.rest());
  // Cancelling earlier could keep the request from being sent at all, which is a different case
  // from giving up one in flight.
  ASSERT_TRUE(wait_until([&] { return cloud.server().count("/api/v1/folder/info/0") == 1; }));
  source.cancel();
  ASSERT_TRUE(answer.wait());
  // Lets the stalled handler finish, now that the client no longer waits for it.
  cloud.server().release_stalls();
  EXPECT_EQ(answer.error_type(), user_canceled);
  EXPECT_EQ(cloud.server().count("/api/v1/folder/info/0"), 1u);
}

// A request that creates something on the service, made with a stop that gives it up only until
// it went out whole: a stop after that lets it run on to its answer, an `always` token still gives
// it up, and a stop before it went out keeps it from the service altogether.
TEST_F(ClientTest, ACreatingRequestStoppedOnceItWentOutRunsOnToItsAnswer) {
  // Each case settles which token is cancelled and when, then what the caller and the service must
  // have seen.
  struct Case {
    const char* name;
    bool stop_before;   // the stop comes before the request is sent
    bool abort;         // the `always` token is cancelled, not the stop
    bool answered;
    std::size_t reached;  // requests the service received
  };
  const Case cases[] = {
      {"stopped once it went out", false, false, true, 1},
      {"aborted once it went out", false, true, false, 1},
      {"stopped before it went out", true, false, false, 0},
  };
  const std::string create = "/api/v1/folder/create";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets its own hold and counts its requests from zero.
    cloud.server().clear_faults();
    cloud.server().clear_requests();
    // The service reads the request whole and acts on it only when the test lets it.
    cloud.server().hold(create);
    pplx::cancellation_token_source stop;
    pplx::cancellation_token_source abort;
    if (c.stop_before) stop.cancel();
    LogCapture log;
    Answer answer;
    client->create_folder(c.name, 0, 0, 0, 0, RequestStop(stop.get_token(), {abort.get_token()}), answer.rest());
    if (!c.stop_before) {
      // The count reaches 1 only once the request has arrived, so the cancellation below falls
      // after the sending.
      ASSERT_TRUE(wait_until([&] { return cloud.server().count(create) == 1; }));
      (c.abort ? abort : stop).cancel();
      if (c.answered) {
        // The log line proves that the client noticed the stop and chose to wait. Releasing the
        // hold any sooner could let the answer win the race, and the case would pass without
        // having tested the stop.
        ASSERT_TRUE(wait_until([&] { return log.contains("waiting for its answer, url = " + cloud.host() + create); }));
      } else {
        // The aborted call must end while the service is still holding the request, which shows
        // that it did not wait for the answer.
        ASSERT_TRUE(answer.wait());
      }
    }
    cloud.server().release_holds();
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(answer.ok, c.answered) << answer.error_text();
    if (!c.answered) {
      EXPECT_EQ(answer.error_type(), user_canceled);
    }
    // An abort gives up the answer, not the request: the service has still received it once. Only
    // the early stop leaves the count at 0.
    EXPECT_EQ(cloud.server().count(create), c.reached);
  }
}

// ------------------------------------------------------------------------------ headers

TEST_F(ClientTest, GenericHeadersGoBeforeTheRequestsOwn) {
  client->add_generic_headers({{"Auth-Token", kAuthToken}, {"X-Order", "generic"}});
  Answer answer;
  client->get_restful(cloud.host() + "/api/v1/folder/info/0", {{"X-Order", "own"}}, {}, none, {},
                      answer.rest(), api_call);
  ASSERT_TRUE(answer.wait());
  const auto recorded = cloud.server().requests("/api/v1/folder/info/0");
  ASSERT_EQ(recorded.size(), 1u);
  // The request's own header does not replace the generic one of the same name. Both are sent, so
  // their order is part of the contract.
  EXPECT_EQ(recorded[0].header_values("X-Order"), (std::vector<std::string>{"generic", "own"}));
  EXPECT_EQ(recorded[0].header("Auth-Token"), kAuthToken);
}

TEST_F(ClientTest, ChangedGenericHeadersReachTheNextAttempt) {
  cloud.require_auth_token(std::string("fresh-token"));
  // Atomic because the handler counts on the server's thread.
  std::atomic<int> seen{0};
  // The first attempt is refused as expired; while it is answered the application hands over
  // the refreshed token, which the retry must carry.
  std::weak_ptr<Http_client> weak = client;
  cloud.server().on("GET", "/api/v1/folder/info/\\d+",
                    [&seen, weak](const httplib::Request& req, httplib::Response& res) {
                      // The handler stays registered in the server, so it holds a weak pointer and
                      // owns the client only while it gives one answer.
                      auto owner = weak.lock();
                      // The token is exchanged before the 401 goes out; the retry cannot start
                      // until then and so cannot miss the new value.
                      if (seen++ == 0 && owner) owner->add_generic_headers({{"Auth-Token", "fresh-token"}});
                      if (req.get_header_value("Auth-Token") != "fresh-token") {
                        res.status = 401;
                        res.set_content(R"({"error":"auth_token_expired"})", "application/json");
                        return;
                      }
                      res.set_content(R"({"id":0})", "application/json");
                    });
  Answer answer;
  client->get_folder_info(0, "", none, {}, answer.rest());
  ASSERT_TRUE(answer.wait());
  EXPECT_TRUE(answer.ok) << answer.error_text();
  const auto recorded = cloud.server().requests("/api/v1/folder/info/0");
  ASSERT_EQ(recorded.size(), 2u);
  // The two attempts of one call differ in their token, so headers are put together for each
  // attempt and not once per call.
  EXPECT_EQ(recorded[0].header("Auth-Token"), kAuthToken);
  EXPECT_EQ(recorded[1].header("Auth-Token"), "fresh-token");
}

TEST_F(ClientTest, ShareLinkVerificationCode) {
  // Independently: MD5 over auth token, the 14-byte salt and the share token, lower-case hex.
  const std::string salt = share_link_salt();
  // A salt of another length would still give two matching digests below, because the expected
  // code uses the same function.
  ASSERT_EQ(salt.size(), 14u);
  auto expected_code = [&](const std::string& auth, const std::string& share) {
    return md5_of(auth + salt + share);
  };

  Headers headers;
  client->fill_share_link_header(headers, "SHARE123");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>("Share-Link-Token", "SHARE123")));
  EXPECT_EQ(headers[1].first, "Share-Link-Verification-Code");
  EXPECT_EQ(headers[1].second, expected_code(kAuthToken, "SHARE123"));

  // Another case of the name is not the auth token; a list without it keeps the remembered one.
  client->add_generic_headers({{"auth-token", "other"}});
  client->add_generic_headers({{"X-Other", "1"}});
  Headers again;
  client->fill_share_link_header(again, "SHARE123");
  EXPECT_EQ(again[1].second, expected_code(kAuthToken, "SHARE123"));

  client->add_generic_headers({{"Auth-Token", "second"}});
  Headers changed;
  client->fill_share_link_header(changed, "SHARE123");
  EXPECT_EQ(changed[1].second, expected_code("second", "SHARE123"));
  // Guards against a code that leaves out the authentication token, which would be the same before
  // and after the change.
  EXPECT_NE(changed[1].second, headers[1].second);

  // On the wire: both headers with a share token, none without.
  Answer shared, own;
  client->get_folder_info(0, "SHARE123", none, {}, shared.rest());
  client->get_folder_info(0, "", none, {}, own.rest());
  ASSERT_TRUE(shared.wait());
  ASSERT_TRUE(own.wait());
  // Both calls run at once and may arrive in either order, so the requests are told apart by their
  // headers and not by position.
  int with = 0, without = 0;
  for (const auto& r : cloud.server().requests("/api/v1/folder/info/0")) {
    if (r.has_header("Share-Link-Token")) {
      ++with;
      EXPECT_EQ(r.header("Share-Link-Token"), "SHARE123");
      EXPECT_EQ(r.header("Share-Link-Verification-Code"), expected_code("second", "SHARE123"));
    } else {
      ++without;
      EXPECT_FALSE(r.has_header("Share-Link-Verification-Code"));
    }
  }
  EXPECT_EQ(with, 1);
  EXPECT_EQ(without, 1);
}

// ------------------------------------------------------------------------------ masked logs

TEST_F(ClientTest, DebugLogShowsNoSecret) {
  LogCapture capture;
  client->add_generic_headers({{"Auth-Token", kAuthToken}});
  const std::string share = "SHAREsecretTOKEN42";
  const std::string password = "hunter2hunter2";

  std::vector<std::unique_ptr<Answer>> answers;
  // Each Answer gets its own allocation and lives to the end of the test, because the pending
  // callbacks write into it while the list grows.
  auto next = [&] {
    answers.push_back(std::make_unique<Answer>());
    return answers.back()->rest();
  };
  client->get_file_info(999999, 0, 0, share, none, {{"password", password}}, next());
  // With a threshold of 1 even this file of 10 bytes becomes a multipart session, which is what
  // supplies an upload token to look for.
  cloud.set_multi_threshold(1);
  client->start_multi_upload(0, 10, 0, 0, 0, 0, "a.bin", "sha", "", "", none, next());
  // The following calls are built from this answer, so it has to be complete first.
  ASSERT_TRUE(answers.back()->wait());
  const json session = answers.back()->body;
  ASSERT_TRUE(session.value("multi", false));
  const Http_client::MultiUploadTuple tuple{session["upload_server"], session["upload_id"],
                                            session["upload_token"], session["checksum"]};
  client->get_multi_upload_parts(tuple, none, next());
  client->get_upload_token(session["upload_id"], 0, none, next());
  for (const auto& a : answers) ASSERT_TRUE(a->wait());
  ASSERT_TRUE(answers.back()->ok);
  // The token request was queued last, so the last answer holds the newly issued token, a further
  // secret to search for.
  const std::string new_token = answers.back()->body["upload_token"];

  const std::string upload_token = session["upload_token"];
  const std::string all = capture.dump();
  // Without proof that requests and responses were logged at all, finding no secret in the log
  // would mean nothing.
  EXPECT_TRUE(capture.contains("HTTP Request - [URL: ")) << all;
  EXPECT_TRUE(capture.contains("HTTP Response - [URL: ")) << all;
  for (const std::string& secret : {kAuthToken, share, password, upload_token, new_token}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
  // The parameters have to appear in masked form, so the values were masked and the lines not
  // simply left out.
  EXPECT_TRUE(capture.contains("password=" + mask_secret(password))) << all;
  EXPECT_TRUE(capture.contains("upload_token=" + mask_secret(upload_token))) << all;
}

}  // namespace
}  // namespace tidewell::test

namespace tidewell::test {
namespace {

TEST(ClientTransport, HttpsServiceNeverSendsCredentialsOverPlainHttp) {
  // A service reached over https that names a plain-http upload address: the request is not
  // sent (libcurl refuses the protocol) and fails as a transport error.
  LogCapture capture;
  // Names under .invalid are reserved never to resolve, so the test cannot reach a real host.
  auto client = std::make_shared<Http_client>("https://service.invalid", "");
  client->init();
  client->add_generic_headers({{"Auth-Token", kAuthToken}});
  TempDir dir;
  dir.write("x.bin", "abc");
  auto file = std::make_shared<FileStream>();
  ASSERT_TRUE(file->open(dir / "x.bin", "rb"));
  Answer answer;
  client->direct_upload_file(3, "http://upload.invalid/direct?sig=1", file, [](bool, int64_t) {},
                             pplx::cancellation_token::none(), answer.rest());
  ASSERT_TRUE(answer.wait());
  // The closing steps of ClientTest::TearDown, done by hand because this test has no fixture.
  client->uninit();
  client->add_generic_headers({});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_type(), network_error);
  // A failed name lookup would be a network_error as well; only the curl code shows that the
  // protocol was refused.
  EXPECT_TRUE(capture.contains("curlcode = " + std::to_string(CURLE_UNSUPPORTED_PROTOCOL))) << capture.dump();
}

}  // namespace
}  // namespace tidewell::test
