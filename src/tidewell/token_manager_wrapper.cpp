/*
 * Connects a JavaScript object to a core token manager. Calls from the script are checked,
 * converted and passed straight to the core. In the other direction the core's callback parks a
 * snapshot under a mutex and wakes the event loop, where on_async and deliver pass it to the
 * script's function. A process-wide set of live wrappers lets an exit handler release the cores
 * even when no destructor runs. On both ways out, a core is released while no pending mutex is
 * held, since its refresh task may be waiting for that mutex.
 */
#include "tidewell/token_manager_wrapper.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "api/logging.h"
#include "tidewell/utils/arguments.h"
#include "tidewell/utils/log_helper.h"

namespace tidewell {
namespace {

// "expires_at" as JavaScript gives it: a number (any value converts), whole seconds; anything
// that is not a finite positive number gives 0, a value beyond the 64-bit range the largest one.
uint64_t to_expiry(const Napi::Value& value) {
  const double seconds = value.ToNumber().DoubleValue();
  // undefined converts to NaN and so ends as 0, as do negative numbers and both infinities.
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  // As a double this literal is 2^63, so the test catches every value that the signed cast below
  // could not hold.
  if (seconds >= 9223372036854775807.0) return static_cast<uint64_t>(INT64_MAX);
  return static_cast<uint64_t>(static_cast<int64_t>(seconds));
}

std::string string_or_empty(const Napi::Value& value) {
  // A missing field or one of another type counts as an empty string, not as an error.
  return value.IsString() ? value.As<Napi::String>().Utf8Value() : std::string();
}

// An object as the runtime types it: arrays count, functions do not (Napi's IsObject takes both).
bool is_plain_object(const Napi::Value& value) { return value.Type() == napi_object; }

// The wrappers alive now, for the exit handler.
struct LiveWrappers {
  std::mutex mutex;
  std::unordered_set<TokenManagerWrapper*> wrappers;  // guarded by mutex
};

LiveWrappers& live_wrappers() {
  static LiveWrappers* live = new LiveWrappers();  // never destroyed: exit handlers may still use it
  return *live;
}

// libuv uses the handle until its close callback runs, so the memory is freed here and not right
// after uv_close.
void close_async_handle(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }

}  // namespace

Napi::Object create_token_info_object(Napi::Env env, const TokenManager::TokenInfo& info) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("auth_token", Napi::String::New(env, info.auth_token));
  object.Set("refresh_token", Napi::String::New(env, info.refresh_token));
  // A JavaScript number holds whole seconds exactly up to 2^53.
  object.Set("expires_at", Napi::Number::New(env, static_cast<double>(info.expires_at)));
  return object;
}

TokenManagerWrapper::TokenManagerWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<TokenManagerWrapper>(info) {
  log_function_enter(this, "TokenManagerWrapper", info);
  Napi::Env env = info.Env();
  // Checked before anything is created, so a wrong call leaves no core and no loop handle behind.
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsString()) {
    throw Napi::TypeError::New(env, "(string host, string proxy)expected");
  }
  token_manager_ = std::make_shared<TokenManager>(info[0].As<Napi::String>().Utf8Value(),
                                                  info[1].As<Napi::String>().Utf8Value());
  pending_ = std::make_shared<PendingNotify>();
  async_context_ = std::make_unique<Napi::AsyncContext>(env, "TokenManager");

  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) throw Napi::Error::New(env, "no event loop");
  // Owned by the unique_ptr until libuv has accepted it. From then on the loop refers to it, and
  // it may be freed only through uv_close.
  auto handle = std::make_unique<uv_async_t>();
  if (uv_async_init(loop, handle.get(), &TokenManagerWrapper::on_async) != 0) {
    throw Napi::Error::New(env, "uv_async_init failed");
  }
  async_ = handle.release();
  // on_async finds its wrapper through this pointer; the destructor sets it to null.
  async_->data = this;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    pending_->handle = async_;
  }

  // The core owns this callback and calls it only while it is alive, so a plain pointer to it
  // is enough.
  TokenManager* core = token_manager_.get();
  // The callback shares the slot instead of capturing the wrapper, so a notification never touches
  // a wrapper that is being destroyed.
  std::shared_ptr<PendingNotify> pending = pending_;
  token_manager_->register_notify_callback([pending, core](TokenManager::NotifyType type) {
    std::lock_guard<std::mutex> lock(pending->mutex);
    // Check and send happen under one lock, so teardown cannot take the handle away between them.
    if (!pending->handle) return;
    pending->pending = std::make_shared<NotifyData>(NotifyData{type, core->get_token_info()});
    // libuv may merge several sends into one wake-up. That loses nothing here, because the slot
    // holds only the newest snapshot anyway.
    uv_async_send(pending->handle);
  });

  // Installed after the core made the task pool, so it runs before the pool's own exit handler.
  static std::once_flag exit_handler_installed;
  // Once per process, however many wrappers are made; the one handler serves them all.
  std::call_once(exit_handler_installed, [] { std::atexit(&TokenManagerWrapper::release_all_at_exit); });
  std::lock_guard<std::mutex> lock(live_wrappers().mutex);
  // Inserted as the last step: if something above throws, the destructor does not run and could
  // not remove the entry.
  live_wrappers().wrappers.insert(this);
}

