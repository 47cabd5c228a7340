/*
 * Drives one HTTP request through a libcurl easy handle, from address and headers to redirects,
 * retries and the final error record. The constructor sets every option once; after each transfer
 * the result code is stored, then follow_redirect or reset may rearm the same handle for another
 * run. Both rebuild the header list and MIME part and rewind the bodies, while the method options
 * stay as first set. The libcurl callbacks reach back into the request, response or wrapper
 * through raw pointers, so those objects must outlive the transfer. The generic headers are shared
 * by all requests and guarded by a lock.
 */
#include "http_client/src/easy_curl_wrapper.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "api/curl_options.h"
#include "api/json_helper.h"
#include "api/limits.h"
#include "api/log_mask.h"
#include "api/logging.h"
#include "api/text.h"
#include "api/transport_policy.h"
#include "filesystem/filesystem.h"
#include "http_client/src/curl_share.h"

namespace tidewell {

// Read under a shared lock and changed under an exclusive one. A change reaches a request only
// when its header list is next built: at construction, on a retry or on a redirect.
Headers EasyCurlWrapper::m_vecGenericHeaders;
std::shared_mutex EasyCurlWrapper::headers_mutex_;

namespace {

constexpr size_t kInlineBodyLimit = 1048576;  // bodies from 1 MiB on are streamed
constexpr int32_t kMaxRedirects = 10;
constexpr long kReceiveBufferSize = 100 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;

bool iequals(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// A header name fit for a log line (control characters shown as '?').
std::string printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The cast matters where char is signed: bytes from 0x80 on would be negative, compare below
    // 0x20 and turn every non-ASCII letter into '?'.
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return out;
}

// ---- libcurl callbacks

size_t curl_callback_request(char* buffer, size_t size, size_t count, void* userp) {
  auto* body = static_cast<Request*>(userp);
  // Returning 0 tells libcurl the body has ended, which is the answer when no body is attached.
  return body ? body->read(buffer, size * count) : 0;
}

size_t curl_callback_resp_body(char* data, size_t size, size_t count, void* userp) {
  return static_cast<EasyCurlWrapper*>(userp)->write_data(data, size * count);
}

size_t curl_callback_resp_header(char* data, size_t size, size_t count, void* userp) {
  auto* header = static_cast<Response*>(userp);
  // Without a header record the bytes are reported as taken and dropped; any smaller count would
  // make libcurl fail the transfer with a write error.
  return header ? header->write(data, size * count, false) : size * count;
}

int curl_callback_progress(void* userp, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
  auto* easy = static_cast<EasyCurlWrapper*>(userp);
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // getErrorInfo reports as user_canceled.
  return (easy != nullptr && easy->given_up(upload_total, uploaded)) ? 1 : 0;
}

// Called once the connection is ready, before the request goes out: a request stopped by then is
// not sent (the progress callback might first run only after a small body went out whole).
int curl_callback_prereq(void* userp, char*, char*, int, int) {
  const auto* easy = static_cast<const EasyCurlWrapper*>(userp);
  return (easy != nullptr && easy->stop().any_canceled()) ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t curl_callback_mime_read(char* buffer, size_t size, size_t count, void* userp) {
  auto* mime = static_cast<MimeData*>(userp);
  if (!mime || !mime->file) return CURL_READFUNC_ABORT;
  // The part declared its size: never send more, and a file that ends sooner (it shrank) ends
  // the request instead of leaving the server waiting for the missing bytes.
  const int64_t position = mime->file->tell();
  if (position < 0) return CURL_READFUNC_ABORT;
  // With a declared size of 100 and the file at 90, left is 10, so a 16384-byte buffer gets at
  // most 10 bytes. The next call finds left 0 and returns 0, the normal end of the part. A read of
  // 0 bytes while left is still 10 means the file is short, and aborts.
  const size_t left = position >= mime->size ? 0 : static_cast<size_t>(mime->size - position);
  const size_t n = left == 0 ? 0 : mime->file->read(buffer, 1, std::min(size * count, left));
  if (n == 0 && (left != 0 || mime->file->error())) return CURL_READFUNC_ABORT;
  if (mime->progress) mime->progress(false, static_cast<int64_t>(n));
  return n;
}

int curl_callback_mime_seek(void* userp, curl_off_t offset, int origin) {
  auto* mime = static_cast<MimeData*>(userp);
  if (!mime || !mime->file) return CURL_SEEKFUNC_FAIL;
  if (!mime->file->seek(offset, origin)) return CURL_SEEKFUNC_FAIL;
  // libcurl rewinds the body itself when it sends it again (a reused connection that was
  // dropped): the bytes counted so far are sent again, so the count starts over.
  if (offset == 0 && origin == SEEK_SET && mime->progress) mime->progress(true, 0);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

// ---------------------------------------------------------------- UrlWrapper

UrlWrapper::UrlWrapper(const char* address) {
  handle_ = curl_url();
  if (handle_ == nullptr) {
    parse_result_ = CURLUE_OUT_OF_MEMORY;
    return;
  }
  // On a failed parse the part pointers stay null and their getters return "".
  parse_result_ = curl_url_set(handle_, CURLUPART_URL, address ? address : "", 0);
  if (parse_result_ != CURLUE_OK) return;
  curl_url_get(handle_, CURLUPART_SCHEME, &scheme_, 0);
  curl_url_get(handle_, CURLUPART_USER, &user_, 0);
  curl_url_get(handle_, CURLUPART_PASSWORD, &password_, 0);
  curl_url_get(handle_, CURLUPART_HOST, &host_, 0);
  curl_url_get(handle_, CURLUPART_PORT, &port_, CURLU_DEFAULT_PORT);
  curl_url_get(handle_, CURLUPART_PATH, &path_, 0);
  curl_url_get(handle_, CURLUPART_QUERY, &query_, 0);
  curl_url_get(handle_, CURLUPART_FRAGMENT, &fragment_, 0);
}

UrlWrapper::~UrlWrapper() {
  // Each part is a separate libcurl allocation, so it needs curl_free; a null one is accepted.
  for (char* p : {scheme_, user_, password_, host_, port_, path_, query_, fragment_}) curl_free(p);
  if (handle_ != nullptr) curl_url_cleanup(handle_);
}

std::string UrlWrapper::url() const {
  if (handle_ == nullptr) return "";
  char* text = nullptr;
  if (curl_url_get(handle_, CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

std::string UrlWrapper::splicingUrl(const Queries& queries) {
  if (handle_ == nullptr || parse_result_ != CURLUE_OK) return "";
  for (const auto& [key, value] : queries) {
    const std::string pair = fmt::format("{}={}", key, value);
    // Joins the pair to an existing query with '&'. The first '=' is kept as the separator and the
    // rest is encoded: key "q" with value "x&y" becomes "q=x%26y". The handle itself changes, so a
    // second call with the same pairs would append them again.
    curl_url_set(handle_, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
  }
  return url();
}

// ---------------------------------------------------------------- EasyCurlWrapper

EasyCurlWrapper::EasyCurlWrapper(std::shared_ptr<HttpRequest> request, std::shared_ptr<HttpResponse> response,
                                 RequestStop stop, HttpMethod method, const std::string& proxy)
    : request_(request ? std::move(request) : std::make_shared<HttpRequest>()),
      response_(response ? std::move(response) : std::make_shared<HttpResponse>()),
      easy_(curl_easy_init()),
      url_(request_->url.c_str()),
      stop_(std::move(stop)),
      proxy_(proxy) {
  // Must run before the method options, because setPostOptions looks at the mime_ that setMimeOpt
  // creates here. Null request or response records were replaced by empty ones above, so the
  // methods use both without a check.
  setGenericOptions();
  // Any other method adds nothing and leaves libcurl's default, a GET unless another option
  // changed it.
  switch (method) {
    case POST: setPostOptions(); break;
    case PUT: setPutOptions(); break;
    case DELETE: setDeleteOptions(); break;
    default: break;
  }
}

EasyCurlWrapper::~EasyCurlWrapper() {
  // The easy handle goes first; the header list and MIME part it pointed to after it; the share
  // and libcurl's global state (members) last.
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  if (mime_ != nullptr) curl_mime_free(mime_);
}

void EasyCurlWrapper::setGenericOptions() {
  if (easy_ == nullptr) return;
  set_common_curl_options(easy_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 60L);
  // A larger receive buffer than libcurl's 16 KiB default means far fewer body callbacks (and
  // file writes) per downloaded megabyte.
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  // The data pointers start as null and are set further down only if the matching record exists;
  // the callbacks accept null.
  curl_easy_setopt(easy_, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, curl_callback_request);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, curl_callback_resp_header);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, curl_callback_resp_body);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, curl_callback_progress);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, curl_callback_prereq);
  // Spliced once and kept, since splicingUrl changes the URL handle. Retries go back to this text,
  // and redirects compare their origin with it.
  first_url_ = request_->queries.empty() ? url_.url() : url_.splicingUrl(request_->queries);
  set_url(first_url_);
  set_protocols();
  // An empty proxy means no proxy at all (not even one named by the environment).
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_.c_str());

  setHttpHeaderOptions(request_->headers);
  if (response_->header_body) curl_easy_setopt(easy_, CURLOPT_HEADERDATA, response_->header_body.get());
  // The callback casts the void pointer straight back to Request*, so exactly that type must go
  // in; a pointer to a derived class could hold a different address.
  if (request_->body) curl_easy_setopt(easy_, CURLOPT_READDATA, static_cast<Request*>(request_->body.get()));
  setMimeOpt();
}

void EasyCurlWrapper::set_url(std::string url) {
  // This text is also the address follow_redirect takes as the starting point of the next
  // redirect.
  url_text_ = std::move(url);
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_URL, url_text_.c_str());
}

void EasyCurlWrapper::set_protocols() {
  if (easy_ == nullptr) return;
  // Plain http is the caller's choice for the first request; a redirect never leaves https
  // (follow_redirect).
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, https_only_ ? "https" : "http,https");
}

void EasyCurlWrapper::set_https_only(bool https_only) {
  // The constructor already applied the looser protocol list, so it has to be set again for the
  // flag to take effect.
  https_only_ = https_only;
  set_protocols();
}

void EasyCurlWrapper::setPostOptions() {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  if (mime_ != nullptr) {
    // CURLOPT_POST turns a MIME post back into a plain one: the form part must be set after it.
    curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    return;
  }
  const auto& body = request_->body;
  if (body && body->data() != nullptr && body->size() != 0) {
    // A body of 1048575 bytes is still handed over in memory; one of 1048576 is streamed, using
    // the READDATA pointer that setGenericOptions left in place.
    if (body->size() >= kInlineBodyLimit) {
      // Streamed through the read function (chunked, no length declared), which reports the
      // progress. A larger upload buffer than libcurl's 64 KiB default means far fewer read
      // calls, chunks and socket writes per megabyte.
      curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
      return;
    }
    // libcurl keeps this pointer without copying the bytes. The body must stay alive and its
    // buffer must not move until the last attempt is over, since reset does not set it again.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    curl_easy_setopt(easy_, CURLOPT_READDATA, nullptr);
  } else {
    // An explicit empty body sends a length of 0. With no POSTFIELDS at all libcurl would ask the
    // read function for the body.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
  }
}

void EasyCurlWrapper::setPutOptions() {
  if (easy_ == nullptr) return;
  // Replaces only the method word; the POSTFIELDS set below are what make libcurl send a body.
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
  const auto& body = request_->body;
  if (body && body->data() != nullptr && body->size() != 0) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
    // A PUT body is passed in memory whatever its size, hence the LARGE option: its curl_off_t is
    // 64 bits wide even where long has 32.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
}

void EasyCurlWrapper::setDeleteOptions() {
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
  const auto& body = request_->body;
  // Without a body no POSTFIELDS are set, so the DELETE goes out with neither a body nor a length,
  // unlike the empty POST and PUT.
  if (body && body->data() != nullptr && body->size() != 0) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
}

void EasyCurlWrapper::setHttpHeaderOptions(const Headers& headers) {
  curl_slist* list = nullptr;
  // The verdict belongs to the list being built now, so one from an earlier attempt is dropped.
  refused_reason_.clear();
  auto append = [&](const std::pair<std::string, std::string>& header) {
    // A line break inside a name or value would split it into further header lines. The header is
    // left out and the first such reason kept; a non-empty reason is what isRefused reports, and
    // it stops the whole request.
    if (has_forbidden_header_char(header)) {
      if (refused_reason_.empty()) {
        refused_reason_ = fmt::format("invalid header: {} contains CR, LF or NUL", printable(header.first));
      }
      return;
    }
    const std::string line = fmt::format("{}:{}", header.first, header.second);
    // A failed append returns null and leaves the old list intact, so the list is replaced only on
    // success; otherwise the lines so far would leak.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  if (cross_origin_) {
    for (const auto& header : headers) {
      if (header_crosses_origin(header.first)) append(header);
    }
  } else {
    // Held while the lines are copied into the list, so a token update on another thread cannot
    // change a string being read. Generic headers come first; a name found in both lists is
    // appended twice.
    std::shared_lock<std::shared_mutex> lock(headers_mutex_);
    for (const auto& header : m_vecGenericHeaders) append(header);
    for (const auto& header : headers) append(header);
  }
  // The new list is installed before the old one is freed, because libcurl does not copy it and
  // the handle would otherwise point to freed memory for a while.
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, list);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  header_list_ = list;
}

