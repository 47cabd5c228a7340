#pragma once
// A libcurl share handle (the DNS cache) with its lock table. It is held by the
// engine and by every easy handle that joined it, and cleaned up after the last of them.
#include <curl/curl.h>

#include <mutex>

#include "api/curl_global.h"

namespace tidewell {

class CurlShare {
 public:
  CurlShare();
  ~CurlShare();
  CurlShare(const CurlShare&) = delete;
  CurlShare& operator=(const CurlShare&) = delete;

  CURLSH* handle() const { return share_; }

  static void share_lock_callback(CURL* handle, curl_lock_data data, curl_lock_access access, void* userptr);
  static void share_unlock_callback(CURL* handle, curl_lock_data data, void* userptr);

 private:
  CurlGlobal curl_global_;
  CURLSH* share_ = nullptr;
  // One per lock kind, CURL_LOCK_DATA_SHARE .. CURL_LOCK_DATA_CONNECT.
  std::mutex locks_[CURL_LOCK_DATA_CONNECT + 1];
};

}  // namespace tidewell
