#pragma once
// The transport rule of both clients: once the service is configured with https, a request that
// may carry a secret never goes out, or follows a redirect, over plain http. Loopback hosts
// ("localhost", 127.0.0.0/8, "::1") are exempt, and so is a service configured with plain http.

#include <curl/curl.h>

#include <string>

namespace tidewell {

// Whether the host of `url` is a loopback name or address.
bool is_loopback_address(const std::string& url);

// Whether a request to `url` of a client configured with `service_host` must stay on https.
bool https_required(const std::string& service_host, const std::string& url);

// Redirects are followed by the clients themselves (libcurl only keeps its own "Authorization"
// header from other hosts): a redirect answer's body is dropped, the same method and body go to
// the new address, and a redirect to another origin carries only the headers that shape the
// request itself.

// The scheme of `url` in lower case ("" when it does not parse).
std::string url_scheme(const std::string& url);

// Whether `a` and `b` share scheme, host and port (the scheme's default port filled in); false
// when either does not parse.
bool same_origin(const std::string& a, const std::string& b);

// Whether a request header goes along on a redirect to another origin: only "Content-Type",
// "Range", "Expect" and "fileTail" do. The service's credentials ("Auth-Token", the share-link
// headers) and every header the caller set stay with the origin they were meant for.
bool header_crosses_origin(const std::string& name);

// Whether the answer `handle` is receiving (or has received) is a redirect to follow: status
// 301, 302, 303, 307 or 308 with a "Location". Its body is then no part of the result.
bool is_redirect_answer(CURL* handle);

// The absolute address a finished redirect answer points to; "" when it is not one.
std::string redirect_target(CURL* handle);

// Whether a redirect from `from` may go to `to`: http or https only, never from https (or
// when `https_only`) to anything else.
bool redirect_allowed(const std::string& from, const std::string& to, bool https_only);

}  // namespace tidewell
