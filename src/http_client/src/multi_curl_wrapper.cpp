#include "http_client/src/multi_curl_wrapper.h"

#include <event2/thread.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api/logging.h"
#include "api/runtime.h"
#include "http_client/src/curl_share.h"

namespace tidewell {

namespace {

constexpr auto kSubmitWait = std::chrono::milliseconds(100);
constexpr auto kLoopRestartPause = std::chrono::milliseconds(200);

void enable_libevent_threads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

}  // namespace

// The heartbeat's callback: it only keeps the loop waking.
void libevent_heart_beat(evutil_socket_t, short, void*) {}

Multi_curl_wrapper::Multi_curl_wrapper() {
  enable_libevent_threads();
  base_ = event_base_new();
  multi_ = curl_multi_init();
  share_ = std::make_shared<CurlShare>();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, multi_socket_callback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, multi_timeout_callback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (base_ != nullptr) {
    timer_event_ = evtimer_new(base_, libevent_timer_cb, this);
    kick_event_ = event_new(base_, -1, 0, libevent_kick_cb, this);
  }
}

Multi_curl_wrapper::~Multi_curl_wrapper() {
  // Both tasks have ended (uninit), so nothing runs the base any more.
  for (auto& [type, handle] : request_handles_) {
    for (auto& [easy, request] : handle.running) curl_multi_remove_handle(multi_, easy);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (event* ev : socket_events_) {
    event_del(ev);
    event_free(ev);
  }
  socket_events_.clear();
  for (event* ev : {timer_event_, kick_event_, heartbeat_}) {
    if (ev != nullptr) {
      event_del(ev);
      event_free(ev);
    }
  }
  if (base_ != nullptr) event_base_free(base_);
  // Requests still queued, running or finished are released with the maps; the share handle
  // goes when the last easy handle that joined it is gone.
}

bool Multi_curl_wrapper::stopped() const { return stop_source_.get_token().is_canceled(); }

void Multi_curl_wrapper::init(std::map<Request_type, int>& limits) {
  runtime::ensure_thread_pool();
  if (started_) return;  // the classes are fixed once the tasks run
  long connections = 0;
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    std::lock_guard<std::mutex> finished_lock(finished_mutex_);
    for (const auto& [type, limit] : limits) {
      auto& handle = request_handles_[type];
      handle.type = type;
      handle.limit = limit;
      finished_[type].clear();
    }
    for (const auto& [type, handle] : request_handles_) connections += std::max(handle.limit, 0);
  }
  if (base_ == nullptr || multi_ == nullptr) return;
  // The pool keeps an idle connection for every request the classes may run at once, so a
  // connection is not closed between one request's end and the next one's admission.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max(connections, 1L));
  started_ = true;
  const auto stop = stop_source_.get_token();
  std::weak_ptr<Multi_curl_wrapper> weak = weak_from_this();
  Multi_curl_wrapper* self = this;
  event_loop_task_ = pplx::create_task([stop, weak, self] { self->run_event_loop(stop, weak); });
  submit_task_ = pplx::create_task([stop, weak, self] { self->run_submit(stop, weak); });
}

void Multi_curl_wrapper::kick() {
  if (kick_event_ != nullptr) event_active(kick_event_, EV_READ, 0);
}

void Multi_curl_wrapper::add_request(Request_type type, std::shared_ptr<EasyCurlWrapper> request) {
  auto it = request_handles_.find(type);
  if (it == request_handles_.end()) {
    // No such class: the request ends at once as a failure rather than waiting forever.
    LOG_ERROR("request type {} is not registered", static_cast<int>(type));
    if (request) request->setCurlTransferCode(CURLE_FAILED_INIT);
    {
      std::lock_guard<std::mutex> finished_lock(finished_mutex_);
      finished_[type].push_back(std::move(request));
    }
    finished_cv_.notify_all();
    return;
  }
  Request_handle& handle = it->second;
  const size_t limit = static_cast<size_t>(handle.limit);
  std::unique_lock<std::mutex> lock(queue_mutex_);
  handle.pending.push_back(std::move(request));
  // One wake-up of the loop serves every request queued before its pass begins.
  const bool wake = !kick_pending_;
  kick_pending_ = true;
  const bool full = !stopped() && handle.pending.size() >= limit;
  lock.unlock();
  if (wake) kick();
  if (!full) return;
  lock.lock();
  ++room_waiters_;
  room_cv_.wait(lock, [&] { return stopped() || handle.pending.size() < limit; });
  --room_waiters_;
}

Multi_curl_wrapper::Finished Multi_curl_wrapper::get_completed_request() {
  std::unique_lock<std::mutex> lock(finished_mutex_);
  finished_cv_.wait(lock, [this] {
    if (stopped()) return true;
    for (const auto& [type, requests] : finished_) {
      if (!requests.empty()) return true;
    }
    return false;
  });
  Finished out;
  for (auto& [type, requests] : finished_) {
    if (!requests.empty()) out[type] = std::move(requests);
    requests.clear();
  }
  return out;
}

void Multi_curl_wrapper::uninit() {
  stop_source_.cancel();
  if (base_ != nullptr) event_base_loopexit(base_, nullptr);
  { std::lock_guard<std::mutex> lock(queue_mutex_); }
  room_cv_.notify_all();
  submit_cv_.notify_all();
  { std::lock_guard<std::mutex> lock(finished_mutex_); }
  finished_cv_.notify_all();
  if (started_) {
    try {
      if (!event_loop_task_.is_done()) event_loop_task_.wait();
      if (!submit_task_.is_done()) submit_task_.wait();
    } catch (const std::exception& e) {
      LOG_ERROR("engine task ended with: {}", e.what());
    }
  }
  LOG_INFO("uninit end");
}

size_t Multi_curl_wrapper::running_count(Request_type type) {
  auto it = request_handles_.find(type);
  return it == request_handles_.end() ? 0 : it->second.running_count.load();
}

size_t Multi_curl_wrapper::pending_count(Request_type type) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  auto it = request_handles_.find(type);
  return it == request_handles_.end() ? 0 : it->second.pending.size();
}

