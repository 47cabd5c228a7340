/*
 * The constructor opens a loopback listener and starts a thread that takes connections one after
 * another: it reads one request, records it, then sends the fixed reply or resets the connection,
 * and closes it. Tests reach the server through base_url() and read the recording through
 * requests(), which copies it under the mutex shared with the thread.
 */
#pragma once
// A one-connection-at-a-time TCP server on 127.0.0.1 for tests that need the exact bytes of a
// request (header order) or a transport fault the HTTP fake cannot make (a reset connection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tidewell::test {

class RawServer {
 public:
  enum class Action { reply, reset };

  RawServer(Action action, std::string reply = {}) : action_(action), reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests can run side by side; getsockname below
    // finds out which one it was.
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~RawServer() {
    // Set before the listener is shut down, so the loop sees it when accept returns. The join
    // comes last, because the thread uses the members until it ends.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stopping_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string data;
      char buffer[4096];
      while (true) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto header = data.substr(0, end);
          std::size_t body = 0;
          const auto pos = header.find("Content-Length:");
          // 15 is the length of "Content-Length:"; stoul skips a space after it.
          if (pos != std::string::npos) body = std::stoul(header.substr(pos + 15));
          // Complete once the header, its four closing bytes and the announced body have arrived.
          if (data.size() >= end + 4 + body) break;
        }
        const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply goes out, so a client that has its answer finds the request
        // already listed.
        requests_.push_back(data);
      }
      if (action_ == Action::reset) {
        // With a linger time of zero, close drops the connection with a reset instead of the
        // normal ending.
        linger lg{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      } else {
        ::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(connection);
    }
  }

  Action action_;
  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace tidewell::test
