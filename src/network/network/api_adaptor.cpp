/*
 * Each service operation here is one blocking HTTP call that returns parsed JSON or throws. An
 * operation builds a request from an address, queries, headers and perhaps a JSON body, then
 * passes it through get_restful or post_restful to request_restful, which collects the answer in
 * memory and parses it. Below that, request_raw merges in the common headers, routes the answer by
 * its status and turns failures into exceptions; the file download calls it directly so that the
 * bytes go to disk. The calls share the common headers and the auth token, each behind its own
 * lock. set_headers has to come before any share-link request, because the verification code is
 * computed from the stored token.
 */
#include "network/network/api_adaptor.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "api/hex.h"
#include "api/limits.h"
#include "api/log_mask.h"
#include "api/logging.h"
#include "api/share_link.h"
#include "api/text.h"
#include "api/transport_policy.h"
#include "error/error.h"
#include "filesystem/filesystem.h"

namespace tidewell {
namespace {

// MD5 over text fed in pieces, where the result depends only on the joined bytes and not on how
// they were split. An object serves for one digest: hex() finalises the context, so no update may
// follow it. The context is owned, hence no copying, which would free it twice.
class Md5 {
 public:
  Md5() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(context_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const std::string& text) {
    if (!text.empty()) EVP_DigestUpdate(context_, text.data(), text.size());
  }
  std::string hex() {
    // The buffer has room for the longest digest OpenSSL knows; size comes back as the count
    // really written, 16 for MD5, and only those bytes are turned into text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_, digest, &size);
    return to_lower_hex(digest, size);
  }

 private:
  EVP_MD_CTX* context_;
};

// Feeds the decimal ids joined by single commas.
void update_md5_for_secure_token(const std::vector<int64_t>& ids, Md5& md5) {
  // The ids {3, 14} feed "3,14", and an empty list feeds nothing at all.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) md5.update(",");
    md5.update(std::to_string(ids[i]));
  }
}

// Names are compared in lower case because HTTP header names ignore case and both spellings occur
// here: set_headers stores lower case, while fill_share_link_header adds capitalised names. An
// auth-token with an empty value does not count, but a share-link header counts whatever its
// value.
bool carries_secret(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    const std::string key = to_lower(name);
    if ((key == "auth-token" && !value.empty()) || key == "share-link-token" ||
        key == "share-link-verification-code") {
      return true;
    }
  }
  return false;
}

// Once the service is configured with https, nothing is downgraded to http: redirects stay on
// https (CurlWrapper::request follows them), and a request carrying the auth token or share-link headers only goes out over https
// (loopback addresses excepted).
void apply_transport_policy(CURL* handle, const std::string& host, const std::string& url, const Headers& headers) {
  if (!https_required(host, url)) return;
  // With this option libcurl refuses an http address with an error code before it connects;
  // throw_on_failure does not list that code as a network failure, so the caller gets
  // UnknownError.
  if (carries_secret(headers)) curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
}

void add_share_link_headers(const ApiAdaptor& adaptor, Headers& headers, const std::string& share_link_token) {
  // An empty token means the item is not reached through a share link, and the request then
  // carries neither of the two headers.
  if (!share_link_token.empty()) adaptor.fill_share_link_header(headers, share_link_token);
}

// The body stays unset, so request_raw installs no reader unless the caller assigns a body
// afterwards, as upload_block does.
ApiAdaptor::Request make_request(std::string url, Queries queries = {}, Headers headers = {}) {
  ApiAdaptor::Request request;
  request.url = std::move(url);
  request.queries = std::move(queries);
  request.headers = std::move(headers);
  return request;
}

}  // namespace

