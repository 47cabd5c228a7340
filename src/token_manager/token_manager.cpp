#include "token_manager/token_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "api/json_helper.h"
#include "api/log_mask.h"
#include "api/logging.h"
#include "api/runtime.h"
#include "error/error.h"
#include "network/network/api_adaptor.h"

// After fmt: cpprest defines a macro named U that breaks fmt's templates.
#include <cpprest/asyncrt_utils.h>
#undef U

namespace tidewell {
namespace {

constexpr uint64_t kRefreshMargin = 500;  // seconds of validity left at which a refresh is due
constexpr auto kPollSlice = std::chrono::milliseconds(50);  // a poll is slept in slices: a cancel is seen early
constexpr int kMaxBackoffPolls = 64;      // cap of the wait between repeated failed refreshes
constexpr uint64_t kLastSecondOf9999 = 253402300799ULL;
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;
// An unreadable answer of the refresh endpoint is kept under this key and may still carry tokens.
constexpr const char* kRawResponseKey = "raw_response";

// The manager whose refresh cycle runs on this thread (null outside a cycle).
thread_local const TokenManager* t_refreshing_manager = nullptr;

// Current UTC time in whole epoch seconds; a clock before 1970 gives the largest value.
uint64_t now_epoch() { return utility::datetime::utc_timestamp(); }

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A non-negative number of seconds at `key`; a negative number counts as 0.
uint64_t read_seconds(const json& value, const char* key) {
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_number() && !it->is_number_unsigned()) {
      if (it->is_number_integer() ? it->get<int64_t>() < 0 : it->get<double>() < 0) return 0;
    }
  }
  return get_json_value<unsigned long long>(value, key, 0ULL);
}

// An error's text for the log, with secret values masked when the text is JSON.
std::string masked_error_text(const std::exception& error) {
  const json parsed = json::parse(error.what(), nullptr, false);
  if (parsed.is_discarded()) return error.what();
  return json_for_log(parsed, {kRawResponseKey});
}

}  // namespace

// ---- free functions

std::string mask_token(const std::string& value) { return mask_secret(value); }

std::string time_epoch_to_string(uint64_t epoch_seconds) {
  if (epoch_seconds > kLastSecondOf9999) return fmt::format("{} (out of range)", epoch_seconds);
  try {
    const utility::datetime moment =
        utility::datetime() + (epoch_seconds + kSecondsFrom1601To1970) * kTicksPerSecond;
    return fmt::format("{} {}", epoch_seconds, moment.to_string(utility::datetime::ISO_8601));
  } catch (const std::exception&) {
    return fmt::format("{} (invalid time)", epoch_seconds);
  }
}

std::string to_log_string(const TokenManager::TokenInfo& info) {
  return fmt::format("[A:{} R:{} E:{}]", mask_token(info.auth_token), mask_token(info.refresh_token),
                     info.expires_at == 0 ? std::string("empty") : time_epoch_to_string(info.expires_at));
}

TokenManager::TokenInfo from_json(const json& value) { return from_json(value, now_epoch()); }

TokenManager::TokenInfo from_json(const json& value, uint64_t now) {
  TokenManager::TokenInfo info;
  info.auth_token = get_json_value<std::string>(value, "auth_token", "");
  info.refresh_token = get_json_value<std::string>(value, "refresh_token", "");
  if (value.is_object() && value.contains("expires_in")) {
    const uint64_t expires_in = read_seconds(value, "expires_in");
    info.expires_at = now == utility::datetime::utc_timestamp_invalid ? now + expires_in
                                                                      : add_saturating(now, expires_in);
  } else {
    info.expires_at = read_seconds(value, "expires_at");
  }
  return info;
}

bool check_invalid_refresh_token_err(const json& value) {
  return get_json_value<std::string>(value, "error", "") == "invalid_refresh_token";
}

// ---- TokenManager

TokenManager::TokenManager(std::string host, std::string proxy)
    : api_adaptor_((runtime::ensure_thread_pool(), std::make_shared<ApiAdaptor>(std::move(host), std::move(proxy)))),
      check_and_set_task_(pplx::task_from_result()),
      refresh_task_(pplx::task_from_result()) {}