void EasyCurlWrapper::setMimeOpt() {
  const auto& mime = request_->mime_data;
  if (!mime || easy_ == nullptr) return;
  // Made anew for each attempt, which gives the part a fresh read state.
  curl_mime* fresh = curl_mime_init(easy_);
  curl_mimepart* part = curl_mime_addpart(fresh);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "file");
  curl_mime_type(part, "application/octet-stream");
  // The declared size lets libcurl announce the length of the form. The MimeData is passed as a
  // raw pointer with no free function: request_ owns it.
  curl_mime_data_cb(part, static_cast<curl_off_t>(mime->size), curl_callback_mime_read, curl_callback_mime_seek,
                    nullptr, mime.get());
  curl_easy_setopt(easy_, CURLOPT_MIMEPOST, fresh);
  // Freed only now that the handle points to the new form.
  if (mime_ != nullptr) curl_mime_free(mime_);
  mime_ = fresh;
}

void EasyCurlWrapper::SetTaskErrorCheckList(std::vector<CheckTaskError>&& checks) { checks_ = std::move(checks); }

void EasyCurlWrapper::SetRequestCompletedCb(CompletedCb callback) { completed_cb_ = std::move(callback); }

EasyCurlWrapper::CompletedCb EasyCurlWrapper::GetCompletedCb() const { return completed_cb_; }