namespace api_adaptor_detail {

// Returns only for a finished transfer with a status below 400. The curl code is judged first,
// since the status says nothing reliable about a transfer that broke off. With CURLE_OK, 503 gives
// NetworkError, 404 gives ServerError with the answer's text, and 302 passes.
void throw_on_failure(int curl_code, uint32_t status, const std::string& url, const std::string& error_text,
                      const pplx::cancellation_token& token) {
  const std::string log_url = strip_url_query(url);
  switch (curl_code) {
    case CURLE_OK:
      break;
    // These transport failures throw the same type as a 5xx status below, so a caller handles a
    // lost connection and a failing server in one catch.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      LOG_ERROR("NetworkError, url = {}, curlcode = {}", log_url, curl_code);
      throw NetworkError();
    default:
      // The abort code alone does not prove a cancellation, because a callback can end a transfer
      // for other reasons. Only together with a cancelled token does it become task_canceled;
      // otherwise it is reported as UnknownError.
      if (curl_code == CURLE_ABORTED_BY_CALLBACK && token.is_cancelable() && token.is_canceled()) {
        LOG_INFO("http request canceled,url = {}", log_url);
        throw pplx::task_canceled();
      }
      throw UnknownError(fmt::format("request {} get curl error: {} {}", log_url, curl_code,
                                     curl_easy_strerror(static_cast<CURLcode>(curl_code))));
  }
  if (status >= 500) {
    LOG_ERROR("NetworkError, url = {}, curlcode = 0,status_code = {}", log_url, status);
    throw NetworkError();
  }
  if (status >= 400) {
    LOG_ERROR("ServerError, url = {}, curlcode = 0,status_code = {}", log_url, status);
    // The service's error text travels inside the exception, which is how check_archive_expired
    // can still read the answer of a failed request.
    throw ServerError(log_url, error_text, true);
  }
}

}  // namespace api_adaptor_detail

// ---- bodies

size_t ApiAdaptor::SmallRespnseBody::write(const char* data, size_t size, bool restart) {
  if (restart) buffer_.clear();
  if (!append_within_answer_bound(buffer_, data, size)) {
    // The transfer then ends with a plain write error from libcurl; this flag lets request_raw
    // tell an oversized answer from other write failures.
    too_large_ = true;
    return 0;  // ends the transfer
  }
  return size;
}

ApiAdaptor::FileRespnseBody::FileRespnseBody(std::shared_ptr<FileStream> file, ProgressCallback progress)
    : file_(std::move(file)), progress_(std::move(progress)) {}

// A restart means that the answer begins at byte 0 of the file. With 100 bytes present, a 206
// answer is written on after them and progress gets (false, n) for each block; a 200 answer first
// empties the file, and the first block reports (true, n), so the count starts again.
size_t ApiAdaptor::FileRespnseBody::write(const char* data, size_t size, bool restart) {
  // A restart drops what the file holds: seeking back alone would leave stale bytes behind a
  // shorter answer, and a stream opened for appending cannot overwrite at all.
  if (restart && !file_->truncate(0)) return 0;
  // A short write is returned as it is: libcurl takes any count other than the one it offered as a
  // failure and ends the transfer, so a full disk cannot pass for a complete download.
  const size_t written = file_->write(data, 1, size);
  if (progress_) progress_(restart, static_cast<int64_t>(written));
  return written;
}

ApiAdaptor::CallbackRequestBody::CallbackRequestBody(std::vector<char> data, ProgressCallback progress)
    : data_(std::move(data)), progress_(std::move(progress)) {}

// libcurl calls this until it returns 0, which marks the end of the body. With 10 bytes and a
// capacity of 4 it returns 4, 4, 2 and then 0; progress is told each count, the final 0 included.
size_t ApiAdaptor::CallbackRequestBody::read(char* buffer, size_t capacity) {
  // position_ grows only by counts limited here, so it never passes data_.size() and the unsigned
  // subtraction cannot wrap.
  const size_t count = std::min(capacity, data_.size() - position_);
  if (count > 0) std::copy_n(data_.data() + position_, count, buffer);
  position_ += count;
  if (progress_) progress_(false, static_cast<int64_t>(count));
  return count;
}

// ---- adaptor

ApiAdaptor::ApiAdaptor(std::string host, std::string proxy)
    : host_(std::move(host)), proxy_(std::move(proxy)), curl_wrapper_(std::make_unique<CurlWrapper>()) {}

ApiAdaptor::~ApiAdaptor() = default;

