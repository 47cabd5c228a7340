#pragma once
// Owner of one request engine: starts it, dispatches finished requests to their completion
// callbacks or back into their queue for a retry, and stops it.
#include <pplx/pplxtasks.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "api/curl_global.h"
#include "http_client/src/easy_curl_wrapper.h"
#include "http_client/src/multi_curl_wrapper.h"

namespace tidewell {

class Net_manager : public std::enable_shared_from_this<Net_manager> {
 public:
  Net_manager();
  ~Net_manager();
  Net_manager(const Net_manager&) = delete;
  Net_manager& operator=(const Net_manager&) = delete;

  void init(std::map<Request_type, int>& limits);
  // Queues a request (its completion callback and retry checks already set); may block while
  // the class's queue is full.
  void add_request(Request_type type, std::shared_ptr<EasyCurlWrapper> request);
  // Replaces the process-wide generic headers.
  void add_headers(const Headers& headers);
  // Stops the engine and waits for its tasks. Called once, after init. On the dispatch task's
  // own thread (a completion it let go of held the engine's last owner) it does not wait for
  // that task, which ends by itself once it sees the stop.
  void uninit();

  std::shared_ptr<Multi_curl_wrapper> multi() const { return multi_; }

 private:
  void run_dispatch(pplx::cancellation_token stop);
  // A completion task: the request's callback, or its retry. It uses the engine only through the
  // owner locked from `weak`.
  static void complete_request(std::weak_ptr<Net_manager> weak, std::shared_ptr<EasyCurlWrapper> request,
                               Request_type type);

  // Set by init and read by the dispatch task, which init starts after them and uninit awaits
  // before they change again; init and uninit run on the owner's thread.
  std::optional<CurlGlobal> curl_global_;
  std::shared_ptr<Multi_curl_wrapper> multi_;
  pplx::task<void> dispatch_task_;
  std::atomic<std::thread::id> dispatch_thread_{};  // set by the dispatch task when it begins
  pplx::cancellation_token_source stop_source_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tidewell
