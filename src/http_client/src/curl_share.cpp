#include "http_client/src/curl_share.h"

#include "api/curl_options.h"

namespace tidewell {

CurlShare::CurlShare() {
  share_ = new_curl_share(share_lock_callback, share_unlock_callback, this, {CURL_LOCK_DATA_DNS});
  // The connection pool is not put into the share: libcurl does not support a shared pool used
  // from several threads (easy handles are cleaned up on the completion threads while the loop
  // thread runs transfers, and that corrupts the pool). Every request of the engine goes through
  // the one multi handle, whose own pool already serves all of them.
}

CurlShare::~CurlShare() {
  // Every easy handle that joined the share holds this object, so none is left by now.
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlShare::share_lock_callback(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
  auto* self = static_cast<CurlShare*>(userptr);
  if (self == nullptr || data < CURL_LOCK_DATA_SHARE || data > CURL_LOCK_DATA_CONNECT) return;
  self->locks_[data].lock();
}

void CurlShare::share_unlock_callback(CURL*, curl_lock_data data, void* userptr) {
  auto* self = static_cast<CurlShare*>(userptr);
  if (self == nullptr || data < CURL_LOCK_DATA_SHARE || data > CURL_LOCK_DATA_CONNECT) return;
  self->locks_[data].unlock();
}

}  // namespace tidewell
