/*
 * Fixes the exact JSON text that the error classes return from what(), then the answers callers
 * get about an error's code, url, response and kind. One table builds its errors through factories
 * and runs the same checks on each; later tests cover throwing, copying and the classifiers. Two
 * checks keep a count between calls, one for 401 responses and one for network retries, so their
 * results depend on the order of calls and on earlier calls in the same process.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "support/log_capture.h"

namespace {

using tidewell::BaseError;
using tidewell::FilesystemError;
using tidewell::NetworkError;
using tidewell::PartialFailureError;
using tidewell::ServerError;
using tidewell::UnknownError;
using tidewell::UserCanceled;
using json = nlohmann::json;

// The factory delays construction until the loop, where ASSERT_NO_THROW can watch it, and lets
// rows of different classes share one table. The text is the full what() string; the type is what
// get_type() answers.
struct TextCase {
  const char* name;
  std::function<std::shared_ptr<BaseError>()> make;
  std::string text;
  std::string type;
};

const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

TEST(ErrorText, EveryKindBuildsItsExactText) {
  const std::string html = "<html><body>Bad Gateway</body></html>";
  // A ServerError given a text keeps it as parsed JSON only when the flag is true and the whole
  // text parses. Otherwise the response becomes an object with error "non-json response" and the
  // text in raw_response. So {"a":1} with the flag false stays raw, and a flagged JSON body
  // holding the byte FF falls back too, with that byte replaced by U+FFFD.
  const std::vector<TextCase> cases = {
      {"filesystem", [] { return std::make_shared<FilesystemError>(2); },
       R"({"error_code":2,"type":"filesystem_error"})", "filesystem_error"},
      {"filesystem negative", [] { return std::make_shared<FilesystemError>(-13); },
       R"({"error_code":-13,"type":"filesystem_error"})", "filesystem_error"},
      {"network", [] { return std::make_shared<NetworkError>(); }, R"({"type":"network_error"})",
       "network_error"},
      {"partial failure", [] { return std::make_shared<PartialFailureError>(); },
       R"({"type":"partial_failure"})", "partial_failure"},
      {"partial failure with type text",
       [] { return std::make_shared<PartialFailureError>("archive expired, unfreeze again"); },
       R"({"type":"archive expired, unfreeze again"})", "partial_failure"},
      {"unknown with blanks", [] { return std::make_shared<UnknownError>("try open file /a b get error 2 "); },
       R"({"message":"try open file /a b get error 2 ","type":"unknown_error"})", "unknown_error"},
      {"unknown needing escapes", [] { return std::make_shared<UnknownError>("say \"hi\"\\\n\x01"); },
       R"({"message":"say \"hi\"\\\n\u0001","type":"unknown_error"})", "unknown_error"},
      {"unknown non-ASCII kept as UTF-8", [] { return std::make_shared<UnknownError>("文件.txt"); },
       R"({"message":"文件.txt","type":"unknown_error"})", "unknown_error"},
      {"user canceled", [] { return std::make_shared<UserCanceled>(); }, R"({"type":"user_canceled"})",
       "user_canceled"},
      {"server, JSON value, query dropped",
       [] {
         // The url is cut at "?", so token=secret does not reach the error text.
         return std::make_shared<ServerError>("https://h.example/api/v1/file/info/7?token=secret&x=1",
                                              json{{"status_code", 404}, {"error", "file_not_found"}});
       },
       R"({"response":{"error":"file_not_found","status_code":404},"type":"server_error","url":"https://h.example/api/v1/file/info/7"})",
       "server_error"},
      {"server, JSON body parsed",
       [] { return std::make_shared<ServerError>("http://h/x", R"({"b":1,"a":[true,null]})", true); },
       R"({"response":{"a":[true,null],"b":1},"type":"server_error","url":"http://h/x"})", "server_error"},
      {"server, array body kept as array",
       [] { return std::make_shared<ServerError>("http://h/x", "[1, \"two\"]", true); },
       R"({"response":[1,"two"],"type":"server_error","url":"http://h/x"})", "server_error"},
      {"server, HTML body flagged as JSON",
       [html] { return std::make_shared<ServerError>("http://h/page?q=1", html, true); },
       R"({"response":{"error":"non-json response","raw_response":"<html><body>Bad Gateway</body></html>"},"type":"server_error","url":"http://h/page"})",
       "server_error"},
      {"server, JSON body not flagged stays raw",
       [] { return std::make_shared<ServerError>("http://h/x", R"({"a":1})", false); },
       R"({"response":{"error":"non-json response","raw_response":"{\"a\":1}"},"type":"server_error","url":"http://h/x"})",
       "server_error"},
      {"server, trailing text is not JSON",
       [] { return std::make_shared<ServerError>("http://h/x", R"({"a":1} trailing)", true); },
       R"({"response":{"error":"non-json response","raw_response":"{\"a\":1} trailing"},"type":"server_error","url":"http://h/x"})",
       "server_error"},
      {"server, url that is only a query",
       [] { return std::make_shared<ServerError>("?a=1", json::object()); },
       R"({"response":{},"type":"server_error","url":""})", "server_error"},
      // Text that is not valid UTF-8 (a body or message in another encoding) still gives an error
      // value; the bad bytes are replaced.
      {"invalid UTF-8 in a message",
       [] { return std::make_shared<UnknownError>("caf\xE9 \xFF!"); },
       std::string(R"({"message":"caf)") + kReplacement + " " + kReplacement + R"(!","type":"unknown_error"})",
       "unknown_error"},
      {"invalid UTF-8 in a type text",
       [] { return std::make_shared<PartialFailureError>("\xC3"); },
       std::string(R"({"type":")") + kReplacement + "\"}", "partial_failure"},
      {"invalid UTF-8 in a raw body",
       [] { return std::make_shared<ServerError>("http://h/x", "\xFE\xFFok", false); },
       std::string(R"({"response":{"error":"non-json response","raw_response":")") + kReplacement +
           kReplacement + R"(ok"},"type":"server_error","url":"http://h/x"})",
       "server_error"},
      {"invalid UTF-8 inside a JSON body",
       [] { return std::make_shared<ServerError>("http://h/x", "{\"e\":\"\xFF\"}", true); },
       std::string(R"({"response":{"error":"non-json response","raw_response":"{\"e\":\")") + kReplacement +
           R"(\"}"},"type":"server_error","url":"http://h/x"})",
       "server_error"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<BaseError> error;
    // A throw here must end the test, because the lines below dereference the pointer.
    ASSERT_NO_THROW(error = c.make());
    EXPECT_EQ(std::string(error->what()), c.text);
    // The kind stays fixed even where the text carries another type: a PartialFailureError built
    // with its own text shows that text under "type" but still answers partial_failure.
    EXPECT_EQ(error->get_type(), c.type);
    // The parser also rejects invalid UTF-8, so this confirms that bad bytes were replaced.
    EXPECT_TRUE(json::accept(error->what())) << error->what();
  }
}

TEST(ErrorText, ThrownValuesKeepTheirTextAcrossCatchesAndCopies) {
  try {
    throw FilesystemError(28);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), R"({"error_code":28,"type":"filesystem_error"})");
    // Catching by reference keeps the thrown object whole, so the cast finds the derived class and
    // its code.
    const auto* fs_error = dynamic_cast<const FilesystemError*>(&e);
    ASSERT_NE(fs_error, nullptr);
    EXPECT_EQ(fs_error->get_error_code(), 28);
  }
  ServerError original("http://h/a?b", R"({"error":"x"})", true);
  // The copy must carry the url and response as well as the text.
  const ServerError copy = original;
  EXPECT_STREQ(copy.what(), original.what());
  EXPECT_EQ(copy.get_url(), "http://h/a");
  EXPECT_EQ(copy.get_response(), json({{"error", "x"}}));
}

TEST(ServerErrorResponse, ErrorMemberReads) {
  EXPECT_EQ(ServerError("u", json{{"error", "auth_token_expired"}}).get_error_in_response(),
            "auth_token_expired");
  EXPECT_EQ(ServerError("u", json{{"status_code", 500}}).get_error_in_response(), "");
  // An object without the member gives an empty string, but an array throws json::type_error, so
  // callers must be ready for that when the body may be an array.
  EXPECT_THROW(ServerError("u", json::array({1})).get_error_in_response(), json::type_error);
}

// The count is shared between calls, not kept in the error: the same object answers true 11 times,
// false on the 12th call, and true again on the 13th, when a new run begins.
TEST(ServerErrorClassifiers, StatusCode401AnswersTrueElevenTimesInARow) {
  const ServerError unauthorized("u", json{{"status_code", 401}});
  const ServerError expired("u", json{{"error", "auth_token_expired"}});
  const ServerError other("u", json{{"status_code", 403}});
  EXPECT_FALSE(ServerError::is_auth_token_error(other));  // starts the count afresh
  for (int i = 0; i < 11; ++i) EXPECT_TRUE(ServerError::is_auth_token_error(unauthorized)) << i;
  EXPECT_FALSE(ServerError::is_auth_token_error(unauthorized));
  EXPECT_TRUE(ServerError::is_auth_token_error(unauthorized));
  // The named error is always an auth-token error and does not count.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(ServerError::is_auth_token_error(expired));
}

TEST(ServerErrorClassifiers, ErrorNamesSelectTheKinds) {
  EXPECT_TRUE(ServerError::is_retryable_transfer_error(ServerError("u", json{{"error", "Pipe closed"}})));
  // Names are compared with case, so "pipe closed" is not a match.
  EXPECT_FALSE(ServerError::is_retryable_transfer_error(ServerError("u", json{{"error", "pipe closed"}})));
  EXPECT_TRUE(ServerError::is_retryable_system_error(ServerError("u", json{{"error", "system_error"}})));
  for (const char* name : {"exceed_enterprise_archive_unfreeze_limit", "action_exception_archive_expired",
                           "exceed_enterprise_archive_unfreeze_limit_admin"}) {
    EXPECT_TRUE(ServerError::is_archive_error(ServerError("u", json{{"error", name}}))) << name;
  }
  EXPECT_FALSE(ServerError::is_archive_error(ServerError("u", json{{"error", "system_error"}})));
  // A response that is not an object is simply no match.
  EXPECT_FALSE(ServerError::is_archive_error(ServerError("u", "oops", false)));
  // Here the response is a bare string. The text "oops" above is instead wrapped in an object with
  // error "non-json response", which matches no archive name.
  EXPECT_FALSE(ServerError::is_archive_error(ServerError("u", json("text"))));
}

// Of these ten NetworkError checks six are allowed and four refused. The count does not start over
// after a refusal, as the 401 count does: that would allow 6 + 3 = 9. An earlier check of a
// NetworkError in the same process would leave fewer than six for this test.
TEST(NetworkErrorRetry, AllowsSixRetriesPerProcessAndLogsTheCount) {
  tidewell::test::LogCapture capture;
  EXPECT_FALSE(NetworkError::check_network_exception_ex(UnknownError("x")));
  int allowed = 0;
  for (int i = 0; i < 10; ++i) allowed += NetworkError::check_network_exception_ex(NetworkError());
  EXPECT_EQ(allowed, 6);
  EXPECT_TRUE(capture.contains("retry count = 0", "INFO"));
  EXPECT_TRUE(capture.contains("retry count = 6", "INFO"));
}

}  // namespace