// Replaces the whole common set. Names are lowered first, outside the lock, so that the plain
// comparison with "auth-token" finds the header however the caller wrote it. A set without that
// header leaves the stored token as it was.
void ApiAdaptor::set_headers(Headers headers) {
  for (auto& header : headers) header.first = to_lower(std::move(header.first));
  std::unique_lock<std::shared_mutex> header_lock(header_lock_);
  common_headers_ = std::move(headers);
  const auto it = std::find_if(common_headers_.begin(), common_headers_.end(),
                               [](const auto& header) { return header.first == "auth-token"; });
  if (it != common_headers_.end()) {
    // Taken while header_lock_ is still held, so a thread that reads the new headers will also
    // find the new token. Code that needs both locks must keep this order; the getters take one
    // each.
    std::unique_lock<std::shared_mutex> token_lock(token_lock_);
    auth_token_ = it->second;
    LOG_INFO("auth_token set ok");
  }
}

// Returns a copy, so the lock is released before the transfer starts and a slow request never
// holds up set_headers.
Headers ApiAdaptor::get_headers() const {
  std::shared_lock<std::shared_mutex> lock(header_lock_);
  return common_headers_;
}

std::string ApiAdaptor::get_auth_token() const {
  std::shared_lock<std::shared_mutex> lock(token_lock_);
  return auth_token_;
}

void ApiAdaptor::fill_share_link_header(Headers& headers, std::string share_link_token) const {
  const std::string auth_token = get_auth_token();
  // The code binds the share link to the stored auth token. It has to be computed before the next
  // line moves share_link_token away.
  std::string code = share_link_verification_code(auth_token, share_link_token);
  headers.emplace_back("Share-Link-Token", std::move(share_link_token));
  headers.emplace_back("Share-Link-Verification-Code", std::move(code));
}

// Runs one transfer to its end and throws on failure; on return the response body has received the
// whole answer. The reader, writer and setter below refer to locals of this call, so they must not
// be used after the wrapper's request returns.
void ApiAdaptor::request_raw(Request request, CurlWrapper::OptionSetter option_setter, Response& response,
                             pplx::cancellation_token token) const {
  Headers headers = get_headers();
  // The request's own headers come after the common ones. Names are not matched here, so one
  // present in both sets is passed on twice.
  headers.insert(headers.end(), std::make_move_iterator(request.headers.begin()),
                 std::make_move_iterator(request.headers.end()));
  request.headers = std::move(headers);
  const std::string log_url = strip_url_query(request.url);
  // Checked after the merge so that the common headers are covered too. A line break inside a
  // value would start a new header line on the wire, and NUL would cut a C string short. The
  // message leaves out the header itself, because its value may be a token.
  for (const auto& header : request.headers) {
    if (has_forbidden_header_char(header)) {
      throw UnknownError(fmt::format("request {} refused: a header name or value holds CR, LF or NUL", log_url));
    }
  }

  CurlWrapper::BodyReader reader;
  if (request.body) {
    // A plain pointer is enough, since request keeps ownership of the body until this function
    // returns.
    RequestBody* body = request.body.get();
    reader = [body](void*, char* buffer, size_t capacity) { return body->read(buffer, capacity); };
  }

  // The first block of the body decides where the answer goes, and the later ones follow without
  // asking again. Without this split the JSON text of a 404 would be written into the file being
  // downloaded.
  enum class State { undecided, accepting, collecting_error };
  State state = State::undecided;
  std::string error_text;
  bool error_too_large = false;
  ResponseBody* response_body = response.body.get();
  // The body of an error status is kept in memory, within the same bound as a REST answer.
  const auto collect_error = [&error_text, &error_too_large](const char* data, size_t size) -> size_t {
    if (append_within_answer_bound(error_text, data, size)) return size;
    error_too_large = true;
    return size_t{0};
  };
  CurlWrapper::BodyWriter writer = [&state, &collect_error, response_body](void* handle, const char* data,
                                                                            size_t size) -> size_t {
    // A caller that gave no response body wants the bytes dropped. Claiming the full size keeps
    // the transfer going, and error_text stays empty even for an error status.
    if (response_body == nullptr) return size;
    switch (state) {
      case State::undecided: {
        long code = 0;
        curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_RESPONSE_CODE, &code);
        if (code < 400) {
          state = State::accepting;
          // 206 means that the server honoured the Range header and continues after what is
          // already there. Any other status below 400 sends the content from its start, so the
          // body is told to drop what it holds.
          return response_body->write(data, size, code != 206);
        }
        state = State::collecting_error;
        return collect_error(data, size);
      }
      case State::accepting:
        return response_body->write(data, size, false);
      case State::collecting_error:
        return collect_error(data, size);
    }
    return size;
  };

  const Headers& sent_headers = request.headers;
  const std::string& host = host_;
  const std::string& url = request.url;
  CurlWrapper::OptionSetter setter = [&host, &url, &sent_headers, &option_setter](void* handle) {
    // The policy goes first and the caller's options after it, so an option setter must leave the
    // allowed protocols alone or it would override the rule.
    apply_transport_policy(static_cast<CURL*>(handle), host, url, sent_headers);
    if (option_setter) option_setter(handle);
  };

  uint32_t status = 0;
  const CURLcode code = curl_wrapper_->request(request.url, request.queries, request.headers, std::move(reader),
                                               std::move(writer), std::move(setter), &status, token, proxy_,
                                               https_required(host_, request.url));
  // This has to precede throw_on_failure: the refused block left a write error in code, which
  // would otherwise surface as an UnknownError about curl instead of naming the size.
  if (error_too_large || (response_body != nullptr && response_body->too_large())) {
    LOG_ERROR("ServerError, url = {}: {}", log_url, kAnswerTooLargeError);
    throw ServerError(log_url, nlohmann::json{{"error", kAnswerTooLargeError}});
  }
  api_adaptor_detail::throw_on_failure(code, status, request.url, error_text, token);
}

