#pragma once
// One blocking libcurl easy transfer per call. Every transfer of one CurlWrapper shares the DNS
// cache, TLS sessions and public-suffix data through one libcurl share handle; connections,
// cookies and HSTS data are kept per transfer, so concurrent threads never share them.
#include <curl/curl.h>
#include <pplx/pplxtasks.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/curl_global.h"

namespace tidewell {

// (name, value) pairs, in sending order.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Queries = std::vector<std::pair<std::string, std::string>>;

class CurlWrapper {
 public:
  // Fills `buffer` with up to `capacity` request-body bytes; returns how many it wrote (0 ends the body).
  using BodyReader = std::function<size_t(void* handle, char* buffer, size_t capacity)>;
  // Consumes received body bytes; returns how many it consumed (anything but `size` aborts the transfer).
  using BodyWriter = std::function<size_t(void* handle, const char* data, size_t size)>;
  // Sets further libcurl options on the easy handle before the transfer starts.
  using OptionSetter = std::function<void(void* handle)>;

  CurlWrapper();
  ~CurlWrapper();
  CurlWrapper(const CurlWrapper&) = delete;
  CurlWrapper& operator=(const CurlWrapper&) = delete;

  // Performs one transfer and blocks until it has ended. Queries are appended to `url`
  // URL-encoded; each header goes out as "name:value". `status` (may be null) receives the
  // response code, 0 when no answer arrived. Returns libcurl's result of the transfer.
  // A header holding CR, LF or NUL is refused with CURLE_BAD_FUNCTION_ARGUMENT before anything is sent.
  // Redirects (at most 30) are followed here, as transport_policy.h says: a redirect answer's body
  // never reaches `writer`, a new origin gets only the headers that shape the request, a redirect
  // never leaves https (nor goes to http at all when `https_redirects_only`), and a body sent
  // through `reader` cannot be redirected (CURLE_SEND_FAIL_REWIND).
  CURLcode request(const std::string& url, const Queries& queries, const Headers& headers,
                   BodyReader reader, BodyWriter writer, OptionSetter option_setter, uint32_t* status,
                   pplx::cancellation_token token, const std::string& proxy,
                   bool https_redirects_only = false) const;

 private:
  CurlGlobal curl_global_;  // first in, last out: the share handle lives inside the global init
  CURLSH* share_handle_ = nullptr;
};

}  // namespace tidewell
