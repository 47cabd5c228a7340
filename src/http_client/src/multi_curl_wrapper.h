#pragma once
// The concurrent request engine: a libcurl multi handle driven by a libevent loop, with one FIFO
// queue and one concurrency limit per request class.
//
// Threads: the event-loop task owns the multi handle, the running sets and every event of the
// base. Admission passes, socket and timer callbacks and the collection of finished transfers all
// run there, so no other thread ever deletes an event that the loop may be running (libevent's
// event_del waits for a running callback), and the state only the loop touches needs no lock. A
// caller of add_request wakes the loop itself (once per pass, however many requests arrive); the
// submit task only wakes it at least every 100 ms as a backstop.
//
// Lock order: queue_mutex_, then finished_mutex_, then libcurl's share locks (CurlShare) and
// libevent's own base lock. No engine lock is held while a completion callback runs, and a
// caller waiting for room in its class's queue holds none.
#include <curl/curl.h>
#include <event2/event.h>
#include <pplx/pplxtasks.h>

#include <atomic>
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
    Request_type type{};  // set by init, before the tasks start
    int32_t limit = 0;    // set by init, before the tasks start
    std::deque<std::shared_ptr<EasyCurlWrapper>> pending;  // guarded by queue_mutex_
    // Requests in the multi handle, by easy handle (event-loop thread only). Each easy handle's
    // CURLOPT_PRIVATE points at its class's Request_handle.
    std::unordered_map<CURL*, std::shared_ptr<EasyCurlWrapper>> running;
    std::atomic<size_t> running_count{0};  // running.size(), for other threads
  };
  using Finished = std::map<Request_type, std::vector<std::shared_ptr<EasyCurlWrapper>>>;

  Multi_curl_wrapper();
  ~Multi_curl_wrapper();
  Multi_curl_wrapper(const Multi_curl_wrapper&) = delete;
  Multi_curl_wrapper& operator=(const Multi_curl_wrapper&) = delete;

  // Registers the classes with their limits and starts the event-loop and submit tasks.
  void init(std::map<Request_type, int>& limits);
  // Queues the request; blocks while its class's queue holds `limit` or more requests, until an
  // admission pass takes one out or the engine stops.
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
  // Asks the loop for an admission pass unless one is already asked for (any thread).
  void kick();
  bool stopped() const;

  // Fixed after construction (the events and handles) or set before the tasks start.
  pplx::task<void> event_loop_task_;
  pplx::task<void> submit_task_;
  pplx::cancellation_token_source stop_source_;
  event_base* base_ = nullptr;
  event* timer_event_ = nullptr;
  event* kick_event_ = nullptr;
  CURLM* multi_ = nullptr;
  std::shared_ptr<CurlShare> share_;
  bool started_ = false;

  // Event-loop thread only (the destructor runs after the loop has ended).
  event* heartbeat_ = nullptr;
  int running_handles_ = 0;
  std::set<event*> socket_events_;  // every socket event made, freed at the latest by the destructor

  // The classes: the map's shape is fixed by init; each Request_handle says what guards its parts.
  std::map<Request_type, Request_handle> request_handles_;

  std::mutex queue_mutex_;
  std::condition_variable room_cv_;  // with queue_mutex_: a pass took requests out, or the stop
  std::condition_variable submit_cv_;  // with queue_mutex_: the stop, for the submit task
  bool kick_pending_ = false;  // guarded by queue_mutex_: a pass is asked for and has not begun
  int room_waiters_ = 0;       // guarded by queue_mutex_: callers waiting for room

  std::mutex finished_mutex_;
  std::condition_variable finished_cv_;
  Finished finished_;  // guarded by finished_mutex_
};

}  // namespace tidewell