// Since request_raw throws for any failed transfer or status of 400 and above, only successful
// answers are parsed here. An answer that is not JSON, an empty one included, becomes a
// ServerError holding its text.
ApiAdaptor::json ApiAdaptor::request_restful(Request request, CurlWrapper::OptionSetter option_setter,
                                             pplx::cancellation_token token) const {
  // Copied because request is moved away before the error path needs the address.
  const std::string url = request.url;
  Response response;
  auto body = std::make_unique<SmallRespnseBody>();
  // Ownership passes to response on the next line; this pointer stays valid for reading the text,
  // as response lives until the function returns.
  SmallRespnseBody* collected = body.get();
  response.body = std::move(body);
  request_raw(std::move(request), std::move(option_setter), response, token);
  const std::string text = collected->text();
  try {
    return json::parse(text, nullptr, true, false);
  } catch (const json::parse_error& e) {
    // The parser's own text quotes the last bytes it read, which may be part of a token.
    LOG_WARN("fail to parse response as json, {}",
             fmt::format("[json.exception.parse_error.{}] parse error at byte {}", e.id, e.byte));
    throw ServerError(url, text, false);
  }
}

ApiAdaptor::json ApiAdaptor::get_restful(Request request, pplx::cancellation_token token) const {
  return request_restful(std::move(request), nullptr, token);
}

ApiAdaptor::json ApiAdaptor::post_restful(Request request, const json& body, pplx::cancellation_token token) const {
  request.headers.emplace_back("Content-Type", "application/json");
  // The payload is handed over through CURLOPT_POSTFIELDS, which also makes the request a POST, so
  // no body may be left to install a reader beside it.
  request.body.reset();
  // libcurl does not copy the data given to CURLOPT_POSTFIELDS, so the text must outlive the
  // transfer. As a local of this blocking call it does.
  const std::string text = body.dump();
  return request_restful(
      std::move(request),
      [&text](void* handle) {
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
      },
      token);
}

ApiAdaptor::json ApiAdaptor::post_restful(Request request, std::vector<char> body,
                                          pplx::cancellation_token token) const {
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body.reset();
  return request_restful(
      std::move(request),
      [&body](void* handle) {
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_POSTFIELDS, body.data());
        // The explicit size is essential for binary data: without it libcurl would measure the
        // block as a C string and stop at the first zero byte.
        curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      },
      token);
}

// The new token is only returned. Nothing is stored here, so the caller has to pass it to
// set_headers before later requests use it.
ApiAdaptor::json ApiAdaptor::refresh_auth_token(const std::string& refresh_token,
                                                pplx::cancellation_token token) const {
  return post_restful(make_request(fmt::format("{}/api/v1/user/refresh_auth_token", host_)),
                      json{{"refresh_token", refresh_token}}, token);
}