TokenManager::~TokenManager() {
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    notify_callback_ = nullptr;
  }
  if (t_refreshing_manager == this) {
    // The refresh task dropped the last reference and runs this destructor itself: waiting for
    // it would wait forever. It ends at its next check, since it cannot lock the manager again.
    refresh_source_.cancel();
  } else {
    cancel_and_wait(refresh_source_, refresh_task_);
  }
  cancel_and_wait(check_and_set_source_, check_and_set_task_);
}

void TokenManager::cancel_and_wait(pplx::cancellation_token_source& source, pplx::task<void>& task) {
  source.cancel();
  try {
    task.wait();
  } catch (const std::exception& e) {
    LOG_ERROR(std::string(e.what()));
  } catch (...) {
    LOG_ERROR("refresh task ended with an unknown exception");
  }
  source = pplx::cancellation_token_source();
}

void TokenManager::set_timing(Timing timing) {
  std::lock_guard<std::mutex> lock(timing_mutex_);
  timing_ = std::move(timing);
}

TokenManager::Timing TokenManager::timing() const {
  std::lock_guard<std::mutex> lock(timing_mutex_);
  return timing_;
}

uint64_t TokenManager::now() const {
  const Timing current = timing();
  return current.now ? current.now() : now_epoch();
}

void TokenManager::cancel_refresh_token_task() { cancel_and_wait(refresh_source_, refresh_task_); }

void TokenManager::cancel_check_and_set_task() { cancel_and_wait(check_and_set_source_, check_and_set_task_); }

void TokenManager::check_and_set(const TokenInfo& info) {
  LOG_INFO("start check_and_set {}", to_log_string(info));
  cancel_refresh_token_task();
  if (!info.auth_token.empty()) {
    {
      std::unique_lock<std::shared_mutex> lock(token_lock_);
      token_info_ = info;
    }
    if (now() + kRefreshMargin < info.expires_at) update_token_info(info, token_updated);
    start_refresh_token_task();
  } else {
    LOG_INFO("in check_and_set token info is empty");
    update_token_info(TokenInfo{}, token_updated);
  }
}

void TokenManager::register_notify_callback(NotifyCallback&& callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  notify_callback_ = std::move(callback);
}

void TokenManager::set_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  api_adaptor_->set_headers(headers);
}

std::string TokenManager::get_auth_token() {
  std::shared_lock<std::shared_mutex> lock(token_lock_);
  return token_info_.auth_token;
}

TokenManager::TokenInfo TokenManager::get_token_info() {
  std::shared_lock<std::shared_mutex> lock(token_lock_);
  return token_info_;
}

TokenManager::UserInfo TokenManager::get_user_info() {
  std::shared_lock<std::shared_mutex> lock(user_info_lock_);
  return user_info_;
}

void TokenManager::update_token_info(const TokenInfo& info, NotifyType type) {
  {
    std::unique_lock<std::shared_mutex> lock(token_lock_);
    LOG_INFO("update token info: notify_type {} token {}", static_cast<int>(type), to_log_string(info));
    token_info_ = info;
  }
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (notify_callback_) notify_callback_(type);
}

void TokenManager::start_refresh_token_task() {
  runtime::ensure_thread_pool();
  auto copy = std::make_shared<TokenInfo>(get_token_info());
  const uint64_t refresh_at = copy->expires_at > kRefreshMargin ? copy->expires_at - kRefreshMargin : 0;
  LOG_INFO("start new refresh_token_task, should refresh at {}", time_epoch_to_string(refresh_at));
  std::weak_ptr<TokenManager> weak = weak_from_this();
  const pplx::cancellation_token token = refresh_source_.get_token();
  Timing loop_timing = timing();
  if (!loop_timing.now) loop_timing.now = now_epoch;
  loop_timing.poll_period = std::max(loop_timing.poll_period, std::chrono::milliseconds(1));
  refresh_task_ = pplx::create_task(
      [weak, token, copy, loop_timing] {
        try {
          refresh_loop(weak, token, copy, loop_timing);
        } catch (const std::exception& e) {
          LOG_ERROR("refresh_token_task get exception: {}", e.what());
        } catch (...) {
          LOG_ERROR("refresh_token_task get unknown exception");
        }
      },
      token);
}

