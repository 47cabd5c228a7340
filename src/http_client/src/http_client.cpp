/*
 * Builds REST requests, queues them with Net_manager and turns each finished transfer into one
 * callback call. get_restful() and post_restful() go through the string form of request_raw() to
 * the vector form, which wraps request, response and retry checks in an EasyCurlWrapper. When that
 * completes, detail::complete_rest_request() parses the answer and reports either JSON or a
 * CurlError. The static predicates at the end classify such a CurlError for the retry checks. The
 * auth token is shared between threads and is read and written under auth_token_mutex_.
 */
#include "http_client/src/http_client.h"

#include <curl/curl.h>

#include <regex>
#include <utility>

#include "api/logging.h"
#include "api/runtime.h"
#include "api/text.h"
#include "api/transport_policy.h"

namespace tidewell {

namespace {

// Lets callers skip building masked copies of bodies when nothing would be logged. Passing false
// keeps getLogger() from creating a missing logger, hence the null test. The logger's own lock is
// held so that its configuration does not change while the level is read.
bool debug_log_enabled() {
  el::Logger* logger = el::Loggers::getLogger(logging::kLoggerId, false);
  if (logger == nullptr) return false;
  logger->acquireLock();
  const bool enabled = logger->enabled(el::Level::Debug);
  logger->releaseLock();
  return enabled;
}

// Searches within the value, so "application/json; charset=utf-8" counts too. Name and value are
// both lowered first, as either may come in any case.
bool headers_declare_json(const Headers& headers) {
  for (const auto& header : headers) {
    if (to_lower(header.first) == "content-type" &&
        to_lower(header.second).find("application/json") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {

// Unless the callback is empty, exactly one of three outcomes is reported: parsed JSON, a
// successful status whose body is not JSON, or the request's own error. An empty body does not
// parse, so a successful answer without content arrives as a server_error.
void complete_rest_request(const GetMsgInfoCallback& callback,
                           const std::shared_ptr<EasyCurlWrapper>& request, bool log_answer) {
  if (!callback) return;
  const bool ok = request->isCompletedSucceed();
  const std::string text = request->getRespBody();
  if (log_answer && debug_log_enabled()) {
    LOG_DEBUG("HTTP Response - [URL: {}, Success: {}, ResponseBody: {}]", request->getUrl(), ok,
              body_for_log(text, true));
  }
  if (ok) {
    CurlError error(Error_type::no_error, "", "", false);
    // The last argument turns exceptions off: bad input yields a discarded value, which is tested
    // below, instead of a throw on the completion task.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      callback(true, std::move(parsed), error);
      return;
    }
    // The error began as no_error. It is retyped and given the raw text so that the callback can
    // see what the server really sent.
    error.error_type = Error_type::server_error;
    error.set_error_body(text);
    callback(false, nlohmann::json(), error);
    return;
  }
  CurlError error = request->getErrorInfo();
  callback(false, nlohmann::json(), error);
}

}  // namespace detail

namespace {

// Reads the "response" member of a server error for the retry predicates. Returns false when
// the predicate cannot match (not a server error, or no answer body).
bool server_response(const CurlError& error, nlohmann::json* response) {
  if (error.error_type != Error_type::server_error) return false;
  if (!error.error.is_object()) return false;
  auto it = error.error.find("response");
  if (it == error.error.end()) return false;
  *response = *it;
  return true;
}

std::string response_error_text(const nlohmann::json& response) {
  auto it = response.find("error");
  if (it == response.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Only a JSON integer counts. A status sent as the string "401" gives nullopt, so it matches no
// status test in the predicates.
std::optional<int64_t> response_status_code(const nlohmann::json& response) {
  auto it = response.find("status_code");
  if (it == response.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Runs a predicate on the server's "response" object, with every doubtful case ending as no match.
// An error of another type or without a "response" member returns false silently, since that is
// ordinary. A response that is not an object, or a standard exception thrown while it is examined,
// is logged and also returns false, so nothing derived from std::exception escapes into the retry
// check.
template <typename Predicate>
bool check_server_response(const CurlError& error, Predicate predicate) {
  nlohmann::json response;
  if (!server_response(error, &response)) return false;
  try {
    if (!response.is_object()) {
      LOG_ERROR("json parse failed");
      return false;
    }
    return predicate(response);
  } catch (const std::exception&) {
    LOG_ERROR("json parse failed");
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free functions

std::string queries_for_log(const Queries& queries) {
  // Each entry brings its own separator, so the text ends in ", " unless there are no queries.
  std::string text;
  for (const auto& query : queries) {
    text += fmt::format("{}={}, ", query.first,
                        is_secret_key(query.first) ? mask_secret(query.second) : query.second);
  }
  return text;
}

// The ids 12 and 7 feed the four bytes "12,7". An empty list feeds nothing and leaves the digest
// as it was. Order matters, since the text is hashed as joined. The caller must have initialised
// the context and finalises it afterwards.
void update_md5_for_secure_token(const std::vector<int64_t>& ids, EVP_MD_CTX* md5_context) {
  const std::string text = fmt::format("{}", fmt::join(ids, ","));
  if (!text.empty()) EVP_DigestUpdate(md5_context, text.data(), text.size());
}

std::optional<std::string> extract_header_value(const std::string& header_text,
                                                const std::string& name) {
  // Line by line, names compared without regard to case (HTTP/2 sends them in lower case).
  const std::string wanted = to_lower(name);
  // For "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n" and the name "content-length", the status line
  // has no colon and is skipped, then the second line yields "42". The first match wins, even if
  // the text holds several header blocks. Spaces and tabs are dropped before the value but kept
  // after it.
  std::size_t start = 0;
  while (start < header_text.size()) {
    std::size_t end = header_text.find('\n', start);
    if (end == std::string::npos) end = header_text.size();
    std::string line = header_text.substr(start, end - start);
    // When the last line has no newline, end is the text size, so start moves past it and the loop
    // stops.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos || to_lower(line.substr(0, colon)) != wanted) continue;
    std::size_t value_start = colon + 1;
    while (value_start < line.size() &&
           (line[value_start] == ' ' || line[value_start] == '\t')) {
      ++value_start;
    }
    return line.substr(value_start);
  }
  return std::nullopt;
}

// The lazy group stops at the next quote, so attachment; filename="a.txt" gives a.txt. An empty
// pair of quotes gives an empty string, whereas an unquoted name or the filename*= form gives
// nullopt.
std::optional<std::string> extract_filename_from_content_disposition(const std::string& value) {
  // Never destroyed: a download completion on a pool thread may still get here while the exit
  // handlers run.
  static const auto& kPattern = *new std::regex("filename=\"(.*?)\"", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(value, match, kPattern)) return std::nullopt;
  return match[1].str();
}

// curl reports the decoded length separately because the result may contain zero bytes. "a%20b"
// becomes "a b", while "a%00b" decodes to 3 bytes but is returned as "a"; the difference in size
// is what triggers the log line. The buffer belongs to curl and has to go back through
// curl_free().
std::string url_decode(const std::string& text) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  if (decoded == nullptr) return text;
  std::string result(decoded);  // ends at a decoded zero byte
  curl_free(decoded);
  if (result.size() != static_cast<size_t>(length)) {
    LOG_ERROR("download file name cut at an encoded NUL byte: {}", result);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Http_client core

Http_client::Http_client(const std::string& host, const std::string& proxy)
    : net_manager_(std::make_shared<Net_manager>()), host_(host), proxy_(proxy) {}

Http_client::~Http_client() = default;

void Http_client::init() {
  runtime::ensure_thread_pool();
  std::map<Request_type, int> limits = {
      {Request_type::large_download, 5}, {Request_type::small_download, 15},
      {Request_type::block_upload, 5},   {Request_type::form_upload, 20},
      {Request_type::api_call, 25},
  };
  net_manager_->init(limits);
  // Cancels whatever still holds a token of the previous source. A cancelled source stays
  // cancelled, so a fresh one must replace it.
  cts_.cancel();
  cts_ = pplx::cancellation_token_source();
}

void Http_client::uninit() {
  net_manager_->uninit();
  LOG_INFO("Http_client uninit");
}

// Remembers the first header named exactly "Auth-Token", compared with regard to case, before
// passing the whole list on. If the list has none, the earlier token is kept. The inner scope
// releases the mutex before logging, and the log line leaves the value out.
void Http_client::add_generic_headers(const Headers& headers) {
  for (const auto& header : headers) {
    if (header.first == "Auth-Token") {
      {
        std::lock_guard<std::mutex> lock(auth_token_mutex_);
        auth_token_ = header.second;
      }
      LOG_INFO("auth_token set ok");
      break;
    }
  }
  net_manager_->add_headers(headers);
}

bool Http_client::https_only_for(const std::string& url) const {
  // Every request carries the generic headers (the auth token among them).
  return https_required(host_, url);
}

// Returns a copy made under the lock, so the caller's string is unaffected when
// add_generic_headers() replaces the token on another thread.
std::string Http_client::auth_token() const {
  std::lock_guard<std::mutex> lock(auth_token_mutex_);
  return auth_token_;
}

void Http_client::fill_share_link_header(Headers& headers, std::string share_token) const {
  // The code has to be computed before the next line moves share_token away. Both headers are
  // appended without looking for existing ones, so a second call on the same list would add a
  // second pair.
  std::string code = share_link_verification_code(auth_token(), share_token);
  headers.emplace_back("Share-Link-Token", std::move(share_token));
  headers.emplace_back("Share-Link-Verification-Code", std::move(code));
}

void Http_client::request_raw(const std::string& url, const Headers& headers,
                              const Queries& queries, const std::string& body,
                              RequestStop stop,
                              std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                              Request_type type, ProgressCallback progress, HttpMethod method) {
  // The temporary vector selects the overload that takes over its bytes, so the text is copied
  // once here and not again.
  request_raw(url, headers, queries, std::vector<char>(body.begin(), body.end()), std::move(stop),
              std::move(checks), std::move(callback), type, std::move(progress), method);
}

// Every REST request of this file ends up here. It returns once the request is queued; the result
// comes later through the callback, on another task.
void Http_client::request_raw(const std::string& url, const Headers& headers,
                              const Queries& queries, std::vector<char>&& body,
                              RequestStop stop,
                              std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                              Request_type type, ProgressCallback progress, HttpMethod method) {
  // Must come before the body is handed over below, because the vector is empty after that.
  if (debug_log_enabled()) {
    // Only JSON bodies are shown, with their secrets masked.
    const std::string body_text =
        headers_declare_json(headers)
            ? body_for_log(std::string(body.begin(), body.end()), false)
            : (body.empty() ? std::string() : fmt::format("<{} bytes not shown>", body.size()));
    LOG_DEBUG("HTTP Request - [URL: {}, Queries: {}, RequestBody: {}]", strip_url_query(url),
              queries_for_log(queries), body_text);
  }

  auto request = std::make_shared<HttpRequest>();
  request->url = url;
  request->headers = headers;
  request->queries = queries;
  // HttpRequestBody takes the bytes out of body and leaves it empty. With an empty body no object
  // is made, and progress is then dropped and never called.
  if (!body.empty()) request->body = std::make_shared<HttpRequestBody>(body, std::move(progress));
  auto response = std::make_shared<HttpResponse>();
  response->body = std::make_shared<NormalHttpResponseBody>();

  auto easy = std::make_shared<EasyCurlWrapper>(request, response, std::move(stop), method, proxy_);
  // All settings go onto the wrapper before add_request(), since the engine may start the transfer
  // as soon as it is queued.
  easy->set_https_only(https_only_for(url));
  easy->SetTaskErrorCheckList(std::move(checks));
  // The finished wrapper arrives as an argument. Capturing easy instead would make the wrapper's
  // own callback keep it alive, and it would never be freed.
  easy->SetRequestCompletedCb(
      [callback = std::move(callback)](std::shared_ptr<EasyCurlWrapper> finished) {
        detail::complete_rest_request(callback, finished, true);
      });
  net_manager_->add_request(type, easy);
}

void Http_client::get_restful(const std::string& url, const Headers& headers,
                              const Queries& queries, pplx::cancellation_token token,
                              std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                              Request_type type) {
  // The empty std::string selects the text overload and leads to a request without a body, so no
  // progress callback is needed.
  request_raw(url, headers, queries, std::string(), std::move(token), std::move(checks),
              std::move(callback), type, ProgressCallback(), HttpMethod::GET);
}

void Http_client::post_restful(const std::string& url, const Headers& headers,
                               const Queries& queries, const std::string& body,
                               RequestStop stop,
                               std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                               Request_type type, ProgressCallback progress) {
  request_raw(url, headers, queries, body, std::move(stop), std::move(checks),
              std::move(callback), type, std::move(progress), HttpMethod::POST);
}

// ---------------------------------------------------------------------------------------------
// Retry predicates

bool Http_client::check_network_exception(const CurlError& error) {
  return error.error_type == Error_type::network_error;
}

// Either sign is enough: the error text "auth_token_expired" with any status, or an integer
// status_code of 401 with any text.
bool Http_client::is_auth_token_error(const CurlError& error) {
  return check_server_response(error, [](const nlohmann::json& response) {
    if (response_error_text(response) == "auth_token_expired") return true;
    const auto status = response_status_code(response);
    return status && *status == 401;
  });
}

bool Http_client::is_archive_error(const CurlError& error) {
  return check_server_response(error, [](const nlohmann::json& response) {
    const std::string text = response_error_text(response);
    return text == "exceed_enterprise_archive_unfreeze_limit" ||
           text == "action_exception_archive_expired" ||
           text == "exceed_enterprise_archive_unfreeze_limit_admin";
  });
}

// The text is tested before the status, so it takes precedence. An answer with
// "resource_access_denied" and status_code 400 returns false, while status_code 400 with any other
// text, or none, returns true. Everything else returns false.
bool Http_client::is_resource_access_denied(const CurlError& error) {
  return check_server_response(error, [](const nlohmann::json& response) {
    if (response_error_text(response) == "resource_access_denied") {
      LOG_ERROR("download_file failed: insufficient permissions to complete this operation!");
      return false;
    }
    const auto status = response_status_code(response);
    if (status && *status == 400) {
      LOG_INFO("400 error happen,download_file failed,will try again");
      return true;
    }
    return false;
  });
}

// The comparison is exact, including case. A response without a string "error" member is read as
// empty text and does not match.
bool Http_client::is_retryable_transfer_error(const CurlError& error) {
  return check_server_response(error, [](const nlohmann::json& response) {
    return response_error_text(response) == "Pipe closed";
  });
}

bool Http_client::is_retryable_system_error(const CurlError& error) {
  return check_server_response(error, [](const nlohmann::json& response) {
    return response_error_text(response) == "system_error";
  });
}

}  // namespace tidewell
