/*
 * Builds the error values of the program and classifies failures for its retry decisions. Each
 * concrete constructor turns its fields into JSON text once, and what() hands out that stored text
 * afterwards. A server answer that arrives as raw text is first made into JSON, so the classifiers
 * look at one form only. The classifiers for token, system, archive and network errors keep
 * process-wide counters, so asking one changes state: a second question about the same failure can
 * use up another of its positive answers.
 */
#include "error/error.h"

#include <atomic>
#include <utility>

#include "api/json_helper.h"
#include "api/log_mask.h"
#include "api/logging.h"

namespace tidewell {

namespace {

// Consecutive-answer counters of the classifiers below (process-wide).
std::atomic<int> g_auth_status_count{0};
std::atomic<int> g_system_error_count{0};
std::atomic<int> g_archive_error_count{0};
// Unlike the three counters above, this one is never set back: other exceptions leave it
// unchanged, and it only grows.
std::atomic<int> g_network_retry_count{0};

constexpr int kMaxConsecutive = 11;
// Compared with <=, not < as above, so the counts 0 to 5 pass and six retries are granted.
constexpr int kMaxNetworkRetries = 5;

// True at most kMaxConsecutive times in a row; the next call answers false and starts over.
bool count_consecutive(std::atomic<int>& counter, bool matched) {
  // Any answer that does not match breaks the run, whichever task it came from, since the counters
  // are shared.
  if (!matched) {
    counter = 0;
    return false;
  }
  if (counter.load() < kMaxConsecutive) {
    ++counter;
    return true;
  }
  // With the counter at 11 the twelfth match in a row lands here; the thirteenth counts as the
  // first of a new run.
  counter = 0;
  return false;
}

std::string response_error(const json& response) {
  return get_json_value<std::string>(response, "error", "");
}

// An empty body is a parse error too and takes the non-JSON form. Valid JSON that is not an
// object, such as a list, is returned as it is, so users of the result must check its kind.
json response_from_body(const std::string& body, bool body_is_json) {
  if (body_is_json) {
    try {
      return json::parse(body, nullptr, true, false);
    } catch (const json::parse_error&) {
      // falls through to the non-JSON form
    }
  }
  return json{{"error", "non-json response"}, {"raw_response", body}};
}

}  // namespace

BaseError::BaseError() : std::runtime_error("") {}
BaseError::~BaseError() = default;

// The pointer lives only as long as this object and its text. The std::runtime_error base holds an
// empty message, so a copy sliced to that type loses the text.
const char* BaseError::what() const noexcept { return error_text.c_str(); }

void BaseError::set_error_text(const json& object) {
  error_text = object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The texts below are never destroyed: tasks still end, and build their errors, while the process
// exits.

// FilesystemError

FilesystemError::FilesystemError(int error_code) : error_code(error_code) {
  set_error_text(json{{"error_code", error_code}, {"type", "filesystem_error"}});
}

const std::string& FilesystemError::get_type() const {
  static const auto& type = *new std::string("filesystem_error");
  return type;
}

int FilesystemError::get_error_code() const { return error_code; }

// NetworkError

NetworkError::NetworkError() { set_error_text(json{{"type", "network_error"}}); }

const std::string& NetworkError::get_type() const {
  static const auto& type = *new std::string("network_error");
  return type;
}

bool NetworkError::check_network_exception_ex(const std::exception& e) {
  const int count = g_network_retry_count.load();
  LOG_INFO("retry count = {}", count);
  const auto* network_error = dynamic_cast<const NetworkError*>(&e);
  // The cast gives null for any other exception type, which then answers false without counting.
  if (network_error != nullptr && network_error->get_type() == "network_error" &&
      count <= kMaxNetworkRetries) {
    ++g_network_retry_count;
    return true;
  }
  return false;
}

// PartialFailureError

PartialFailureError::PartialFailureError() { set_error_text(json{{"type", "partial_failure"}}); }

PartialFailureError::PartialFailureError(const std::string& type) {
  set_error_text(json{{"type", type}});
}

const std::string& PartialFailureError::get_type() const {
  static const auto& type = *new std::string("partial_failure");
  return type;
}

// ServerError

ServerError::ServerError(const std::string& url, json response)
    : url(strip_url_query(url)), response(std::move(response)) {
  // The this-> matters: the parameters hide the members, and there the response is already moved
  // from and the url still has its query.
  set_error_text(json{{"response", this->response}, {"type", "server_error"}, {"url", this->url}});
}

ServerError::ServerError(const std::string& url, const std::string& body, bool body_is_json)
    : ServerError(url, response_from_body(body, body_is_json)) {}

ServerError::~ServerError() = default;

const std::string& ServerError::get_type() const {
  static const auto& type = *new std::string("server_error");
  return type;
}

json ServerError::get_response() const { return response; }

std::string ServerError::get_url() const { return url; }

std::string ServerError::get_error_in_response() const {
  // at() on a response that is not an object raises the library's type error.
  if (!response.is_object()) return response.at("error").get<std::string>();
  const auto it = response.find("error");
  if (it == response.end()) return "";
  // A value that is present but not a string raises the library's type error here as well.
  return it->get<std::string>();
}

bool ServerError::is_auth_token_error(const ServerError& e) {
  // An expired token answers true at once and neither advances nor resets the 401 run.
  if (response_error(e.response) == "auth_token_expired") return true;
  const json& r = e.response;
  // The kind is tested before the value, so a status given as the text "401" does not match.
  const bool unauthorized = r.is_object() && r.contains("status_code") &&
                            r["status_code"].is_number_integer() && r["status_code"] == 401;
  return count_consecutive(g_auth_status_count, unauthorized);
}

bool ServerError::is_retryable_transfer_error(const ServerError& e) {
  // No counter takes part, so this stays true however often the error returns; a limit has to come
  // from the caller.
  return response_error(e.response) == "Pipe closed";
}

bool ServerError::is_retryable_system_error(const ServerError& e) {
  return count_consecutive(g_system_error_count, response_error(e.response) == "system_error");
}

bool ServerError::is_archive_error(const ServerError& e) {
  const std::string error = response_error(e.response);
  const bool archive = error == "exceed_enterprise_archive_unfreeze_limit" ||
                       error == "action_exception_archive_expired" ||
                       error == "exceed_enterprise_archive_unfreeze_limit_admin";
  return count_consecutive(g_archive_error_count, archive);
}

// UnknownError

UnknownError::UnknownError(const std::string& message) {
  set_error_text(json{{"message", message}, {"type", "unknown_error"}});
}

const std::string& UnknownError::get_type() const {
  static const auto& type = *new std::string("unknown_error");
  return type;
}

// UserCanceled

UserCanceled::UserCanceled() {
  // The text has no variable part, so it is serialised on first use and copied into each later
  // instance.
  static const auto& text = *new std::string(json{{"type", "user_canceled"}}.dump());
  error_text = text;
}

const std::string& UserCanceled::get_type() const {
  static const auto& type = *new std::string("user_canceled");
  return type;
}

}  // namespace tidewell