void EasyCurlWrapper::setCurlTransferCode(CURLcode code) {
  transfer_code_ = code;
  // libcurl writes a long through this pointer, which may be narrower than the int64_t member, so
  // the value takes a detour. It stays 0 when no response arrived.
  long status = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  status_code_ = status;
}

// A status in the 300s counts as success here, so redirects must have been followed before this is
// asked.
bool EasyCurlWrapper::isCompletedSucceed() const { return transfer_code_ == CURLE_OK && status_code_ < 400; }

// The query is cut off because this address goes into log lines and error records. It remains the
// address first asked for, even after a redirect.
std::string EasyCurlWrapper::getUrl() const { return strip_url_query(request_->url); }

std::string EasyCurlWrapper::getRespBody() const { return response_->body ? response_->body->toString() : ""; }

std::string EasyCurlWrapper::getRespHeader() const {
  return response_->header_body ? response_->header_body->toString() : "";
}

std::string EasyCurlWrapper::getErrorBody() const {
  return response_->body ? response_->body->get_error_body() : "";
}

size_t EasyCurlWrapper::write_data(const char* data, size_t length) {
  if (is_redirect_answer(easy_)) return length;  // a redirect's own body is no part of the result
  // Claiming the full length discards the data without an error; a different count makes libcurl
  // end the transfer with CURLE_WRITE_ERROR.
  return response_->body ? response_->body->write_data(data, length, easy_) : length;
}

