#include "http_client/src/net_manager.h"

#include <chrono>
#include <thread>

#include "api/logging.h"
#include "api/runtime.h"

namespace tidewell {

namespace {
constexpr auto kRetryPause = std::chrono::milliseconds(200);
}

Net_manager::Net_manager() = default;

Net_manager::~Net_manager() {
  if (started_ && !stopped_) uninit();
  // The engine goes before libcurl's global state (curl_global_ is the first member).
  multi_.reset();
}

void Net_manager::init(std::map<Request_type, int>& limits) {
  runtime::ensure_thread_pool();
  if (started_) return;
  curl_global_.emplace();
  multi_ = std::make_shared<Multi_curl_wrapper>();
  multi_->init(limits);
  started_ = true;
  const auto stop = stop_source_.get_token();
  Net_manager* self = this;
  dispatch_task_ = pplx::create_task([self, stop] { self->run_dispatch(stop); });
}

void Net_manager::add_request(Request_type type, std::shared_ptr<EasyCurlWrapper> request) {
  if (!multi_) {
    LOG_ERROR("add_request before init");
    return;
  }
  multi_->add_request(type, std::move(request));
}

void Net_manager::add_headers(const Headers& headers) { EasyCurlWrapper::add_headers(headers); }

void Net_manager::uninit() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_source_.cancel();
  multi_->uninit();
  try {
    if (std::this_thread::get_id() != dispatch_thread_.load() && !dispatch_task_.is_done()) dispatch_task_.wait();
  } catch (const std::exception& e) {
    LOG_ERROR("dispatch task ended with: {}", e.what());
  }
  LOG_INFO("uninit end");
}

void Net_manager::run_dispatch(pplx::cancellation_token stop) {
  LOG_INFO("enter completed services parse task thread");
  dispatch_thread_ = std::this_thread::get_id();
  std::weak_ptr<Net_manager> weak = weak_from_this();
  // Once the stop is seen nothing of this object is used: the last request let go of here may
  // have destroyed it.
  while (!stop.is_canceled()) {
    try {
      auto batch = multi_->get_completed_request();
      for (auto& [type, requests] : batch) {
        for (auto& request : requests) {
          if (!request) {
            LOG_ERROR("service is empty");
            continue;
          }
          // One pool task per request; what escapes it is logged inside the task itself rather
          // than by a continuation, which would be one more hand-off to the pool per request.
          // The request moves into the task: its last reference, and with it the callback's
          // captures (a task, the engine's owner), is let go of there, not on this thread.
          const Request_type request_type = type;
          pplx::create_task([weak, request = std::move(request), request_type] {
            try {
              complete_request(weak, request, request_type);
            } catch (const std::exception& e) {
              LOG_INFO("run task faied, what:{}", e.what());
            } catch (...) {
              LOG_INFO("run task faied, what:{}", "unknown exception");
            }
          });
        }
      }
    } catch (const std::exception& e) {
      LOG_ERROR("dispatch failed: {}", e.what());
    } catch (...) {
      LOG_ERROR("dispatch failed");
    }
  }
}

void Net_manager::complete_request(std::weak_ptr<Net_manager> weak, std::shared_ptr<EasyCurlWrapper> request,
                                   Request_type type) {
  {
    auto owner = weak.lock();
    if (!owner) return;
    if (request->follow_redirect()) {
      owner->add_request(type, std::move(request));
      return;
    }
    if (request->isCompletedSucceed() || !request->DoTaskErrorCheck()) {
      if (auto callback = request->GetCompletedCb()) callback(request);
      return;
    }
  }
  request->reset();
  LOG_ERROR("run http request failed and retry");
  // The owner is not held across the pause: an engine torn down meanwhile takes no retry.
  std::this_thread::sleep_for(kRetryPause);
  if (auto owner = weak.lock()) owner->add_request(type, std::move(request));
}

}  // namespace tidewell