ApiAdaptor::json ApiAdaptor::check_archive_expired(int64_t archive_id, std::string share_link_token,
                                                   pplx::cancellation_token token) const {
  Headers headers;
  add_share_link_headers(*this, headers, share_link_token);
  try {
    return get_restful(make_request(fmt::format("{}/api/v1/archive/check_status", host_),
                                    {{"archive_id", std::to_string(archive_id)}}, std::move(headers)),
                       token);
  } catch (const ServerError& e) {
    // The service may report an expired archive with status 400 as well as with status 200:
    // the caller reads the same answer either way.
    json answer = e.get_response();
    // The order of the tests matters: value() throws on anything but an object, and the typed
    // reads run only after the type checks. A missing key yields null, which fails the check
    // quietly.
    if (answer.is_object() && answer.value("error", json()).is_string() &&
        answer["error"].get<std::string>() == "action_exception_archive_expired" &&
        answer.value("status_code", json()).is_number_integer() && answer["status_code"].get<int64_t>() == 400) {
      return answer;
    }
    // Any other service error goes on unchanged. NetworkError and cancellation were not caught
    // unless they derive from ServerError, and they keep their own meaning for the caller.
    throw;
  }
}

// ---- further service operations

ApiAdaptor::json ApiAdaptor::get_file_info(int64_t file_id, int64_t version_id, int64_t version,
                                           std::string share_link_token, pplx::cancellation_token token,
                                           Queries queries) const {
  Headers headers;
  add_share_link_headers(*this, headers, share_link_token);
  // Zero means not specified and is left out of the query: version_id 0 with version 3 sends only
  // version=3.
  if (version_id != 0) queries.emplace_back("version_id", std::to_string(version_id));
  if (version != 0) queries.emplace_back("version", std::to_string(version));
  return get_restful(make_request(fmt::format("{}/api/v1/file/info/{}", host_, file_id), std::move(queries),
                                  std::move(headers)),
                     token);
}

ApiAdaptor::json ApiAdaptor::get_upload_token(const std::string& upload_id, int64_t folder_id,
                                              pplx::cancellation_token token) const {
  return post_restful(make_request(fmt::format("{}/api/v1/file/get_upload_token", host_)),
                      json{{"upload_id", upload_id}, {"folder_id", folder_id}}, token);
}

ApiAdaptor::json ApiAdaptor::start_multi_upload(int64_t folder_id, const std::string& file_name, int64_t file_size,
                                                const std::string& sha1, int64_t path_suffix, int64_t process_id,
                                                int64_t group_id, const std::string& remark,
                                                pplx::cancellation_token token, const std::string& batch_id) const {
  std::string url = fmt::format("{}/api/v1/file/start_multi_upload", host_);
  // A non-zero suffix becomes a further path segment, so 2 gives ".../start_multi_upload/2". The
  // optional ids and the batch id below likewise stay out of the body when they are zero or empty,
  // instead of being sent as such.
  if (path_suffix != 0) url += fmt::format("/{}", path_suffix);
  json body{{"from_web", true}, {"folder_id", folder_id}, {"file_name", file_name},
            {"file_size", file_size}, {"sha1", sha1},        {"remark", remark}};
  if (process_id != 0) body["from_process_id"] = process_id;
  if (group_id != 0) body["group_id"] = group_id;
  if (!batch_id.empty()) body["batch_id"] = batch_id;
  return post_restful(make_request(std::move(url)), body, token);
}

namespace {
// Element 0 of the tuple is the session's base address and is left out here; the callers put it in
// front of their path. The other three identify the session and go with each of its calls as query
// parameters.
Queries session_queries(const ApiAdaptor::MultiUploadTuple& upload) {
  return {{"upload_id", std::get<1>(upload)}, {"upload_token", std::get<2>(upload)}, {"checksum", std::get<3>(upload)}};
}
}  // namespace

ApiAdaptor::json ApiAdaptor::get_multi_upload_parts(const MultiUploadTuple& upload,
                                                    pplx::cancellation_token token) const {
  // The default json() is null, so the POST carries the four characters "null"; all that
  // identifies the session is in the query.
  return post_restful(make_request(fmt::format("{}/get_uploads", std::get<0>(upload)), session_queries(upload)),
                      json(), token);
}