// The order of the tests decides the result: a refused header first, then an answer that is too
// large, and only then the transfer code. An oversized answer is therefore not reported as a
// failed local write, whatever code libcurl ended with.
CurlError EasyCurlWrapper::getErrorInfo() {
  const std::string url = getUrl();
  if (isRefused()) {
    LOG_ERROR("Refused request, url = {}, reason: {}", url, refused_reason_);
    return CurlError(network_error, url, json{{"error", refused_reason_}}.dump(), true);
  }
  if (response_->body && response_->body->too_large()) {
    LOG_ERROR("ServerError, url = {}: {}", url, kAnswerTooLargeError);
    return CurlError(server_error, url, json{{"error", kAnswerTooLargeError}}.dump(), true);
  }
  const int code = static_cast<int>(transfer_code_);
  if (code == CURLE_OK) {
    if (status_code_ < 400) return CurlError(no_error, "", "", false);
    const std::string body = getErrorBody();
    // A status such as 404 is the server's own verdict: the record keeps the address and the body,
    // parsed as JSON.
    if (status_code_ < 500) {
      LOG_ERROR("ServerError, url = {}, curlcode = 0,status_code = {}, error_msg:{}", url, status_code_,
                body_for_log(body, true));
      return CurlError(server_error, url, body, true);
    }
    LOG_ERROR("NetworkError, url = {}, curlcode = 0,status_code = {}, error_msg:{}", url, status_code_,
              body_for_log(body, true));
    // A status from 500 on counts as a network error without address or body. The exception is a
    // JSON body whose "error" is exactly "url expired!", which becomes a server error: 503 with
    // {"error":"busy"} gives network_error, 503 with {"error":"url expired!"} gives server_error.
    bool expired = false;
    if (!body.empty()) {
      // Unlike the parse in CurlError, this one throws on malformed text, such as an HTML error
      // page; the catch leaves expired false.
      try {
        const json parsed = json::parse(body);
        expired = get_json_value<std::string>(parsed, "error", "") == "url expired!";
      } catch (const std::exception& e) {
        LOG_ERROR(std::string("JSON parse failed: ") + e.what());
      }
    }
    if (expired) return CurlError(server_error, url, body, true);
    return CurlError(network_error, "", "", false);
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      LOG_ERROR("NetworkError, url = {}, curlcode = {}", url, code);
      return CurlError(network_error, "", "", false);
    case CURLE_OPERATION_TIMEDOUT:
      LOG_ERROR("NetworkError-timeout, url = {}, curlcode = {}", url, code);
      return CurlError(network_error, "", "", false);
    case CURLE_WRITE_ERROR:
      // The body could not be stored (a local disk that is full or failing): asking again
      // cannot cure that, so it is no network error and is never retried.
      LOG_ERROR("LocalWriteError, url = {}, curlcode = {}", url, code);
      return CurlError(server_error, url, json{{"error", "local write failed"}}.dump(), true);
    // The code libcurl returns when the progress or the prereq callback stops the transfer.
    case CURLE_ABORTED_BY_CALLBACK:
      LOG_INFO("http request canceled,url = {}", url);
      return CurlError(user_canceled, "", "", false);
    // The two codes follow_redirect sets for a redirect it will not follow end up here as well.
    default:
      LOG_ERROR("Unknown error, url = {}, curlcode = {}", url, code);
      return CurlError(network_error, "", "", false);
  }
}