void TokenManagerWrapper::release_all_at_exit() {
  // The cores are collected under the locks and released after them. A release waits for a refresh
  // task, and that task's notification needs the pending mutex.
  std::vector<std::shared_ptr<TokenManager>> cores;
  {
    std::lock_guard<std::mutex> lock(live_wrappers().mutex);
    for (TokenManagerWrapper* wrapper : live_wrappers().wrappers) {
      if (wrapper->pending_) {
        std::lock_guard<std::mutex> pending_lock(wrapper->pending_->mutex);
        // From here on, notifications made during the release are dropped instead of waking a loop
        // that no longer runs.
        wrapper->pending_->handle = nullptr;
      }
      // Moved out, so a destructor running later finds nothing left to release.
      if (wrapper->token_manager_) cores.push_back(std::move(wrapper->token_manager_));
    }
  }
  // Each release cancels its refresh task and waits for it (one poll slice, or the end of a
  // refresh request in flight).
  try {
    cores.clear();
  } catch (...) {
  }
}

TokenManagerWrapper::~TokenManagerWrapper() {
  LOG_INFO("{} {}", "~TokenManagerWrapper", static_cast<void*>(this));
  {
    std::lock_guard<std::mutex> lock(live_wrappers().mutex);
    // Done first, so the exit handler cannot reach a wrapper whose members are already going.
    live_wrappers().wrappers.erase(this);
  }
  // The last owner's release cancels the refresh task and waits for it to end.
  token_manager_.reset();
  if (pending_) {
    // Taken only after the release above: the refresh task it waits for may need this same mutex
    // to notify.
    std::lock_guard<std::mutex> lock(pending_->mutex);
    pending_->handle = nullptr;
    pending_->pending.reset();
  }
  if (async_) {
    // A wake-up still due then finds null in on_async and does nothing. uv_close finishes later on
    // the loop, so the handle outlives this object for a while.
    async_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(async_), close_async_handle);
    async_ = nullptr;
  }
  notify_callback_.Reset();
}

void TokenManagerWrapper::on_async(uv_async_t* handle) {
  auto* wrapper = static_cast<TokenManagerWrapper*>(handle->data);
  if (wrapper) wrapper->deliver();
}

void TokenManagerWrapper::deliver() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  std::shared_ptr<NotifyData> data;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    // The slot is emptied under the lock, but the script runs without it. The script may call
    // checkAndSet, whose notification locks this same non-recursive mutex on this thread.
    data = std::move(pending_->pending);
  }
  // A snapshot that arrives before a callback is registered is dropped here, not kept for later.
  if (!data || notify_callback_.IsEmpty()) return;
  try {
    // The scope runs the microtasks and ticks the callback queued when it closes.
    Napi::CallbackScope callback_scope(env, *async_context_);
    notify_callback_.Call(env.Undefined(), {Napi::Number::New(env, static_cast<int>(data->type)),
                                            create_token_info_object(env, data->info)});
  } catch (const Napi::Error& e) {
    // Errors end here because the caller is libuv, C code through which no exception may pass.
    LOG_ERROR("call notify_callback get error: {}", e.Message());
  } catch (const std::exception& e) {
    LOG_ERROR("call notify_callback get error: {}", e.what());
  }
}