void TokenManager::refresh_loop(std::weak_ptr<TokenManager> weak, pplx::cancellation_token token,
                                std::shared_ptr<TokenInfo> copy, Timing timing) {
  int failures = 0;     // failed refreshes in a row that leave the task running
  int polls_to_skip = 0;  // polls still to wait before the next attempt after such a failure
  while (true) {
    const auto slice = std::min(timing.poll_period, std::chrono::milliseconds(kPollSlice));
    for (auto waited = std::chrono::milliseconds(0); waited < timing.poll_period && !token.is_canceled();
         waited += slice) {
      std::this_thread::sleep_for(slice);
    }
    if (token.is_canceled()) return;
    // The manager is held only while the listener is told: during the request, releasing the
    // last reference runs the destructor, which cancels the request and waits for it.
    std::shared_ptr<ApiAdaptor> adaptor;
    {
      std::shared_ptr<TokenManager> self = weak.lock();
      if (!self) return;
      adaptor = self->api_adaptor_;
    }
    const auto tell = [&weak, &token](const TokenInfo& info, NotifyType type) {
      if (token.is_canceled()) return false;
      std::shared_ptr<TokenManager> self = weak.lock();
      if (!self) return false;
      // Dropping the last reference here runs the destructor on this thread; it recognises that
      // through t_refreshing_manager and does not wait for this task.
      struct CycleScope {
        explicit CycleScope(std::shared_ptr<TokenManager>& owner) : self(owner) {
          t_refreshing_manager = self.get();
        }
        ~CycleScope() {
          self.reset();
          t_refreshing_manager = nullptr;
        }
        std::shared_ptr<TokenManager>& self;
      } scope(self);
      self->update_token_info(info, type);
      return true;
    };
    bool finished = false;
    const uint64_t now = timing.now();
    if (now + kRefreshMargin >= copy->expires_at && polls_to_skip-- <= 0) {
      LOG_INFO("in start_refresh_token_task need refresh token");
      try {
        LOG_INFO("before in start_refresh_token_task,I see: {}", to_log_string(*copy));
        const json answer = adaptor->refresh_auth_token(copy->refresh_token, token);
        LOG_INFO("----------------start_refresh_token_task------------{}",
                 json_for_log(answer, {kRawResponseKey}));
        TokenInfo fresh = from_json(answer, now);
        if (fresh.auth_token.empty()) throw std::runtime_error("refresh answer holds no auth_token");
        *copy = std::move(fresh);
        failures = 0;
        polls_to_skip = 0;
        LOG_INFO("after in start_refresh_token_task,I see: {}", to_log_string(*copy));
        if (!tell(*copy, token_updated)) return;
      } catch (const NetworkError& e) {
        LOG_INFO("start_refresh_token_task:: {},token is:{}", masked_error_text(e), to_log_string(*copy));
        tell(*copy, refresh_failed);
        finished = true;
      } catch (const ServerError& e) {
        LOG_INFO("start_refresh_token_task:: {},token is:{}", masked_error_text(e), to_log_string(*copy));
        if (check_invalid_refresh_token_err(e.get_response())) {
          tell(TokenInfo{}, token_updated);
        } else {
          tell(*copy, refresh_failed);
        }
        finished = true;
      } catch (const std::exception& e) {
        if (token.is_canceled()) return;  // the request was aborted: the manager is going
        LOG_ERROR("refresh_token_task get exception: {}", e.what());
        // Back off: wait 1, 2, 4, ... polls (capped) between attempts while the failure lasts.
        ++failures;
        polls_to_skip = std::min(1 << std::min(failures - 1, 6), kMaxBackoffPolls) - 1;
        if (polls_to_skip > 0) LOG_INFO("refresh retried in {} s", polls_to_skip + 1);
      }
    }
    if (finished) return;
  }
}

}  // namespace tidewell
