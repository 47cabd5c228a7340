/*
 * Runs one blocking HTTP transfer per call on a fresh libcurl easy handle and follows redirects
 * itself instead of leaving them to libcurl. A call checks the headers, builds the address, sets
 * the options, performs the transfer and then repeats it on the same handle for each permitted
 * redirect. Caller-supplied reader and writer functions move the body through small C callbacks
 * that find them in a context on the stack. DNS, TLS session and public-suffix data are shared
 * between transfers through a share handle, guarded by one process-wide lock table.
 */
#include "network/network/curl_wrapper.h"

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "api/curl_options.h"
#include "api/log_mask.h"
#include "api/logging.h"
#include "api/text.h"
#include "api/transport_policy.h"

namespace tidewell {
namespace {

constexpr int kMaxRedirects = 30;
// `CURL_LOCK_DATA_LAST` is 8, so 8 + 1 gives 9 entries. A libcurl with another lock kind stops the
// build at the assertion below.
constexpr std::size_t kLockKinds = static_cast<std::size_t>(CURL_LOCK_DATA_LAST) + 1;
static_assert(kLockKinds == 9, "one lock per libcurl lock-data kind");

// One process-wide table of locks for every CurlWrapper's share handle. It is built during static
// initialisation and never destroyed, so no transfer can outlive it at process exit.
std::array<std::shared_timed_mutex, kLockKinds>& share_locks() {
  static auto* table = new std::array<std::shared_timed_mutex, kLockKinds>();
  return *table;
}
// The comma expression calls `share_locks()` for its side effect, so the table exists before any
// later caller needs it.
[[maybe_unused]] const bool g_share_locks_ready = (share_locks(), true);

// `none` is the zero value, so a new thread's zero-initialised table starts with nothing held.
enum class LockMode : uint8_t { none, shared, exclusive };
// How the calling thread took each entry, so that an unlock releases exactly that.
thread_local std::array<LockMode, kLockKinds> t_lock_modes{};

// The mode is recorded only after the lock is obtained. libcurl does not pass the access kind to
// the unlock callback, so this record is the only way to tell there which release fits.
void curl_callback_lock_mutex(CURL*, curl_lock_data data, curl_lock_access access, void*) {
  const auto index = static_cast<std::size_t>(data);
  if (index >= kLockKinds) return;
  if (access == CURL_LOCK_ACCESS_SINGLE) {
    share_locks()[index].lock();
    t_lock_modes[index] = LockMode::exclusive;
  } else if (access == CURL_LOCK_ACCESS_SHARED) {
    share_locks()[index].lock_shared();
    t_lock_modes[index] = LockMode::shared;
  } else {
    t_lock_modes[index] = LockMode::none;
  }
}

void curl_callback_unlock_mutex(CURL*, curl_lock_data data, void*) {
  const auto index = static_cast<std::size_t>(data);
  if (index >= kLockKinds) return;
  switch (t_lock_modes[index]) {
    case LockMode::exclusive:
      share_locks()[index].unlock();
      break;
    case LockMode::shared:
      share_locks()[index].unlock_shared();
      break;
    case LockMode::none:
      break;
  }
  t_lock_modes[index] = LockMode::none;
}

struct CurlContext {
  CURL* handle = nullptr;
  CurlWrapper::BodyReader reader;
  CurlWrapper::BodyWriter writer;
};

// The reader's result goes to libcurl unchanged: 0 ends the body.
size_t curl_callback_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* context = static_cast<CurlContext*>(user);
  return context->reader(context->handle, buffer, size * count);
}

size_t curl_callback_write_body(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<CurlContext*>(user);
  // Reporting the full size keeps the transfer successful; a smaller count would end it with a
  // write error, and the redirect would not be followed.
  if (is_redirect_answer(context->handle)) return size * count;  // a redirect's own body is dropped
  return context->writer(context->handle, data, size * count);
}

// A non-zero result makes libcurl abort the transfer, which is how cancelling the token ends a
// blocked request.
int curl_callback_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* token = static_cast<const pplx::cancellation_token*>(user);
  return (token->is_cancelable() && token->is_canceled()) ? 1 : 0;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The header list sent to an address: all of `headers` on the request's own origin, only those
// that shape the request on another one. Null (with `ok` false) when memory ran out.
std::unique_ptr<curl_slist, SlistDeleter> header_list_for(const Headers& headers, bool cross_origin, bool& ok) {
  ok = true;
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    // Headers held back here are skipped silently; if none qualifies, the result is null while
    // `ok` stays true.
    if (cross_origin && !header_crosses_origin(name)) continue;
    const std::string line = fmt::format("{}:{}", name, value);
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      // The list returned here still holds the headers appended so far, so callers must test `ok`
      // and not the pointer.
      ok = false;
      return list;
    }
    // From the second header on, `grown` is the same head pointer the list already owns. Without
    // the release, `reset` would free the very list it is about to keep.
    list.release();
    list.reset(grown);
  }
  return list;
}

