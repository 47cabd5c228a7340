/*
 * Gives the client tests a running client pointed at a fake service, and a place to catch the
 * outcome of an asynchronous call. A test passes a call one of the two callbacks an Answer can
 * build, waits, and then reads what was stored. The callback may run on another thread, hence the
 * mutex. It holds the bare address of the Answer, which therefore has to outlive the call.
 */
#pragma once
// A started Http_client against a FakeCloud, and helpers that wait for one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http_client/src/http_client.h"
#include "support/fake_cloud.h"
#include "support/wait.h"

namespace tidewell::test {

// What one completion callback received.
struct Answer {
  mutable std::mutex mutex;
  int calls = 0;
  bool ok = false;
  nlohmann::json body;
  std::optional<CurlError> error;
  std::string file_name;

  GetMsgInfoCallback rest() {
    return [this](bool success, nlohmann::json value, CurlError& e) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      ok = success;
      body = std::move(value);
      error = e;
    };
  }
  DonloadCompletCallback download() {
    return [this](bool success, CurlError& e, std::string name) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      ok = success;
      error = e;
      file_name = std::move(name);
    };
  }
  // Returns at the first callback; tests then read the fields without the lock, relying on no
  // second one.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return wait_until(
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          return calls > 0;
        },
        timeout);
  }
  std::string error_text() const {
    std::lock_guard<std::mutex> lock(mutex);
    return error ? error->get_error_msg() : std::string();
  }
  Error_type error_type() const {
    std::lock_guard<std::mutex> lock(mutex);
    return error ? error->error_type : no_error;
  }
};

inline const std::string kAuthToken = "AUTHsecret0123456789Z";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<Http_client>(cloud.host(), "");
    client->init();
    client->add_generic_headers({{"Auth-Token", kAuthToken}});
  }
  void TearDown() override {
    client->uninit();
    client->add_generic_headers({});
  }

 public:
  // Declared before the client, so it is destroyed after the fixture's hold on the client is gone.
  FakeCloud cloud;
  std::shared_ptr<Http_client> client;
  pplx::cancellation_token none = pplx::cancellation_token::none();
};

}  // namespace tidewell::test