// ---------------------------------------------------------------- tasks

void Multi_curl_wrapper::run_event_loop(pplx::cancellation_token stop, std::weak_ptr<Multi_curl_wrapper> weak) {
  try {
    while (!stop.is_canceled()) {
      auto self = weak.lock();
      if (!self) break;
      if (heartbeat_ == nullptr) {
        heartbeat_ = event_new(base_, -1, EV_PERSIST, libevent_heart_beat, nullptr);
        if (heartbeat_ == nullptr) {
          LOG_ERROR("Failed to create heartbeat event");
          break;
        }
      }
      const timeval period{1, 0};
      event_add(heartbeat_, &period);
      // Serve whatever was queued while the loop was not running.
      kick();
      const int ret = event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY);
      LOG_ERROR("event_base_loop return, ret:{}", ret);
      event_del(heartbeat_);
      event_free(heartbeat_);
      heartbeat_ = nullptr;
      self.reset();
      const auto until = std::chrono::steady_clock::now() + kLoopRestartPause;
      while (!stop.is_canceled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (const std::exception& e) {
    LOG_ERROR("event loop task failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("event loop task failed");
  }
}

void Multi_curl_wrapper::run_submit(pplx::cancellation_token stop, std::weak_ptr<Multi_curl_wrapper> weak) {
  // New requests wake the loop themselves; this task is the backstop that makes an admission
  // pass (and with it the service of libcurl's time-outs) happen at least every 100 ms.
  try {
    while (!stop.is_canceled()) {
      auto self = weak.lock();
      if (!self) break;
      {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        submit_cv_.wait_for(lock, kSubmitWait, [&] { return stop.is_canceled(); });
        if (stop.is_canceled()) break;
        kick_pending_ = true;
      }
      // The admission pass runs on the event-loop thread, which owns the multi handle and the
      // events; this thread never touches either.
      kick();
    }
  } catch (const std::exception& e) {
    LOG_ERROR("submit task failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("submit task failed");
  }
}

// ---------------------------------------------------------------- event-loop thread

void Multi_curl_wrapper::libevent_kick_cb(evutil_socket_t, short, void* arg) {
  static_cast<Multi_curl_wrapper*>(arg)->real_add_request();
}

void Multi_curl_wrapper::real_add_request() {
  // Take the requests that may enter now (in class order, each class up to its limit). The
  // queue lock is not held while libcurl runs transfers, since libcurl calls back into transfer
  // code; curl_multi_add_handle itself only calls the timer callback.
  std::vector<std::pair<Request_type, std::shared_ptr<EasyCurlWrapper>>> refused;
  bool admitted = false;
  bool room_made = false;
  {
    std::lock_guard<std::mutex> queue_lock(queue_mutex_);
    kick_pending_ = false;
    for (auto& [type, handle] : request_handles_) {
      size_t room = handle.running.size() < static_cast<size_t>(handle.limit)
                        ? static_cast<size_t>(handle.limit) - handle.running.size()
                        : 0;
      const size_t queued = handle.pending.size();
      auto it = handle.pending.begin();
      while (it != handle.pending.end() && room > 0) {
        auto request = *it;
        if (!request || request->getHandle() == nullptr || request->isRefused()) {
          // Never sent: an empty slot is dropped, a request without a handle or with a refused
          // header ends at once.
          if (request) refused.emplace_back(type, std::move(request));
          it = handle.pending.erase(it);
          continue;
        }
        request->attach_share(share_);
        CURL* easy = request->getHandle();
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&handle));
        const CURLMcode code = curl_multi_add_handle(multi_, easy);
        if (code != CURLM_OK) {
          LOG_ERROR("curl_multi_add_handle failed, code:{}", static_cast<int>(code));
          ++it;  // stays queued; tried again at the next pass
          continue;
        }
        handle.running[easy] = std::move(request);
        handle.running_count.store(handle.running.size());
        admitted = true;
        it = handle.pending.erase(it);
        --room;
      }
      if (handle.pending.size() < queued) room_made = true;
    }
    room_made = room_made && room_waiters_ > 0;
  }
  if (room_made) room_cv_.notify_all();
  if (!refused.empty()) {
    {
      std::lock_guard<std::mutex> lock(finished_mutex_);
      for (auto& [type, request] : refused) {
        request->setCurlTransferCode(CURLE_BAD_FUNCTION_ARGUMENT);
        finished_[type].push_back(std::move(request));
      }
    }
    finished_cv_.notify_all();
  }
  if (admitted || running_handles_ != 0) {
    if (curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_handles_) == CURLM_OK) {
      check_multi_info();
    }
  }
}

void Multi_curl_wrapper::check_multi_info() {
  bool moved = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    void* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto* handle = static_cast<Request_handle*>(owner);
    if (handle == nullptr) continue;
    auto found = handle->running.find(easy);
    if (found == handle->running.end()) continue;
    auto request = std::move(found->second);
    handle->running.erase(found);
    handle->running_count.store(handle->running.size());
    request->setCurlTransferCode(result);
    // The handle leaves the multi handle before anyone else can see the request: once it is
    // published, a completion task may drop the last reference and clean the handle up.
    const CURLMcode code = curl_multi_remove_handle(multi_, easy);
    if (code != CURLM_OK) LOG_ERROR("ERROR:curl_multi_remove_handle errorCode:{}", static_cast<int>(code));
    {
      std::lock_guard<std::mutex> finished_lock(finished_mutex_);
      finished_[handle->type].push_back(std::move(request));
    }
    moved = true;
  }
  if (moved) {
    finished_cv_.notify_all();
    // Room was freed: let the next queued requests in without waiting for the submit task.
    kick();
  }
}
void Multi_curl_wrapper::socket_action(curl_socket_t s, int mask) {
  if (curl_multi_socket_action(multi_, s, mask, &running_handles_) != CURLM_OK) {
    LOG_ERROR("ERROR:curl_multi_socket_action failed");
    return;
  }
  check_multi_info();
}