bool EasyCurlWrapper::DoTaskErrorCheck() {
  const CurlError error = getErrorInfo();
  // A refused request fails the same way every time, and a cancelled one is never retried,
  // whatever the checks say.
  bool matched = false;
  // The stop is asked separately because a transfer can fail with some other code just as it is
  // being cancelled.
  if (!isRefused() && error.error_type != user_canceled && !stop_.any_canceled()) {
    for (const auto& check : checks_) {
      if (check && check(error)) {
        matched = true;
        break;
      }
    }
  }
  if (!matched) {
    retry_count_ = 0;
    return false;
  }
  // Five matching failures return true and raise the count from 0 to 5. The sixth returns false
  // and sets it back to 0, as does a failure that no check matches.
  if (retry_count_ < 5) {
    ++retry_count_;
    return true;
  }
  retry_count_ = 0;
  return false;
}

bool EasyCurlWrapper::given_up(curl_off_t upload_total, curl_off_t uploaded) {
  const bool give_up = stop_.gives_up([&] { return body_sent(upload_total, uploaded); });
  // A request that is kept although its until_sent stop fired is logged here; the flag limits that
  // to one line, since the progress callback runs again and again.
  if (!give_up && !kept_logged_ && stop_.until_sent.is_canceled()) {
    kept_logged_ = true;
    LOG_INFO("request stopped after it went out whole, waiting for its answer, url = {}", getUrl());
  }
  return give_up;
}

