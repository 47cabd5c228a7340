/*
 * Builds a throwaway certificate chain with OpenSSL and serves HTTPS with it. The constructor
 * makes a CA, then a server certificate of the requested kind, writes both and the server's key as
 * PEM files, and starts httplib on a thread of its own. A failure caught by check() on the way
 * throws, so a constructed server has a valid context and a bound port.
 */
#include "support/tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace tidewell::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells OpenSSL which certificates are the issuer and the subject, for extension
  // values that refer to them.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  // X509_add_ext stores a copy, at the end for -1, so the extension made here still has to be
  // freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `subject_key` named `common_name`, signed by `issuer_key` (issued by
// `issuer`, or by itself when `issuer` is null).
Cert make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                      bool is_ca, const std::string& alt_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a slightly differing clock does not reject the
  // certificate, and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, which is why its subject name has to be set
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!alt_name.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_name);
  // Signing comes last because the signature covers all the fields and extensions set above;
  // X509_sign returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Writes the certificate when one is given, otherwise the private key, unencrypted. The result is
// checked only after fclose, so a failed write does not leak the file.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open");
  const bool ok = cert != nullptr ? PEM_write_X509(file, cert) == 1
                                  : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(file);
  check(ok, "write");
}

}  // namespace

TlsServer::TlsServer(const std::filesystem::path& folder, Certificate certificate)
    : ca_file_(folder / "test-ca.pem") {
  const Key ca_key = new_key();
  const Cert ca = make_certificate(ca_key.get(), "tidewell test CA", nullptr, ca_key.get(), true, "", 1);
  write_pem(ca_file_, ca.get(), nullptr);

  const Key server_key = new_key();
  Cert server_cert;
  switch (certificate) {
    case Certificate::loopback:
      server_cert = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, "IP:127.0.0.1", 2);
      break;
    case Certificate::other_host:
      server_cert = make_certificate(server_key.get(), "other.invalid", ca.get(), ca_key.get(), false,
                                     "DNS:other.invalid", 3);
      break;
    case Certificate::self_signed:
      // No issuer and its own key as signer: the address matches, but the chain does not lead to
      // the CA in ca_file_.
      server_cert = make_certificate(server_key.get(), "127.0.0.1", nullptr, server_key.get(), false,
                                     "IP:127.0.0.1", 4);
      break;
  }
  const auto cert_file = folder / "server-cert.pem";
  const auto key_file = folder / "server-key.pem";
  write_pem(cert_file, server_cert.get(), nullptr);
  write_pem(key_file, nullptr, server_key.get());

  // The server loads its certificate and key from these paths, so both files must be complete by
  // now.
  server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  check(server_->is_valid(), "server");
  auto answer = [this](const httplib::Request&, httplib::Response& res) {
    ++requests_;
    res.set_content("{}", "application/json");
  };
  server_->Get(".*", answer);
  server_->Post(".*", answer);
  // Binding before the thread starts means the port is known, and base_url() usable, once the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TlsServer::~TlsServer() {
  // stop() makes listen_after_bind() return; without it the join would wait forever. The thread
  // has to end before the members it uses are destroyed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TlsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace tidewell::test