ApiAdaptor::json ApiAdaptor::try_fast_upload(int64_t folder_id, const std::string& file_name, int64_t file_size,
                                             const std::string& sha1, pplx::cancellation_token token,
                                             const std::string& batch_id) const {
  // Only the file's description is sent, not its content. The digest goes under
  // "unencrypted_sha1", whereas start_multi_upload names it "sha1".
  json body{{"from_web", true},   {"folder_id", folder_id}, {"file_name", file_name},
            {"file_size", file_size}, {"keep_both", true},  {"unencrypted_sha1", sha1}};
  if (!batch_id.empty()) body["batch_id"] = batch_id;
  return post_restful(make_request(fmt::format("{}/api/v1/file/try_fast_upload", host_)), body, token);
}

// Continues a partial download, taking whatever the stream already holds as the beginning of the
// file. An error status leaves that part untouched, because request_raw keeps the error's text in
// memory.
void ApiAdaptor::download_file(int64_t file_id, std::string share_link_token, Queries queries,
                               std::shared_ptr<FileStream> file, ProgressCallback progress,
                               pplx::cancellation_token token) const {
  Headers headers;
  add_share_link_headers(*this, headers, share_link_token);
  file->seek(0, SEEK_END);
  const int64_t present = file->tell();
  // With 1000 bytes present, progress starts at 1000 and the request asks for "bytes=1000-", that
  // is from the 1001st byte on. An empty file is asked for without a Range header.
  if (present > 0) {
    LOG_INFO("download [{} - ]", present);
    progress(true, present);
    headers.emplace_back("Range", fmt::format("bytes={}-", present));
  }
  Response response;
  // progress is moved only here, after its last direct use above. The answer is file content
  // rather than JSON, so the call goes to request_raw.
  response.body = std::make_unique<FileRespnseBody>(file, std::move(progress));
  request_raw(make_request(fmt::format("{}/api/v1/file/download/{}", host_, file_id), std::move(queries),
                           std::move(headers)),
              nullptr, response, token);
}

ApiAdaptor::json ApiAdaptor::upload_block(const MultiUploadTuple& upload, int64_t block_index,
                                          const std::string& sha1, std::vector<char> block,
                                          ProgressCallback progress, pplx::cancellation_token token) const {
  // Resets the block's count, so that a repeated attempt does not add to the bytes of the one
  // before. The callback is called without a test and must therefore be set.
  progress(true, 0);
  Queries queries = session_queries(upload);
  queries.emplace_back("block_index", std::to_string(block_index));
  queries.emplace_back("sha1", sha1);
  // libcurl leaves out its own "Expect: 100-continue" when that name is given without a value, so
  // the block goes out without waiting for an interim answer.
  Request request = make_request(fmt::format("{}/multi_upload", std::get<0>(upload)), std::move(queries),
                                 {{"Content-Type", "application/octet-stream"}, {"Expect", ""}});
  request.body = std::make_unique<CallbackRequestBody>(std::move(block), std::move(progress));
  // post_restful would discard the body and send from memory in one piece. CURLOPT_POST with a
  // reader lets libcurl pull the block in portions, and progress follows them.
  return request_restful(
      std::move(request), [](void* handle) { curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_POST, 1L); },
      token);
}

ApiAdaptor::json ApiAdaptor::finish_multi_upload(const MultiUploadTuple& upload, const json& upload_parts,
                                                 const std::string& file_name, const std::string& sha1,
                                                 int64_t target_folder_id, pplx::cancellation_token token) const {
  Queries queries = session_queries(upload);
  queries.emplace_back("filename", file_name);
  queries.emplace_back("target_folder_id", std::to_string(target_folder_id));
  return post_restful(make_request(fmt::format("{}/finish_upload", std::get<0>(upload)), std::move(queries)),
                      json{{"sha1", sha1}, {"upload_parts", upload_parts}}, token);
}

namespace {

// The file part of a direct upload, read through libcurl's MIME callbacks.
struct MimeData {
  std::shared_ptr<FileStream> file;
  ApiAdaptor::ProgressCallback progress;
  // Owned: freed by reset or by the destructor.
  curl_mime* mime = nullptr;

  ~MimeData() { reset(nullptr); }
  // Takes over the replacement and frees what was held, so a tree built earlier is not leaked if
  // the option setter runs again.
  void reset(curl_mime* replacement) {
    if (mime != nullptr) curl_mime_free(mime);
    mime = replacement;
  }

