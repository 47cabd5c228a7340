#pragma once
// One HTTP request of the asynchronous client: the libcurl easy handle with every option the
// system sets, the request and response records it transfers, the retry decision, and the
// process-wide generic headers sent first on every request.
#include <curl/curl.h>
#include <pplx/pplxtasks.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/curl_global.h"
#include "http_client/src/curl_error.h"
#include "http_client/src/http_body.h"
#include "http_client/src/http_types.h"
#include "http_client/src/request_stop.h"

namespace tidewell {

class CurlShare;

// A parsed address (libcurl URL API). Not copyable.
class UrlWrapper {
 public:
  explicit UrlWrapper(const char* address);
  ~UrlWrapper();
  UrlWrapper(const UrlWrapper&) = delete;
  UrlWrapper& operator=(const UrlWrapper&) = delete;

  // The whole URL as the handle now holds it; "" when there is none.
  std::string url() const;
  // Appends each pair as "key=value" (both percent-encoded) to the handle and returns the whole
  // URL; "" when the address did not parse.
  std::string splicingUrl(const Queries& queries);

  // The parts of a parsed address ("" when absent); the port has the scheme's default filled in.
  std::string scheme() const { return part(scheme_); }
  std::string user() const { return part(user_); }
  std::string password() const { return part(password_); }
  std::string host() const { return part(host_); }
  std::string port() const { return part(port_); }
  std::string path() const { return part(path_); }
  std::string query() const { return part(query_); }
  std::string fragment() const { return part(fragment_); }

 private:
  static std::string part(const char* p) { return p ? p : ""; }

  CURLU* handle_ = nullptr;
  CURLUcode parse_result_ = CURLUE_OK;
  char* scheme_ = nullptr;
  char* user_ = nullptr;
  char* password_ = nullptr;
  char* host_ = nullptr;
  char* port_ = nullptr;
  char* path_ = nullptr;
  char* query_ = nullptr;
  char* fragment_ = nullptr;
};

class EasyCurlWrapper : public std::enable_shared_from_this<EasyCurlWrapper> {
 public:
  using CompletedCb = std::function<void(std::shared_ptr<EasyCurlWrapper>)>;

  EasyCurlWrapper(std::shared_ptr<HttpRequest> request, std::shared_ptr<HttpResponse> response,
                  RequestStop stop, HttpMethod method, const std::string& proxy);
  virtual ~EasyCurlWrapper();
  EasyCurlWrapper(const EasyCurlWrapper&) = delete;
  EasyCurlWrapper& operator=(const EasyCurlWrapper&) = delete;

  void SetTaskErrorCheckList(std::vector<CheckTaskError>&& checks);
  void SetRequestCompletedCb(CompletedCb callback);
  CompletedCb GetCompletedCb() const;

  // Stores the transfer's result code and reads the last response's HTTP status.
  void setCurlTransferCode(CURLcode code);
  // Transfer code 0 and status below 400.
  bool isCompletedSucceed() const;
  // The request's error record; logs one line for a failure.
  CurlError getErrorInfo();
  // After a failed transfer: true when a retry check matches and fewer than 5 retries were made.
  bool DoTaskErrorCheck();
  // Prepares the same handle for another attempt from the first address: fresh header list
  // (generic headers as they are now), fresh MIME part, bodies reset; a ranged download asks for
  // the bytes its file still lacks.
  void reset();
  // After a transfer that ended with a redirect answer: true when the handle is now set up to
  // send the same method and body to the new address (to be run again). A redirect past the
  // limit or to a scheme not allowed ends the request with CURLE_TOO_MANY_REDIRECTS or
  // CURLE_UNSUPPORTED_PROTOCOL. A new origin gets only the headers that shape the request
  // (header_crosses_origin): never the generic headers, nor the service's credentials.
  bool follow_redirect();

  std::string getRespBody() const;
  std::string getRespHeader() const;
  // The request's address without its query part.
  std::string getUrl() const;

  // Replaces the process-wide generic headers.
  static void add_headers(const Headers& headers);
  // Sets the value of the generic "Auth-Token" entry, or appends one.
  static void updateAuthToken(const std::string& value);
  static Headers generic_headers();

  // Requests that carry credentials to an https service: only https, first request and
  // redirects alike. Without it, redirects never leave an https address for plain http.
  void set_https_only(bool https_only);
  // For a ranged download (a "Range" request header with a file body): the file's full size.
  // A retry then resumes from the file's size; a file that grew past the total starts over and
  // a complete file asks for its last byte again (never a duplicate byte).
  void setDownloadTotal(int64_t total);

  // The libcurl result (not the HTTP status).
  CURLcode getStatusCode() const { return transfer_code_; }
  int64_t getHttpStatus() const { return status_code_; }
  std::string getErrorBody() const;
  size_t write_data(const char* data, size_t length);
  // Runs the transfer synchronously; stores the HTTP status through `status` on success.
  CURLcode doRequestBlock(unsigned* status);

  // Whether a header line was refused (CR, LF or NUL in a name or value); such a request is
  // never sent and ends with that reason.
  bool isRefused() const { return !refused_reason_.empty(); }

  CURL* getHandle() const { return easy_; }
  int32_t getRetryCount() const { return retry_count_; }
  const RequestStop& stop() const { return stop_; }
  // Asked by libcurl's progress callback, on the engine's loop thread, with the current attempt's
  // upload counters: whether the request is to be given up now (see RequestStop).
  bool given_up(curl_off_t upload_total, curl_off_t uploaded);
  // Set by the engine when the handle joins its share (kept until the handle is cleaned up).
  void attach_share(std::shared_ptr<CurlShare> share);

  void setGenericOptions();
  void setPostOptions();
  void setPutOptions();
  void setDeleteOptions();
  void setHttpHeaderOptions(const Headers& headers);
  void setMimeOpt();

 private:
  void set_protocols();
  void apply_resume_range();
  // Points the handle at `url` (what CURLOPT_URL refers to is kept in url_text_).
  void set_url(std::string url);
  // Rewinds the request body and MIME part and empties the response records.
  void rewind_bodies();
  // Whether the current attempt's last byte has gone out.
  bool body_sent(curl_off_t upload_total, curl_off_t uploaded) const;

  CurlGlobal curl_global_;  // first member: released after the easy handle
  std::shared_ptr<CurlShare> share_;
  std::shared_ptr<HttpRequest> request_;
  std::shared_ptr<HttpResponse> response_;
  CURL* easy_ = nullptr;
  curl_mime* mime_ = nullptr;
  UrlWrapper url_;
  RequestStop stop_;
  bool kept_logged_ = false;  // a stop found the request sent (logged once); loop thread only
  CURLcode transfer_code_ = CURLE_OK;
  int64_t status_code_ = 200;
  curl_slist* header_list_ = nullptr;
  CompletedCb completed_cb_;
  std::vector<CheckTaskError> checks_;
  int32_t retry_count_ = 0;
  std::string proxy_;
  std::string first_url_;      // the request's own address, queries included
  std::string url_text_;       // what CURLOPT_URL points to (first_url_ or a redirect target)
  int32_t redirect_count_ = 0;
  bool cross_origin_ = false;  // url_text_ is not on first_url_'s origin
  std::string refused_reason_;
  bool https_only_ = false;
  int64_t download_total_ = -1;

  static Headers m_vecGenericHeaders;
  static std::shared_mutex headers_mutex_;
};

}  // namespace tidewell
