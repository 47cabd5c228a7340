#pragma once
// The transport rule of both clients: once the service is configured with https, a request that
// may carry a secret never goes out, or follows a redirect, over plain http. Loopback hosts
// ("localhost", 127.0.0.0/8, "::1") are exempt, and so is a service configured with plain http.

#include <string>

namespace tidewell {

// Whether the host of `url` is a loopback name or address.
bool is_loopback_address(const std::string& url);

// Whether a request to `url` of a client configured with `service_host` must stay on https.
bool https_required(const std::string& service_host, const std::string& url);

}  // namespace tidewell
