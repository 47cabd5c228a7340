#pragma once
// An HTTPS server on 127.0.0.1 whose certificates are made when it starts: a test CA, and a
// server certificate that is either signed by that CA for 127.0.0.1, signed by it for another
// host name, or self-signed. Every GET or POST is answered with "{}" and counted; a client that
// refuses the certificate never gets as far as a request.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace tidewell::test {

class TlsServer {
 public:
  enum class Certificate { loopback, other_host, self_signed };

  // Writes the CA and the server's key and certificate into `folder`, then serves.
  TlsServer(const std::filesystem::path& folder, Certificate certificate);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // PEM file of the test CA (the trust anchor a client may be given).
  std::string ca_file() const { return ca_file_.string(); }
  int requests() const { return requests_.load(); }

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<int> requests_{0};
};

}  // namespace tidewell::test
