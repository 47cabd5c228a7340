// The https-only rule both clients apply, and what counts as loopback.
#include <gtest/gtest.h>

#include "api/transport_policy.h"

namespace tidewell::test {
namespace {

TEST(TransportPolicy, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080/p", true},
      {"http://LOCALHOST/p", true},
      {"http://127.0.0.1:1/p", true},
      {"https://127.254.3.9/p", true},
      {"http://[::1]:8080/p", true},
      {"http://127.example.com/p", false},
      {"http://127.0.0.1.example.com/p", false},
      {"http://10.0.0.1/p", false},
      {"https://service.example/p", false},
      {"not an address", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_address(url), loopback) << url;
}

TEST(TransportPolicy, HttpsRequiredOnlyForAnHttpsServiceOffLoopback) {
  // The service address sets the rule, and its scheme is compared without case. Loopback transfer
  // addresses are exempt, and an http or empty service address requires nothing, the latter even
  // for an https upload address.
  struct Case {
    const char* host;
    const char* url;
    bool required;
  } cases[] = {
      {"https://api.example", "https://upload.example/u", true},
      {"HTTPS://api.example", "http://upload.example/u", true},
      {"https://api.example", "http://127.0.0.1:9/u", false},
      {"https://api.example", "http://[::1]:9/u", false},
      {"http://api.example", "http://upload.example/u", false},
      {"", "https://upload.example/u", false},
  };
  for (const auto& c : cases) EXPECT_EQ(https_required(c.host, c.url), c.required) << c.host << " " << c.url;
}

TEST(TransportPolicy, RedirectOriginsAndHeaders) {
  // A missing port takes the scheme's default, 80 or 443, and host case is ignored. A different
  // scheme, port or host makes another origin, and text that is not an address does not match.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } origins[] = {
      {"http://127.0.0.1:80/a", "http://127.0.0.1/b?x=1", true},
      {"https://Svc.Example/a", "https://svc.example:443/", true},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
      {"http://svc.example/a", "https://svc.example/a", false},
      {"http://svc.example/a", "http://other.example/a", false},
      {"http://svc.example/a", "not an address", false},
  };
  for (const auto& c : origins) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " " << c.b;

  for (const char* name : {"Content-Type", "range", "Expect", "fileTail"}) EXPECT_TRUE(header_crosses_origin(name));
  // X-Caller is refused along with the credentials, so a header does not cross just because it is
  // not a known secret.
  for (const char* name : {"Auth-Token", "auth-token", "Share-Link-Token", "Share-Link-Verification-Code",
                           "Authorization", "Cookie", "X-Caller"}) {
    EXPECT_FALSE(header_crosses_origin(name)) << name;
  }
}

TEST(TransportPolicy, RedirectsNeverLeaveHttps) {
  // An https address may not lead back to http even when https_only is false; with https_only set,
  // http to http is refused too. The ftp and file schemes are refused without it.
  struct Case {
    const char* from;
    const char* to;
    bool https_only;
    bool allowed;
  } cases[] = {
      {"http://a/x", "http://b/y", false, true},     {"http://a/x", "https://b/y", false, true},
      {"https://a/x", "https://b/y", false, true},   {"https://a/x", "http://b/y", false, false},
      {"http://a/x", "http://b/y", true, false},     {"http://a/x", "ftp://b/y", false, false},
      {"http://a/x", "file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_allowed(c.from, c.to, c.https_only), c.allowed) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace tidewell::test
