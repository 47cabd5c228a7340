#pragma once
// The JavaScript class "TokenManager": hands the user's token triple to the core TokenManager
// and tells one JavaScript callback when the triple was stored, replaced or cleared, or when a
// background refresh failed.
//
// Notifications come from the core on its refresh task's thread (or on the JavaScript thread
// inside checkAndSet). They are parked in PendingNotify's single slot, where a newer one replaces
// an older one, and handed to the JavaScript thread through a libuv async handle.
//
// Lock order: PendingNotify::mutex, then the core's token lock.
#include <napi.h>
#include <uv.h>

#include <memory>
#include <mutex>

#include "token_manager/token_manager.h"

namespace tidewell {

class TokenManagerWrapper : public Napi::ObjectWrap<TokenManagerWrapper> {
 public:
  struct NotifyData {
    TokenManager::NotifyType type = TokenManager::token_updated;
    TokenManager::TokenInfo info;  // as it was when the notification was made
  };

  // Shared by the wrapper and the notify callback it registers with the core.
  struct PendingNotify {
    std::mutex mutex;
    std::shared_ptr<NotifyData> pending;  // guarded by mutex; empty when nothing is pending
    uv_async_t* handle = nullptr;         // guarded by mutex; null once the wrapper is torn down
  };

  explicit TokenManagerWrapper(const Napi::CallbackInfo& info);
  ~TokenManagerWrapper() override;

  Napi::Value check_and_set(const Napi::CallbackInfo& info);
  Napi::Value register_notify_callback(const Napi::CallbackInfo& info);
  Napi::Value set_custom_headers(const Napi::CallbackInfo& info);
  Napi::Value get_auth_token(const Napi::CallbackInfo& info);
  Napi::Value get_token_info(const Napi::CallbackInfo& info);

 private:
  static void on_async(uv_async_t* handle);
  // At process exit, whose handlers run without the JavaScript objects being finalised: the
  // refresh task of every live object is ended, so the task pool's own exit handler, which joins
  // its threads, does not wait for it forever.
  static void release_all_at_exit();
  void deliver();

  // Fixed after construction (all but notify_callback_, which only the JavaScript thread touches).
  std::shared_ptr<TokenManager> token_manager_;
  Napi::FunctionReference notify_callback_;
  std::shared_ptr<PendingNotify> pending_;
  uv_async_t* async_ = nullptr;
  std::unique_ptr<Napi::AsyncContext> async_context_;
};

// The class "TokenManager" with its methods checkAndSet, registerNotifyCallback,
// setCustomHeaders, getAuthToken and getTokenInfo.
Napi::Function generate_token_manager_class_define(Napi::Env env);

// {auth_token, refresh_token, expires_at} in this order.
Napi::Object create_token_info_object(Napi::Env env, const TokenManager::TokenInfo& info);

}  // namespace tidewell
