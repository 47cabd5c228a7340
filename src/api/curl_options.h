#pragma once
// libcurl set-up common to both clients.

#include <curl/curl.h>

#include <initializer_list>

namespace tidewell {

// The options every request of both clients carries: TLS peer and host verification, HTTP/2,
// redirects not followed by libcurl (each client follows them itself, see transport_policy.h),
// separate proxy headers, no signals, no verbose
// output, progress callbacks on, a stall limit (less than 1 byte/s for 180 s) and a 300 s DNS
// cache. Redirect count, connect timeout, protocols and proxy stay each client's own.
void set_common_curl_options(CURL* handle);

// A share handle sharing `data` under the given lock callbacks (nullptr when libcurl fails).
CURLSH* new_curl_share(curl_lock_function lock, curl_unlock_function unlock, void* userdata,
                       std::initializer_list<curl_lock_data> data);

}  // namespace tidewell