bool EasyCurlWrapper::body_sent(curl_off_t upload_total, curl_off_t uploaded) const {
  // A known total settles it by count: 5000 of 5000 bytes is sent, 4999 is not. A total of 0 means
  // the length is unknown or there is no body.
  if (upload_total > 0) return uploaded >= upload_total;
  // A body of unknown length goes out in chunks as the read function hands it over; one that
  // has handed over its last byte is as good as sent. A request without a body went out whole
  // with its headers (prereq stopped it before that).
  if (request_->body) return request_->body->fully_read();
  // A form whose total is not known yet counts as not sent.
  return !request_->mime_data;
}

void EasyCurlWrapper::setDownloadTotal(int64_t total) { download_total_ = total; }

// Edits the request's own headers, so reset must call it before it rebuilds the header list. With
// a total of 1000, a file of 400 bytes asks for "bytes=400-", one of 1000 is cut to 999 and asks
// for "bytes=999-", and one of 1200 is emptied and asks for everything.
void EasyCurlWrapper::apply_resume_range() {
  auto file_body = std::dynamic_pointer_cast<FileHttpResponseBody>(response_->body);
  // Resuming applies only to a download into a file; a request that sends a body or a form is
  // repeated in full.
  if (!file_body || request_->body || request_->mime_data) return;
  auto& headers = request_->headers;
  auto range = std::find_if(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "Range"); });
  if (range == headers.end() && download_total_ < 0) return;  // not a resumable download

  int64_t size = file_body->file_size();
  // A negative size is treated like an empty file.
  if (size < 0) size = 0;
  if (download_total_ >= 0 && size > download_total_) {
    // Longer than the whole file: start over.
    file_body->truncate(0);
    size = 0;
  } else if (download_total_ > 0 && size == download_total_) {
    // Complete already: ask for the last byte again rather than a range the server cannot serve.
    file_body->truncate(size - 1);
    size -= 1;
  }
  if (size == 0) {
    // With nothing stored yet the whole file is wanted, so a range left from an earlier attempt
    // must go.
    if (range != headers.end()) headers.erase(range);
    return;
  }
  const std::string value = fmt::format("bytes={}-", size);
  if (range != headers.end()) {
    range->second = value;
  } else {
    headers.emplace_back("Range", value);
  }
}

// retry_count_ is left alone, since DoTaskErrorCheck counts across attempts. The origin flag has
// to be cleared before the headers are built, or a retry after a redirect to another origin would
// go to the first address without the generic headers.
void EasyCurlWrapper::reset() {
  status_code_ = 200;
  transfer_code_ = CURLE_OK;
  redirect_count_ = 0;
  cross_origin_ = false;
  set_url(first_url_);
  apply_resume_range();
  setHttpHeaderOptions(request_->headers);
  rewind_bodies();
}

