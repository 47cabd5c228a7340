#include "http_client/src/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <regex>
#include <utility>

#include "api/logging.h"
#include "api/runtime.h"

namespace tidewell {

namespace {

bool debug_log_enabled() {
  el::Logger* logger = el::Loggers::getLogger(logging::kLoggerId, false);
  if (logger == nullptr) return false;
  logger->acquireLock();
  const bool enabled = logger->enabled(el::Level::Debug);
  logger->releaseLock();
  return enabled;
}

std::string to_lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool starts_with_address(const std::string& text) {
  const std::string lower = to_lower(text.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

nlohmann::json mask_json_value(const nlohmann::json& value, bool secret) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = mask_json_value(it.value(), secret || is_secret_key(it.key()));
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(mask_json_value(item, secret));
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (secret) return mask_secret(text);
    if (starts_with_address(text)) return strip_url_query(text);
    return value;
  }
  if (secret && !value.is_null()) {
    return mask_secret(value.dump());
  }
  return value;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) {
      callback(true, std::move(parsed), error);
      return;
    }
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

std::optional<int64_t> response_status_code(const nlohmann::json& response) {
  auto it = response.find("status_code");
  if (it == response.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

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

std::string mask_secret(const std::string& value) {
  if (value.empty()) return "empty";
  std::string masked;
  masked += value.front();
  masked += "**";
  masked += value.back();
  return masked;
}

bool is_secret_key(const std::string& key) {
  static const std::array<const char*, 5> kWords = {"token", "auth", "password", "cookie",
                                                     "verification"};
  const std::string lower = to_lower(key);
  for (const char* word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string strip_url_query(const std::string& url) {
  const auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

nlohmann::json mask_json_for_log(const nlohmann::json& value) { return mask_json_value(value, false); }

std::string queries_for_log(const Queries& queries) {
  std::string text;
  for (const auto& query : queries) {
    text += fmt::format("{}={}, ", query.first,
                        is_secret_key(query.first) ? mask_secret(query.second) : query.second);
  }
  return text;
}

std::string body_for_log(const std::string& body, bool keep_non_json) {
  if (body.empty()) return body;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return dump_compact(mask_json_for_log(parsed));
  if (keep_non_json) return body;
  return fmt::format("<{} bytes not shown>", body.size());
}

bool base64_encode(const std::string& input, std::string* output) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (output == nullptr) return false;
  std::string out;
  out.reserve((input.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&input](std::size_t at) { return static_cast<unsigned char>(input[at]); };
  for (; i + 3 <= input.size(); i += 3) {
    const uint32_t triple = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(triple >> 18) & 0x3f];
    out += kAlphabet[(triple >> 12) & 0x3f];
    out += kAlphabet[(triple >> 6) & 0x3f];
    out += kAlphabet[triple & 0x3f];
  }
  const std::size_t rest = input.size() - i;
  if (rest == 1) {
    const uint32_t triple = byte(i) << 16;
    out += kAlphabet[(triple >> 18) & 0x3f];
    out += kAlphabet[(triple >> 12) & 0x3f];
    out += "==";
  } else if (rest == 2) {
    const uint32_t triple = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(triple >> 18) & 0x3f];
    out += kAlphabet[(triple >> 12) & 0x3f];
    out += kAlphabet[(triple >> 6) & 0x3f];
    out += '=';
  }
  *output = std::move(out);
  return !output->empty();
}

void update_md5_for_secure_token(const std::vector<int64_t>& ids, EVP_MD_CTX* md5_context) {
  const std::string text = fmt::format("{}", fmt::join(ids, ","));
  if (!text.empty()) EVP_DigestUpdate(md5_context, text.data(), text.size());
}

std::optional<std::string> extract_header_value(const std::string& header_text,
                                                const std::string& name) {
  // Line by line, names compared without regard to case (HTTP/2 sends them in lower case).
  const std::string wanted = to_lower(name);
  std::size_t start = 0;
  while (start < header_text.size()) {
    std::size_t end = header_text.find('\n', start);
    if (end == std::string::npos) end = header_text.size();
    std::string line = header_text.substr(start, end - start);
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

std::optional<std::string> extract_filename_from_content_disposition(const std::string& value) {
  static const std::regex kPattern("filename=\"(.*?)\"", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(value, match, kPattern)) return std::nullopt;
  return match[1].str();
}

std::string url_decode(const std::string& text) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  if (decoded == nullptr) return text;
  std::string result(decoded);  // ends at a decoded zero byte
  curl_free(decoded);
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
  cts_.cancel();
  cts_ = pplx::cancellation_token_source();
}

void Http_client::uninit() {
  net_manager_->uninit();
  LOG_INFO("Http_client uninit");
}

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
  // Every request carries the generic headers (the auth token among them): when the service is
  // reached over https, no request or redirect may fall back to plain http, except on loopback.
  if (to_lower(host_.substr(0, 8)) != "https://") return false;
  CURLU* parsed = curl_url();
  std::string host;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
      host = to_lower(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(parsed);
  const bool loopback = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
  return !loopback;
}

std::string Http_client::auth_token() const {
  std::lock_guard<std::mutex> lock(auth_token_mutex_);
  return auth_token_;
}

void Http_client::fill_share_link_header(Headers& headers, std::string share_token) const {
  std::string code = share_link_verification_code(auth_token(), share_token);
  headers.emplace_back("Share-Link-Token", std::move(share_token));
  headers.emplace_back("Share-Link-Verification-Code", std::move(code));
}

void Http_client::request_raw(const std::string& url, const Headers& headers,
                              const Queries& queries, const std::string& body,
                              pplx::cancellation_token token,
                              std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                              Request_type type, ProgressCallback progress, HttpMethod method) {
  if (debug_log_enabled()) {
    // Only JSON bodies are shown, with their secrets masked.
    const std::string body_text =
        headers_declare_json(headers) ? body_for_log(body, false)
                                      : (body.empty() ? body
                                                      : fmt::format("<{} bytes not shown>",
                                                                    body.size()));
    LOG_DEBUG("HTTP Request - [URL: {}, Queries: {}, RequestBody: {}]", strip_url_query(url),
              queries_for_log(queries), body_text);
  }

  auto request = std::make_shared<HttpRequest>();
  request->url = url;
  request->headers = headers;
  request->queries = queries;
  if (!body.empty()) {
    std::vector<char> data(body.begin(), body.end());
    request->body = std::make_shared<HttpRequestBody>(data, std::move(progress));
  }
  auto response = std::make_shared<HttpResponse>();
  response->body = std::make_shared<NormalHttpResponseBody>();

  auto easy = std::make_shared<EasyCurlWrapper>(request, response, token, method, proxy_);
  easy->set_https_only(https_only_for(url));
  easy->SetTaskErrorCheckList(std::move(checks));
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
  request_raw(url, headers, queries, std::string(), std::move(token), std::move(checks),
              std::move(callback), type, ProgressCallback(), HttpMethod::GET);
}

void Http_client::post_restful(const std::string& url, const Headers& headers,
                               const Queries& queries, const std::string& body,
                               pplx::cancellation_token token,
                               std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                               Request_type type, ProgressCallback progress) {
  request_raw(url, headers, queries, body, std::move(token), std::move(checks),
              std::move(callback), type, std::move(progress), HttpMethod::POST);
}

// ---------------------------------------------------------------------------------------------
// Retry predicates

bool Http_client::check_network_exception(const CurlError& error) {
  return error.error_type == Error_type::network_error;
}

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