Napi::Value TokenManagerWrapper::check_and_set(const Napi::CallbackInfo& info) {
  log_function_enter(this, "check_and_set", info);
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !is_plain_object(info[0])) throw Napi::TypeError::New(env, "token info object expected");
  const Napi::Object object = info[0].As<Napi::Object>();
  TokenManager::TokenInfo token;
  token.auth_token = string_or_empty(object.Get("auth_token"));
  token.refresh_token = string_or_empty(object.Get("refresh_token"));
  token.expires_at = to_expiry(object.Get("expires_at"));
  // A notification made inside this call is only parked; the script's callback runs from the event
  // loop after this method has returned.
  token_manager_->check_and_set(token);
  return log_function_exit(this, "check_and_set", env.Undefined());
}

Napi::Value TokenManagerWrapper::register_notify_callback(const Napi::CallbackInfo& info) {
  log_function_enter(this, "register_notify_callback", info);
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) throw Napi::TypeError::New(env, "function expected");
  // A strong reference keeps the function from being collected. Registering again replaces the
  // earlier function.
  notify_callback_ = Napi::Persistent(info[0].As<Napi::Function>());
  return log_function_exit(this, "register_notify_callback", env.Undefined());
}

Napi::Value TokenManagerWrapper::set_custom_headers(const Napi::CallbackInfo& info) {
  log_function_enter(this, "set_custom_headers", info);
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !is_kind(info[0], ArgKind::object)) {
    throw Napi::TypeError::New(env, "header should be object");
  }
  const Napi::Object object = info[0].As<Napi::Object>();
  // Node-API lists the enumerable string keys, inherited ones included.
  const Napi::Array names = object.GetPropertyNames();
  std::vector<std::pair<std::string, std::string>> headers;
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const Napi::Value name = names.Get(i);
    const Napi::Value value = object.Get(name);
    // One value that is not a string rejects the whole call before set_headers, so the core keeps
    // the headers it had.
    if (!value.IsString()) throw Napi::TypeError::New(env, "header should be string");
    headers.emplace_back(name.ToString().Utf8Value(), value.As<Napi::String>().Utf8Value());
  }
  token_manager_->set_headers(headers);
  return log_function_exit(this, "set_custom_headers", env.Undefined());
}

Napi::Value TokenManagerWrapper::get_auth_token(const Napi::CallbackInfo& info) {
  log_function_enter(this, "get_auth_token", info);
  return log_function_exit(this, "get_auth_token", Napi::String::New(info.Env(), token_manager_->get_auth_token()),
                           true);
}

Napi::Value TokenManagerWrapper::get_token_info(const Napi::CallbackInfo& info) {
  log_function_enter(this, "get_token_info", info);
  return log_function_exit(this, "get_token_info", create_token_info_object(info.Env(), token_manager_->get_token_info()));
}

Napi::Function generate_token_manager_class_define(Napi::Env env) {
  using W = TokenManagerWrapper;
  // The quoted names are what scripts call; renaming a C++ method does not affect them.
  return W::DefineClass(env, "TokenManager",
                     {
                         W::InstanceMethod("checkAndSet", &TokenManagerWrapper::check_and_set),
                         W::InstanceMethod("registerNotifyCallback", &TokenManagerWrapper::register_notify_callback),
                         W::InstanceMethod("setCustomHeaders", &TokenManagerWrapper::set_custom_headers),
                         W::InstanceMethod("getAuthToken", &TokenManagerWrapper::get_auth_token),
                         W::InstanceMethod("getTokenInfo", &TokenManagerWrapper::get_token_info),
                     });
}

}  // namespace tidewell
