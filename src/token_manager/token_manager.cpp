#include "token_manager/token_manager.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "api/json_helper.h"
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
constexpr int kPollSlices = 20;           // the 1-second poll, in slices, so a cancel is seen early
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr int kMaxBackoffPolls = 64;      // cap of the wait between repeated failed refreshes
constexpr uint64_t kLastSecondOf9999 = 253402300799ULL;
constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;
constexpr uint64_t kTicksPerSecond = 10000000ULL;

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

bool is_secret_key(const std::string& key) {
  std::string lowered = key;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "raw_response": an unreadable answer of the refresh endpoint may still carry the tokens.
  for (const char* word : {"token", "auth", "password", "cookie", "verification", "raw_response"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// A copy of `value` in which every string under a secret key (at any depth) is masked.
json masked(const json& value, bool secret) {
  if (value.is_string()) return secret ? json(mask_token(value.get<std::string>())) : value;
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = masked(it.value(), secret || is_secret_key(it.key()));
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(masked(item, secret));
    return out;
  }
  return value;
}

// An error's text for the log, with secret values masked when the text is JSON.
std::string masked_error_text(const std::exception& error) {
  const json parsed = json::parse(error.what(), nullptr, false);
  if (parsed.is_discarded()) return error.what();
  return masked(parsed, false).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---- free functions

std::string mask_token(const std::string& value) {
  if (value.empty()) return "empty";
  return fmt::format("{}**{}", value.front(), value.back());
}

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

TokenManager::TokenInfo from_json(const json& value) {
  TokenManager::TokenInfo info;
  info.auth_token = get_json_value<std::string>(value, "auth_token", "");
  info.refresh_token = get_json_value<std::string>(value, "refresh_token", "");
  if (value.is_object() && value.contains("expires_in")) {
    const uint64_t now = now_epoch();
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
    if (now_epoch() + kRefreshMargin < info.expires_at) update_token_info(info, token_updated);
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
  refresh_task_ = pplx::create_task(
      [weak, token, copy] {
        try {
          refresh_loop(weak, token, copy);
        } catch (const std::exception& e) {
          LOG_ERROR("refresh_token_task get exception: {}", e.what());
        } catch (...) {
          LOG_ERROR("refresh_token_task get unknown exception");
        }
      },
      token);
}

void TokenManager::refresh_loop(std::weak_ptr<TokenManager> weak, pplx::cancellation_token token,
                                std::shared_ptr<TokenInfo> copy) {
  int failures = 0;     // failed refreshes in a row that leave the task running
  int polls_to_skip = 0;  // polls still to wait before the next attempt after such a failure
  while (true) {
    for (int slice = 0; slice < kPollSlices && !token.is_canceled(); ++slice) std::this_thread::sleep_for(kPollSlice);
    if (token.is_canceled()) return;
    std::shared_ptr<TokenManager> self = weak.lock();
    if (!self) return;
    // Dropping the last reference at the end of the cycle runs the destructor on this thread; it
    // recognises that through t_refreshing_manager and does not wait for this task. The scope
    // also ends the cycle this way when an exception leaves it.
    struct CycleScope {
      explicit CycleScope(std::shared_ptr<TokenManager>& owner) : self(owner) { t_refreshing_manager = self.get(); }
      ~CycleScope() {
        self.reset();
        t_refreshing_manager = nullptr;
      }
      std::shared_ptr<TokenManager>& self;
    } scope(self);
    bool finished = false;
    if (now_epoch() + kRefreshMargin >= copy->expires_at && polls_to_skip-- <= 0) {
      LOG_INFO("in start_refresh_token_task need refresh token");
      try {
        LOG_INFO("before in start_refresh_token_task,I see: {}", to_log_string(*copy));
        const json answer = self->api_adaptor_->refresh_auth_token(copy->refresh_token, token);
        LOG_INFO("----------------start_refresh_token_task------------{}",
                 masked(answer, false).dump(-1, ' ', false, json::error_handler_t::replace));
        TokenInfo fresh = from_json(answer);
        if (fresh.auth_token.empty()) throw std::runtime_error("refresh answer holds no auth_token");
        *copy = std::move(fresh);
        failures = 0;
        polls_to_skip = 0;
        LOG_INFO("after in start_refresh_token_task,I see: {}", to_log_string(*copy));
        self->update_token_info(*copy, token_updated);
      } catch (const NetworkError& e) {
        LOG_INFO("start_refresh_token_task:: {},token is:{}", masked_error_text(e), to_log_string(*copy));
        self->update_token_info(*copy, refresh_failed);
        finished = true;
      } catch (const ServerError& e) {
        LOG_INFO("start_refresh_token_task:: {},token is:{}", masked_error_text(e), to_log_string(*copy));
        if (check_invalid_refresh_token_err(e.get_response())) {
          self->update_token_info(TokenInfo{}, token_updated);
        } else {
          self->update_token_info(*copy, refresh_failed);
        }
        finished = true;
      } catch (const std::exception& e) {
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
