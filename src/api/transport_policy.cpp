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
  return to_lower(service_host.substr(0, 8)) == "https://" && !is_loopback_address(url);
}

}  // namespace tidewell
