#pragma once
// The concurrent request engine: a libcurl multi handle driven by a libevent loop, with one FIFO
// queue and one concurrency limit per request class.
//
// Threads: the event-loop task owns the multi handle and every event of the base. Admission
// passes, socket and timer callbacks and the collection of finished transfers all run there, so
// no other thread ever deletes an event that the loop may be running (libevent's event_del waits
// for a running callback). The submit task only wakes the loop: at once for a new request and at
// least every 100 ms while it waits.
#include <curl/curl.h>
#include <event2/event.h>
#include <pplx/pplxtasks.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "http_client/src/easy_curl_wrapper.h"

namespace tidewell {

class Multi_curl_wrapper : public std::enable_shared_from_this<Multi_curl_wrapper> {
 public:
  struct Request_handle {
    int32_t limit = 0;
    std::deque<std::shared_ptr<EasyCurlWrapper>> pending;
    std::unordered_map<CURL*, std::shared_ptr<EasyCurlWrapper>> running;
  };
  using Finished = std::map<Request_type, std::vector<std::shared_ptr<EasyCurlWrapper>>>;

  Multi_curl_wrapper();
  ~Multi_curl_wrapper();
  Multi_curl_wrapper(const Multi_curl_wrapper&) = delete;
  Multi_curl_wrapper& operator=(const Multi_curl_wrapper&) = delete;

  // Registers the classes with their limits and starts the event-loop and submit tasks.
  void init(std::map<Request_type, int>& limits);
  // Queues the request; blocks in 50 ms steps while its class's queue holds `limit` or more
  // requests, unless the engine is stopped.
  void add_request(Request_type type, std::shared_ptr<EasyCurlWrapper> request);
  // Blocks until requests have finished or the engine stops; returns and empties them.
  Finished get_completed_request();
  // Stops both tasks and waits for them.
  void uninit();

  // One admission pass (event-loop thread).
  void real_add_request();
  // Collects finished transfers (event-loop thread).
  void check_multi_info();

  // Number of requests of a class in the multi handle / waiting (for tests and diagnostics).
  size_t running_count(Request_type type);
  size_t pending_count(Request_type type);

  static int multi_socket_callback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static void libevent_socket_monitor_cb(evutil_socket_t fd, short what, void* arg);
  static int multi_timeout_callback(CURLM* multi, long timeout_ms, void* userp);
  static void libevent_timer_cb(evutil_socket_t fd, short what, void* arg);
  static void libevent_kick_cb(evutil_socket_t fd, short what, void* arg);

 private:
  void run_event_loop(pplx::cancellation_token stop, std::weak_ptr<Multi_curl_wrapper> weak);
  void run_submit(pplx::cancellation_token stop, std::weak_ptr<Multi_curl_wrapper> weak);
  void socket_action(curl_socket_t s, int mask);
  bool stopped() const;

  pplx::task<void> event_loop_task_;
  pplx::task<void> submit_task_;
  pplx::cancellation_token_source stop_source_;
  event_base* base_ = nullptr;
  event* heartbeat_ = nullptr;
  event* timer_event_ = nullptr;
  event* kick_event_ = nullptr;
  CURLM* multi_ = nullptr;
  std::shared_ptr<CurlShare> share_;
  int running_handles_ = 0;
  std::set<event*> socket_events_;  // every socket event made, freed at the latest by the destructor

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::map<Request_type, Request_handle> request_handles_;
  std::recursive_mutex multi_mutex_;
  std::mutex finished_mutex_;
  std::condition_variable finished_cv_;
  Finished finished_;
  bool pending_kick_ = false;  // guarded by queue_mutex_: a new request since the last pass
  bool started_ = false;
};

}  // namespace tidewell