// Builds the full address (url plus URL-encoded queries); empty on failure with `code` set.
std::string build_address(const std::string& url, const Queries& queries, CURLUcode& code) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) {
    code = CURLUE_OUT_OF_MEMORY;
    return {};
  }
  // With flags 0 the address must carry its own scheme; libcurl does not guess one.
  code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) return {};
  for (const auto& [name, value] : queries) {
    const std::string pair = fmt::format("{}={}", name, value);
    // libcurl adds the `&` between pairs and leaves the first `=` unencoded. The pairs (a, 1&2)
    // and (b, 3) become `a=1%262&b=3`.
    code = curl_url_set(handle.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
    if (code != CURLUE_OK) return {};
  }
  char* full = nullptr;
  code = curl_url_get(handle.get(), CURLUPART_URL, &full, 0);
  if (code != CURLUE_OK || full == nullptr) return {};
  std::string result(full);
  curl_free(full);
  return result;
}

}  // namespace

CurlWrapper::CurlWrapper() {
  // Connections, cookies and HSTS data stay with each transfer: sharing them between threads
  // that run transfers at the same time is not safe in this libcurl.
  share_handle_ = new_curl_share(curl_callback_lock_mutex, curl_callback_unlock_mutex, nullptr,
                                 {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_PSL});
}

// The share handle must have no transfer attached when it is cleaned up, so no request may still
// be running on this object.
CurlWrapper::~CurlWrapper() {
  if (share_handle_ != nullptr) curl_share_cleanup(share_handle_);
}

