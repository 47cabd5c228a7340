#pragma once
// The desktop application's loopback endpoint, faked on 127.0.0.1: each of the four paths answers with
// a status and body the test sets, and every request is recorded by the underlying fake server.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/fake_server.h"

namespace overmark::test {

class FakeEndpoint {
 public:
  FakeEndpoint() {
    route("GET", "/heartbeat");
    route("POST", "/overlay_status");
    route("POST", "/context_menu");
    route("POST", "/remote_call");
    // The server accepts connections before its workers run (slow to start under sanitizers): wait
    // until it answers, so that the client's 2-second deadline measures only the test's own requests.
    httplib::Client probe("127.0.0.1", server.port());
    probe.set_connection_timeout(30);
    probe.set_read_timeout(30);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!probe.Get("/ready") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.clear_requests();
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(server.port()); }

  // Every later request to `path` gets this answer.
  void answer(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = {status, std::move(body)};
  }

  // Heartbeat answer with the given members (additional folders left out when `additional` is empty text).
  static std::string heartbeatBody(const std::string& monitor, bool refreshAll, const std::string& changedJson,
                                   const std::string& additionalJson = "") {
    std::string body = R"({"monitor_path":")" + monitor + R"(","need_refresh_all":)" +
                       (refreshAll ? "true" : "false") + R"(,"last_changed_path":)" + changedJson;
    if (!additionalJson.empty()) body += R"(,"additional_monitor_paths":)" + additionalJson;
    return body + "}";
  }

  tidewell::test::FakeServer server;

 private:
  void route(const std::string& method, const std::string& path) {
    server.on(method, path, [this, path](const httplib::Request&, httplib::Response& response) {
      std::pair<int, std::string> reply{404, R"({"error":"not_found"})"};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = answers_.find(path);
        if (it != answers_.end()) reply = it->second;
      }
      response.status = reply.first;
      response.set_content(reply.second, "application/json");
    });
  }

  // State below is protected by mutex_ (the server's workers read it).
  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
};

}  // namespace overmark::test
