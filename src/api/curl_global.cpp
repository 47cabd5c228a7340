/*
 * Counts the live CurlGlobal objects under one mutex, so that the first one sets libcurl up and
 * the last one tears it down.
 */
#include "api/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace tidewell {
namespace {
std::mutex g_mutex;
int g_users = 0;
}  // namespace

CurlGlobal::CurlGlobal() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Set-up runs with the lock held, so a second constructor cannot return before libcurl is ready.
  if (g_users++ == 0) curl_global_init(CURL_GLOBAL_ALL);
}

CurlGlobal::~CurlGlobal() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_users == 0) curl_global_cleanup();
}

int CurlGlobal::users() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_users;
}

}  // namespace tidewell