int Multi_curl_wrapper::multi_socket_callback(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<Multi_curl_wrapper*>(userp);
  if (self == nullptr) return 0;
  auto* ev = static_cast<event*>(socketp);
  if (what == CURL_POLL_REMOVE) {
    if (ev != nullptr) {
      event_del(ev);
      event_free(ev);
      self->socket_events_.erase(ev);
      curl_multi_assign(self->multi_, s, nullptr);
    } else {
      LOG_ERROR("socketp is empty");
    }
    return 0;
  }
  if (ev == nullptr) {
    ev = event_new(self->base_, s, 0, libevent_socket_monitor_cb, self);
    if (ev == nullptr) {
      LOG_ERROR("curl_event is empty");
      return -1;
    }
    self->socket_events_.insert(ev);
  }
  const CURLMcode assigned = curl_multi_assign(self->multi_, s, ev);
  if (assigned != CURLM_OK) {
    LOG_ERROR("curl_multi_assign failed, code:{}", static_cast<int>(assigned));
    return -1;
  }
  short flags = EV_PERSIST;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) flags |= EV_READ;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) flags |= EV_WRITE;
  event_del(ev);
  if (event_assign(ev, self->base_, s, flags, libevent_socket_monitor_cb, self) != 0) {
    LOG_ERROR("event_assign failed");
    return -1;
  }
  if (event_add(ev, nullptr) != 0) LOG_ERROR("event_add failed");
  return 0;
}

void Multi_curl_wrapper::libevent_socket_monitor_cb(evutil_socket_t fd, short what, void* arg) {
  auto* self = static_cast<Multi_curl_wrapper*>(arg);
  int mask = 0;
  if (what & EV_READ) mask |= CURL_CSELECT_IN;
  if (what & EV_WRITE) mask |= CURL_CSELECT_OUT;
  self->socket_action(fd, mask);
}

int Multi_curl_wrapper::multi_timeout_callback(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Multi_curl_wrapper*>(userp);
  if (self == nullptr || self->timer_event_ == nullptr) return 0;
  if (timeout_ms < 0) {
    evtimer_del(self->timer_event_);
  } else {
    const timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    evtimer_add(self->timer_event_, &tv);
  }
  return 0;
}

void Multi_curl_wrapper::libevent_timer_cb(evutil_socket_t, short, void* arg) {
  static_cast<Multi_curl_wrapper*>(arg)->socket_action(CURL_SOCKET_TIMEOUT, 0);
}

}  // namespace tidewell
