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

}  // namespace
}  // namespace tidewell::test