CURLcode CurlWrapper::request(const std::string& url, const Queries& queries, const Headers& headers,
                              BodyReader reader, BodyWriter writer, OptionSetter option_setter, uint32_t* status,
                              pplx::cancellation_token token, const std::string& proxy,
                              bool https_redirects_only) const {
  // Set first, so that every early return below leaves 0, meaning no HTTP status was received.
  if (status != nullptr) *status = 0;
  const std::string log_url = strip_url_query(url);
  // A line break inside a header would let one value add further header lines to the request, so
  // the call ends before a handle is created.
  for (const auto& header : headers) {
    if (has_forbidden_header_char(header)) {
      LOG_ERROR("request refused, url={}: a header name or value holds CR, LF or NUL", log_url);
      return CURLE_BAD_FUNCTION_ARGUMENT;
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return CURLE_FAILED_INIT;
  CURL* handle = easy.get();

  set_common_curl_options(handle);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (share_handle_ != nullptr) curl_easy_setopt(handle, CURLOPT_SHARE, share_handle_);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 20L);

  CURLUcode url_code = CURLUE_OK;
  const std::string address = build_address(url, queries, url_code);
  if (address.empty()) {
    LOG_ERROR("request refused, url={}: bad address ({})", log_url, curl_url_strerror(url_code));
    return CURLE_URL_MALFORMAT;
  }
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());

  bool listed = true;
  // libcurl keeps only a pointer to this list, unlike string options, which it copies. The list
  // must stay alive while the handle may use it.
  std::unique_ptr<curl_slist, SlistDeleter> header_list = header_list_for(headers, false, listed);
  if (!listed) return CURLE_OUT_OF_MEMORY;
  if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

  CurlContext context;
  context.handle = handle;
  context.reader = std::move(reader);
  context.writer = std::move(writer);
  if (context.reader) {
    curl_easy_setopt(handle, CURLOPT_READDATA, &context);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, curl_callback_read_body);
  }
  if (context.writer) {
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl_callback_write_body);
  }

  // The setter runs after the defaults and can override them; the verification, proxy and
  // cancellation options are applied later, so they win over it.
  if (option_setter) option_setter(handle);
  // Certificate chain and host name are always verified, whatever a setter asked for.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty `proxy` is not passed on, because libcurl reads an empty string as an order to use no
  // proxy at all.
  if (!proxy.empty()) curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());

  // The handle stores the address of the by-value parameter, which lives until this call returns.
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &token);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, curl_callback_progress);

  LOG_ERROR("request begin, url={}", log_url);
  CURLcode result = curl_easy_perform(handle);
  std::string current = address;
  // The counter is 0 after the first transfer, so up to 30 redirects are followed, making 31
  // transfers; a further target ends with `CURLE_TOO_MANY_REDIRECTS`. Any transfer error also ends
  // the loop.
  for (int redirects = 0; result == CURLE_OK; ++redirects) {
    std::string target = redirect_target(handle);
    if (target.empty()) break;
    if (redirects >= kMaxRedirects) {
      result = CURLE_TOO_MANY_REDIRECTS;
    } else if (!redirect_allowed(current, target, https_redirects_only)) {
      result = CURLE_UNSUPPORTED_PROTOCOL;
    } else if (context.reader) {
      result = CURLE_SEND_FAIL_REWIND;  // a streamed body cannot be sent again
    }
    if (result != CURLE_OK) break;
    current = std::move(target);
    // Origin is judged against the first address. A chain that leaves it loses the withheld
    // headers, and one that comes back gets them again.
    header_list = header_list_for(headers, !same_origin(address, current), listed);
    if (!listed) return CURLE_OUT_OF_MEMORY;
    // The assignment above freed the list the handle still pointed to, so this must run before the
    // next transfer. A null list clears the option.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_URL, current.c_str());
    result = curl_easy_perform(handle);
  }
  LOG_ERROR("request end, url={}", log_url);

  if (status != nullptr) {
    long code = 0;
    // After redirects this is the status of the last transfer; if a redirect was refused, it is
    // that redirect's own status, such as 302.
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) {
      *status = static_cast<uint32_t>(code);
    }
    double t[7] = {};
    const CURLINFO infos[7] = {CURLINFO_NAMELOOKUP_TIME,  CURLINFO_CONNECT_TIME,     CURLINFO_APPCONNECT_TIME,
                               CURLINFO_PRETRANSFER_TIME, CURLINFO_STARTTRANSFER_TIME, CURLINFO_TOTAL_TIME,
                               CURLINFO_REDIRECT_TIME};
    bool all = true;
    // The first failed query stops the remaining ones, and the timings are then not logged. They
    // cover the last transfer only, not the whole redirect chain.
    for (int i = 0; i < 7; ++i) all = all && curl_easy_getinfo(handle, infos[i], &t[i]) == CURLE_OK;
    if (all) {
      LOG_ERROR(
          "request end, namelookuptime={}, connecttime={}, appconnecttime={}, pretransfertime={}, "
          "starttransfertime={}, totaltime={}, redirecttime={}",
          t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
    }
  }
  // The handle goes first because it still refers to the header list.
  easy.reset();
  header_list.reset();
  return result;
}

}  // namespace tidewell