bool EasyCurlWrapper::follow_redirect() {
  // A failed transfer is not examined for a redirect; its own code stays the result.
  if (easy_ == nullptr || transfer_code_ != CURLE_OK) return false;
  const std::string target = redirect_target(easy_);
  if (target.empty()) return false;
  if (redirect_count_ >= kMaxRedirects) {
    // Storing an error code is what turns this into a failure: the redirect's status is below 400
    // and would otherwise pass as success. Ten redirects are followed, the eleventh ends here.
    transfer_code_ = CURLE_TOO_MANY_REDIRECTS;
    return false;
  }
  if (!redirect_allowed(url_text_, target, https_only_ || iequals(url_.scheme(), "https"))) {
    transfer_code_ = CURLE_UNSUPPORTED_PROTOCOL;
    return false;
  }
  ++redirect_count_;
  status_code_ = 200;
  // Compared with the first address, not the previous one: going from A to B and back to A
  // restores the full headers on the last step. It must be set before the header list is built,
  // which reads it.
  cross_origin_ = !same_origin(first_url_, target);
  set_url(target);
  setHttpHeaderOptions(request_->headers);
  rewind_bodies();
  return true;
}

void EasyCurlWrapper::rewind_bodies() {
  setMimeOpt();
  if (response_->header_body) response_->header_body->reset();
  if (response_->body) response_->body->reset();
  if (request_->body) request_->body->reset();
  if (const auto& mime = request_->mime_data) {
    // The read callback works out what is left from the file position. Without this seek, a file
    // already read to its end would yield an empty part.
    if (mime->file) mime->file->seek(0, SEEK_SET);
    // The true flag tells the listener to start its count over, as the bytes will be sent again.
    if (mime->progress) mime->progress(true, 0);
  }
}

void EasyCurlWrapper::add_headers(const Headers& headers) {
  std::unique_lock<std::shared_mutex> lock(headers_mutex_);
  m_vecGenericHeaders = headers;
}

void EasyCurlWrapper::updateAuthToken(const std::string& value) {
  std::unique_lock<std::shared_mutex> lock(headers_mutex_);
  for (auto& header : m_vecGenericHeaders) {
    // The name is matched with exact case and only the first such entry changes.
    if (header.first == "Auth-Token") {
      header.second = value;
      return;
    }
  }
  m_vecGenericHeaders.emplace_back("Auth-Token", value);
}

Headers EasyCurlWrapper::generic_headers() {
  std::shared_lock<std::shared_mutex> lock(headers_mutex_);
  // Returns a copy, made while the lock is held, so the caller can use it without locking.
  return m_vecGenericHeaders;
}

CURLcode EasyCurlWrapper::doRequestBlock(unsigned* status) {
  if (easy_ == nullptr) return CURLE_FAILED_INIT;
  if (isRefused()) return CURLE_BAD_FUNCTION_ARGUMENT;
  // Each pass is one transfer. follow_redirect rebuilds the header list, which may refuse a
  // header, so the refusal is tested again before the next pass.
  do {
    setCurlTransferCode(curl_easy_perform(easy_));
  } while (follow_redirect() && !isRefused());
  if (isRefused()) return CURLE_BAD_FUNCTION_ARGUMENT;
  // Any answered transfer fills in the status, so a 404 returns CURLE_OK with 404 stored. On other
  // results the caller's value is untouched.
  if (transfer_code_ == CURLE_OK && status != nullptr) *status = static_cast<unsigned>(status_code_);
  return transfer_code_;
}

void EasyCurlWrapper::attach_share(std::shared_ptr<CurlShare> share) {
  if (easy_ == nullptr || !share || share_ == share) return;  // joins once; a retry stays in
  curl_easy_setopt(easy_, CURLOPT_SHARE, share->handle());
  // Stored only after the handle has joined: the assignment may release a previous share, which
  // must not happen while the handle still uses it.
  share_ = std::move(share);
}

}  // namespace tidewell
