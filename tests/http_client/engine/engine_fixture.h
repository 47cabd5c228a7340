/*
 * A RequestCase describes a request; make turns it into an EasyCurlWrapper, submit hands that to
 * the engine with a callback that copies the result into an Outcome, and wait blocks the test
 * thread until the future is ready. SetUp starts a new engine with the limits given to the
 * constructor, and TearDown stops it. The headers set through EasyCurlWrapper::add_headers belong
 * to no single wrapper, so they are cleared on both sides of a test.
 */
#pragma once
// A running request engine against a fake service, and helpers to build requests and wait for
// their completion.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_client/src/easy_curl_wrapper.h"
#include "http_client/src/net_manager.h"
#include "support/fake_server.h"
#include "support/log_capture.h"

namespace tidewell::test {

struct Outcome {
  bool ok = false;
  CurlError error;
  std::string body;
  int64_t status = 0;
  std::string error_text;
};

struct RequestCase {
  std::string path = "/";
  HttpMethod method = GET;
  Headers headers;
  Queries queries;
  std::string body;
  ProgressCallback body_progress;
  pplx::cancellation_token token = pplx::cancellation_token::none();
  std::vector<CheckTaskError> checks;
};

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(std::map<Request_type, int> limits = {{large_download, 5},
                                                            {small_download, 15},
                                                            {block_upload, 5},
                                                            {form_upload, 20},
                                                            {api_call, 25}})
      : limits_(std::move(limits)) {}

  // The first capture installs its sink into the logger, which must not happen while other
  // threads log: do it before any engine thread exists.
  static void SetUpTestSuite() { LogCapture install_sink_early; }

  void SetUp() override {
    EasyCurlWrapper::add_headers({});
    net_ = std::make_shared<Net_manager>();
    net_->init(limits_);
  }
  // A test may have reset net_ itself, hence the null check.
  void TearDown() override {
    if (net_) net_->uninit();
    net_.reset();
    EasyCurlWrapper::add_headers({});
  }

  // An empty rc.body leaves request->body unset. A response passed in must bring its own body
  // object, since the default is made only together with a default response.
  std::shared_ptr<EasyCurlWrapper> make(const RequestCase& rc, std::shared_ptr<HttpResponse> response = nullptr,
                                        const std::string& base = "") {
    auto request = std::make_shared<HttpRequest>();
    request->url = (base.empty() ? fake_.base_url() : base) + rc.path;
    request->queries = rc.queries;
    request->headers = rc.headers;
    if (!rc.body.empty()) {
      std::vector<char> bytes(rc.body.begin(), rc.body.end());
      request->body = std::make_shared<HttpRequestBody>(bytes, rc.body_progress);
    }
    if (!response) {
      response = std::make_shared<HttpResponse>();
      response->body = std::make_shared<NormalHttpResponseBody>();
    }
    auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, rc.token, rc.method, "");
    auto checks = rc.checks;
    wrapper->SetTaskErrorCheckList(std::move(checks));
    return wrapper;
  }

  // Queues the request with a completion callback that fulfils the returned future.
  std::shared_future<Outcome> submit(const std::shared_ptr<EasyCurlWrapper>& wrapper, Request_type type = api_call) {
    // A promise cannot be copied; the shared_ptr lets the callback be copied and keeps the promise
    // alive after submit returns.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future().share();
    wrapper->SetRequestCompletedCb([promise](std::shared_ptr<EasyCurlWrapper> done) {
      Outcome out;
      out.ok = done->isCompletedSucceed();
      out.error = done->getErrorInfo();
      out.error_text = out.error.get_error_msg();
      out.body = done->getRespBody();
      out.status = done->getHttpStatus();
      promise->set_value(std::move(out));
    });
    // The callback must be in place by now, as the request may finish on another thread before
    // add_request returns. The call itself can block while the queue of this type is full.
    net_->add_request(type, wrapper);
    return future;
  }

  static Outcome wait(const std::shared_future<Outcome>& future,
                      std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // A timeout is a non-fatal failure: the caller goes on with a default Outcome, ok false and
    // status 0.
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "request did not complete in time";
      return Outcome{};
    }
    return future.get();
  }

  Outcome run(const RequestCase& rc, Request_type type = api_call) { return wait(submit(make(rc), type)); }

  // Call it before submit, while no other thread uses the handle. libcurl applies this time
  // together with CURLOPT_LOW_SPEED_LIMIT, which stays as it was.
  static void shorten_low_speed(const std::shared_ptr<EasyCurlWrapper>& wrapper) {
    curl_easy_setopt(wrapper->getHandle(), CURLOPT_LOW_SPEED_TIME, 1L);
  }

  // Declared before net_, so the server is destroyed after the engine that talks to it.
  FakeServer fake_;
  std::map<Request_type, int> limits_;
  std::shared_ptr<Net_manager> net_;
};

inline CheckTaskError always_retry() {
  return [](const CurlError&) { return true; };
}

inline CheckTaskError retry_network() {
  return [](const CurlError& e) { return e.error_type == network_error; };
}

}  // namespace tidewell::test
