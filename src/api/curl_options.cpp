/*
 * Gives a request handle the options both clients share, and builds share handles whose locking
 * the caller supplies.
 */
#include "api/curl_options.h"

namespace tidewell {

void set_common_curl_options(CURL* handle) {
  if (handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_TCP_FASTOPEN, 1L);
  // HTTP/2 is a wish, not a demand: libcurl falls back to HTTP/1.1 when the server does not agree
  // to it.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
  curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 300L);
  curl_easy_setopt(handle, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // The option is a negative, so 0 is what turns the progress callbacks on.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  // Without this libcurl may time out name lookups with a signal, which does not work with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 180L);
}

CURLSH* new_curl_share(curl_lock_function lock, curl_unlock_function unlock, void* userdata,
                       std::initializer_list<curl_lock_data> data) {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  // The callbacks and their userdata are in place before any data is shared; userdata has to
  // outlive the handle.
  curl_share_setopt(share, CURLSHOPT_USERDATA, userdata);
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
  for (curl_lock_data item : data) curl_share_setopt(share, CURLSHOPT_SHARE, item);
  return share;
}

}  // namespace tidewell
