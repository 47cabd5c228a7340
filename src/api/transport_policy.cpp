/*
 * Answers the questions a client has before it sends a request or follows a redirect: whether
 * https is needed, whether two addresses share an origin, which headers may go along, and where an
 * answer points. Addresses are taken apart by libcurl's own URL parser rather than by string
 * searches. One that does not parse is not loopback, shares no origin and is refused as a redirect
 * target.
 */
#include "api/transport_policy.h"

#include <curl/curl.h>

#include "api/text.h"

namespace tidewell {
namespace {

// 127.0.0.0/8 written as a dotted IPv4 address (a name that merely begins with "127." is not).
bool is_ipv4_loopback(const std::string& host) {
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// An address taken apart for comparison; parsed tells a failed parse from parts that are merely
// empty.
struct UrlParts {
  bool parsed = false;
  std::string scheme;
  std::string host;
  std::string port;
};

std::string get_part(CURLU* handle, CURLUPart what, unsigned flags) {
  char* part = nullptr;
  std::string out;
  // libcurl allocates the part, so it is copied before being freed; when nothing was returned,
  // part is still null and curl_free ignores it.
  if (curl_url_get(handle, what, &part, flags) == CURLUE_OK && part != nullptr) out = part;
  curl_free(part);
  return out;
}

UrlParts parse(const std::string& url) {
  UrlParts parts;
  CURLU* handle = curl_url();
  if (handle == nullptr) return parts;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    parts.parsed = true;
    parts.scheme = to_lower(get_part(handle, CURLUPART_SCHEME, 0));
    parts.host = to_lower(get_part(handle, CURLUPART_HOST, 0));
    parts.port = get_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(handle);
  return parts;
}

}  // namespace

bool is_loopback_address(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  std::string host;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
      host = to_lower(part);
      curl_free(part);
    }
  }
  curl_url_cleanup(handle);
  return host == "localhost" || host == "[::1]" || host == "::1" || is_ipv4_loopback(host);
}

bool https_required(const std::string& service_host, const std::string& url) {
  // Plain http passes when the service itself is not configured with https, or when this
  // particular address is loopback.
  return to_lower(service_host.substr(0, 8)) == "https://" && !is_loopback_address(url);
}

std::string url_scheme(const std::string& url) { return parse(url).scheme; }

bool same_origin(const std::string& a, const std::string& b) {
  const UrlParts x = parse(a);
  const UrlParts y = parse(b);
  // Two addresses that both fail to parse have equal, empty parts; the parsed checks keep them
  // from counting as one origin.
  return x.parsed && y.parsed && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

// A list of what may cross, not of what may not: a header missing here, such as Authorization,
// stays behind by default.
bool header_crosses_origin(const std::string& name) {
  const std::string key = to_lower(name);
  return key == "content-type" || key == "range" || key == "expect" || key == "filetail";
}

bool is_redirect_answer(CURL* handle) {
  long status = 0;
  if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  // Other 3xx answers, such as 304, are not redirects here.
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  // libcurl works out the redirect address only once the transfer is done; while the body
  // arrives, the answer's own "Location" header tells.
  curl_header* location = nullptr;
  // Index 0 takes the first such header and -1 the last request made on the handle; only its
  // presence matters, not its value.
  return curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
}

std::string redirect_target(CURL* handle) {
  if (!is_redirect_answer(handle)) return "";
  char* location = nullptr;
  // libcurl has already resolved a relative Location against the request's address. The text
  // belongs to the handle, so it is returned as a copy.
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) return "";
  return location;
}

bool redirect_allowed(const std::string& from, const std::string& to, bool https_only) {
  const std::string scheme = url_scheme(to);
  // https is accepted from anywhere. http is accepted only when https is not demanded and the
  // redirecting address was not https itself, so a chain never steps down; other schemes, or none,
  // are refused.
  if (scheme == "https") return true;
  return scheme == "http" && !https_only && url_scheme(from) != "https";
}

}  // namespace tidewell
