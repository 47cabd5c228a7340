#pragma once
// Keeps the user's token triple (auth token, refresh token, expiry), refreshes the auth token in
// the background shortly before it expires and tells one listener when the triple changed or a
// background refresh failed.
#include <nlohmann/json.hpp>
#include <pplx/pplxtasks.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace tidewell {

class ApiAdaptor;

class TokenManager : public std::enable_shared_from_this<TokenManager> {
 public:
  struct TokenInfo {
    std::string auth_token;     // empty: no token
    std::string refresh_token;
    uint64_t expires_at = 0;    // epoch seconds (UTC); 0 when no expiry was given
  };

  enum NotifyType : int {
    token_updated = 0,   // the stored triple was stored, replaced or cleared
    refresh_failed = 1,  // a background refresh failed; the refresh task has ended
  };

  struct UserInfo {
    int64_t user_id = 0;
    int64_t enterprise_id = 0;
  };

  using NotifyCallback = std::function<void(NotifyType)>;

  // The clock and the poll of the refresh task: by default the wall clock (epoch seconds) and one
  // check a second. Tests set others; a change applies from the next check_and_set on.
  struct Timing {
    std::function<uint64_t()> now;                // epoch seconds; empty: the wall clock
    std::chrono::milliseconds poll_period{1000};  // wait between two checks of the refresh task
  };

  TokenManager(std::string host, std::string proxy);
  ~TokenManager();
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  // Stops the running refresh task, stores the triple (or clears it when its auth token is
  // empty), notifies, and starts a new refresh task for a non-empty auth token.
  void check_and_set(const TokenInfo& info);
  // Replaces the listener; an empty function unregisters. Once this returns, the previous
  // listener is not running and is not called again.
  void register_notify_callback(NotifyCallback&& callback);
  // Header list of the refresh requests.
  void set_headers(const std::vector<std::pair<std::string, std::string>>& headers);
  std::string get_auth_token();
  TokenInfo get_token_info();
  UserInfo get_user_info();

  // Stores the triple, then calls the listener with `type` (outside the token lock, under
  // callback_mutex_).
  void update_token_info(const TokenInfo& info, NotifyType type);
  void start_refresh_token_task();
  void cancel_refresh_token_task();
  void cancel_check_and_set_task();
  void set_timing(Timing timing);

 private:
  static void refresh_loop(std::weak_ptr<TokenManager> weak, pplx::cancellation_token token,
                           std::shared_ptr<TokenInfo> copy, Timing timing);
  Timing timing() const;
  uint64_t now() const;
  static void cancel_and_wait(pplx::cancellation_token_source& source, pplx::task<void>& task);

  std::shared_ptr<ApiAdaptor> api_adaptor_;
  // Not locked: only the owner's calls (check_and_set, start_/cancel_*_task, the destructor)
  // touch these, one at a time; the refresh task gets a copy of its token.
  pplx::cancellation_token_source check_and_set_source_;
  pplx::task<void> check_and_set_task_;
  pplx::cancellation_token_source refresh_source_;
  pplx::task<void> refresh_task_;
  // The listener. update_token_info calls it while holding callback_mutex_ (and no other lock of
  // this object): so once register_notify_callback or the destructor has taken the lock, the
  // previous listener is not running and is never called again. A listener may read the tokens
  // (callback_mutex_ before token_lock_) but must not register another listener.
  std::mutex callback_mutex_;
  NotifyCallback notify_callback_;  // guarded by callback_mutex_

  std::shared_mutex token_lock_;
  TokenInfo token_info_;  // guarded by token_lock_

  std::shared_mutex user_info_lock_;
  UserInfo user_info_;  // guarded by user_info_lock_

  mutable std::mutex timing_mutex_;
  Timing timing_;  // guarded by timing_mutex_
};

// Reads "auth_token", "refresh_token" and "expires_in" (seconds from now, preferred) or
// "expires_at" (epoch seconds). A negative expiry counts as 0.
TokenManager::TokenInfo from_json(const nlohmann::json& value);
// The same with "expires_in" counted from `now_seconds` (epoch seconds).
TokenManager::TokenInfo from_json(const nlohmann::json& value, uint64_t now_seconds);
// True when the answer's "error" is "invalid_refresh_token".
bool check_invalid_refresh_token_err(const nlohmann::json& value);
// "[A:{} R:{} E:{}]" with both tokens masked (first char, "**", last char, or "empty").
std::string to_log_string(const TokenManager::TokenInfo& info);
// "<seconds> <ISO-8601 UTC>", e.g. "0 1970-01-01T00:00:00Z". Never throws.
std::string time_epoch_to_string(uint64_t epoch_seconds);
// First char, "**", last char; "empty" for an empty value.
std::string mask_token(const std::string& value);

}  // namespace tidewell