  static size_t read_callback(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<MimeData*>(user);
    // The element size is 1, so the result counts bytes, which is the unit libcurl expects back.
    // Zero ends the part.
    const size_t read = self->file->read(buffer, 1, size * count);
    if (self->progress) self->progress(false, static_cast<int64_t>(read));
    return read;
  }
  // Lets libcurl rewind the part when it has to send the body again; a stream that cannot seek is
  // reported as a failure rather than sent from the wrong place.
  static int seek_callback(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<MimeData*>(user);
    return self->file->seek(offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }
};

}  // namespace

// Sends the whole file as one multipart POST to the given address, with a copy of its last bytes
// in a header. The stream must be seekable, and file_size must match its content, since both the
// tail and the announced length are computed from it.
ApiAdaptor::json ApiAdaptor::direct_upload_file(const std::string& upload_address, std::shared_ptr<FileStream> file,
                                                int64_t file_size, ProgressCallback progress,
                                                pplx::cancellation_token token) const {
  file->seek(0, SEEK_SET);
  progress(true, 0);
  // Zero-filled so that a short file still gives 32 bytes. For 100 bytes the read starts at 68;
  // for 10 bytes it starts at 0, and 22 zeros follow the content in the encoded value.
  std::array<unsigned char, 32> tail{};
  file->seek(std::max<int64_t>(0, file_size - 32), SEEK_SET);
  file->read(tail.data(), 1, tail.size());
  const std::string file_tail = base64_encode(tail.data(), tail.size());
  // Reading the tail left the stream at its end; without this step the upload would start there.
  file->seek(0, SEEK_SET);

  // Declared outside the option setter because libcurl calls back into it throughout the transfer;
  // it is destroyed, and the MIME tree with it, after request_restful has returned.
  MimeData mime_data;
  mime_data.file = file;
  mime_data.progress = std::move(progress);
  // No Content-Type is set, because libcurl writes the multipart one itself together with the
  // boundary it chose.
  Request request = make_request(upload_address, {}, {{"Expect", ""}, {"fileTail", file_tail}});
  return request_restful(
      std::move(request),
      [&mime_data, file_size](void* handle) {
        CURL* easy = static_cast<CURL*>(handle);
        curl_mime* mime = curl_mime_init(easy);
        mime_data.reset(mime);
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, "file");
        curl_mime_filename(part, "file");
        curl_mime_type(part, "application/octet-stream");
        // The declared size enters the length of the whole request. The null argument is the free
        // callback: mime_data is a local of this call, so libcurl has nothing to release.
        curl_mime_data_cb(part, static_cast<curl_off_t>(file_size), &MimeData::read_callback,
                          &MimeData::seek_callback, nullptr, &mime_data);
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
      },
      token);
}

ApiAdaptor::json ApiAdaptor::get_folder_info(int64_t folder_id, std::string share_link_token,
                                             pplx::cancellation_token token, Queries queries) const {
  Headers headers;
  add_share_link_headers(*this, headers, share_link_token);
  return get_restful(make_request(fmt::format("{}/api/v1/folder/info/{}", host_, folder_id), std::move(queries),
                                  std::move(headers)),
                     token);
}

ApiAdaptor::json ApiAdaptor::get_personal_root(pplx::cancellation_token token) const {
  // This is the path of get_file_list with id 0; the folder_type query selects the user's own
  // root.
  return get_restful(make_request(fmt::format("{}/api/v1/folder/file_list/0", host_), {{"folder_type", "own"}}),
                     token);
}

ApiAdaptor::json ApiAdaptor::get_file_list(int64_t folder_id, pplx::cancellation_token token) const {
  return get_restful(make_request(fmt::format("{}/api/v1/folder/file_list/{}", host_, folder_id)), token);
}

ApiAdaptor::json ApiAdaptor::get_children_ids(int64_t folder_id, std::string share_link_token,
                                              pplx::cancellation_token token, Queries queries) const {
  Headers headers;
  add_share_link_headers(*this, headers, share_link_token);
  return get_restful(make_request(fmt::format("{}/api/v1/folder/get_children_ids/{}", host_, folder_id),
                                  std::move(queries), std::move(headers)),
                     token);
}

