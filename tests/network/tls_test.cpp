// Both service clients verify the server's certificate chain and host name, whatever a caller's
// option setter asks for.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>

#include "http_client/client/client_fixture.h"
#include "network/network/api_adaptor.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace tidewell::test {
namespace {

// What the caller's option setter does to the curl handle: nothing, name the test server's CA
// file, ask for both verification options to be turned off, or the last two together.
enum class Setter { none, trust_test_ca, verification_off, trust_test_ca_verification_off };

struct SyncCase {
  std::string label;
  TlsServer::Certificate certificate;
  Setter setter;
  // Whether the request is expected to succeed. It depends on the certificate and the CA alone;
  // asking to turn verification off must not change it.
  bool accepted;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of SyncCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.label; }

class SyncTlsTest : public ::testing::TestWithParam<SyncCase> {};

// Makes one request per case with a setter built from the parameter. Success is a return without
// an exception, and the text of an exception is kept only to explain a failed check.
TEST_P(SyncTlsTest, VerifiesChainAndHost) {
  const auto& c = GetParam();
  TempDir dir;
  TlsServer server(dir.path(), c.certificate);
  ApiAdaptor client(server.base_url(), "");
  // Kept in a named variable because the setter captures it by reference and runs later, inside
  // the request.
  const std::string ca = server.ca_file();
  CurlWrapper::OptionSetter setter = [&](void* handle) {
    if (c.setter == Setter::trust_test_ca || c.setter == Setter::trust_test_ca_verification_off) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, ca.c_str());
    }
    // These options are set on purpose to show that they have no effect:
    // "unknown_ca_verification_off_asked" must still be refused, and
    // "other_host_verification_off_asked" too, although its CA is trusted.
    if (c.setter == Setter::verification_off || c.setter == Setter::trust_test_ca_verification_off) {
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
  };
  ApiAdaptor::Request request;
  request.url = server.base_url() + "/api/v1/ping";
  bool ok = false;
  std::string error;
  try {
    client.request_restful(std::move(request), setter, pplx::cancellation_token::none());
    ok = true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(ok, c.accepted) << error;
  // A refused certificate ends the handshake: no request reaches the server.
  EXPECT_EQ(server.requests(), c.accepted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, SyncTlsTest,
    ::testing::Values(
        SyncCase{"trusted_ca_given", TlsServer::Certificate::loopback, Setter::trust_test_ca, true},
        SyncCase{"trusted_ca_given_verification_off_asked", TlsServer::Certificate::loopback,
                 Setter::trust_test_ca_verification_off, true},
        SyncCase{"unknown_ca", TlsServer::Certificate::loopback, Setter::none, false},
        SyncCase{"unknown_ca_verification_off_asked", TlsServer::Certificate::loopback, Setter::verification_off,
                 false},
        SyncCase{"self_signed_verification_off_asked", TlsServer::Certificate::self_signed,
                 Setter::verification_off, false},
        SyncCase{"other_host", TlsServer::Certificate::other_host, Setter::trust_test_ca, false},
        SyncCase{"other_host_verification_off_asked", TlsServer::Certificate::other_host,
                 Setter::trust_test_ca_verification_off, false}),
    [](const auto& info) { return info.param.label; });

// The asynchronous client has no way to trust another CA; it refuses every test certificate.
class AsyncTlsTest : public ::testing::TestWithParam<TlsServer::Certificate> {};

// The request result arrives through the Answer object, so the test has to wait for it before it
// looks at the outcome.
TEST_P(AsyncTlsTest, RefusesUntrustedCertificates) {
  TempDir dir;
  TlsServer server(dir.path(), GetParam());
  auto client = std::make_shared<Http_client>(server.base_url(), "");
  client->init();
  Answer answer;
  client->get_file_info(1, 0, 0, "", pplx::cancellation_token::none(), {}, answer.rest());
  // The limit only keeps a lost callback from hanging the test run; a refusal is expected to be
  // reported within it.
  ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.error_text().empty());
  EXPECT_EQ(server.requests(), 0);
  client->uninit();
}

INSTANTIATE_TEST_SUITE_P(Certificates, AsyncTlsTest,
                         ::testing::Values(TlsServer::Certificate::loopback, TlsServer::Certificate::self_signed,
                                           TlsServer::Certificate::other_host),
                         [](const auto& info) {
                           // The names may hold only letters, digits and underscores and must
                           // differ from each other. The loopback certificate is called
                           // "unknown_ca" because its host name fits and just its issuer is not
                           // trusted by this client.
                           switch (info.param) {
                             case TlsServer::Certificate::loopback: return std::string("unknown_ca");
                             case TlsServer::Certificate::self_signed: return std::string("self_signed");
                             default: return std::string("other_host");
                           }
                         });

}  // namespace
}  // namespace tidewell::test