ApiAdaptor::json ApiAdaptor::get_bulk_synced_info(const std::vector<int64_t>& folder_ids,
                                                  const std::vector<int64_t>& file_ids, const std::string& key,
                                                  pplx::cancellation_token token, Queries queries) const {
  // The digest covers the folder ids, the key and the file ids, separated by single spaces:
  // folders {1, 2}, key "k" and file {7} hash "1,2 k 7". An empty list keeps its separator. The
  // ids must be hashed in the order in which the body lists them.
  Md5 md5;
  update_md5_for_secure_token(folder_ids, md5);
  md5.update(" ");
  md5.update(key);
  md5.update(" ");
  update_md5_for_secure_token(file_ids, md5);
  const json body{{"folder_ids", folder_ids}, {"file_ids", file_ids}, {"secure_token", md5.hex()}};
  return post_restful(make_request(fmt::format("{}/api/v1/folder/bulk_synced_info", host_), std::move(queries)),
                      body, token);
}

ApiAdaptor::json ApiAdaptor::create_folder(const std::string& name, int64_t parent_id, int64_t department_id,
                                           int64_t archive_id, int64_t group_id,
                                           pplx::cancellation_token token) const {
  json body{{"name", name},
            {"parent_id", parent_id},
            {"department_id", department_id},
            {"archive_id", archive_id},
            {"from_web", true}};
  // Only group_id is left out when zero; the department and archive ids above are sent even then.
  if (group_id != 0) body["group_id"] = group_id;
  return post_restful(make_request(fmt::format("{}/api/v1/folder/create", host_)), body, token);
}

ApiAdaptor::json ApiAdaptor::create_folder_tree(int64_t parent_folder_id, int64_t department_id, int64_t group_id,
                                                const std::string& tree_no,
                                                const std::map<int64_t, std::string>& children, bool batch_end,
                                                pplx::cancellation_token token) const {
  // Created as an array so that an empty map is sent as [] and not as null. The map yields the
  // children by ascending serial number, each number once.
  json list = json::array();
  for (const auto& [serial_number, name] : children) {
    list.push_back(json{{"serial_number", serial_number}, {"name", name}});
  }
  json body{{"parent_folder_id", parent_folder_id},
            {"department_id", department_id},
            {"tree_no", tree_no},
            {"from_web", true},
            {"children", std::move(list)},
            {"batch_create_end", batch_end}};
  if (group_id != 0) body["group_id"] = group_id;
  return post_restful(make_request(fmt::format("{}/api/v1/folder/create_folder_tree", host_)), body, token);
}

ApiAdaptor::json ApiAdaptor::get_account_info(std::string auth_token, pplx::cancellation_token token) const {
  Headers headers;
  // The given token is added for this request only, next to the common headers, and the stored one
  // does not change. With an empty token the common headers alone identify the user.
  if (!auth_token.empty()) headers.emplace_back("auth-token", std::move(auth_token));
  return get_restful(make_request(fmt::format("{}/api/v1/user/account_info", host_), {}, std::move(headers)), token);
}

ApiAdaptor::json ApiAdaptor::get_item_archived(int64_t review_id, int64_t review_item_id,
                                               std::string share_link_token, pplx::cancellation_token token) const {
  Headers headers;
  add_share_link_headers(*this, headers, share_link_token);
  return get_restful(make_request(fmt::format("{}/api/v1/review/get_item_archived", host_),
                                  {{"review_item_id", std::to_string(review_item_id)},
                                   {"review_id", std::to_string(review_id)}},
                                  std::move(headers)),
                     token);
}

ApiAdaptor::json ApiAdaptor::delete_item(std::vector<std::string> item_ids, pplx::cancellation_token token) const {
  return post_restful(make_request(fmt::format("{}/api/v1/item/delete", host_)), json{{"items", item_ids}}, token);
}

ApiAdaptor::json ApiAdaptor::check_file_exist(int64_t folder_id, const std::string& sha1,
                                              const std::string& file_name, pplx::cancellation_token token) const {
  // The folder id is sent as text here, "42" rather than 42, unlike in the other request bodies.
  return post_restful(make_request(fmt::format("{}/api/v1/file/is_file_exist", host_)),
                      json{{"folder_id", std::to_string(folder_id)}, {"sha1", sha1}, {"file_name", file_name}},
                      token);
}

}  // namespace tidewell
