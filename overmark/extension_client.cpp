/*
 * Talks to the desktop application over loopback HTTP and caches which folders it watches. A
 * heartbeat fetches the folders and stores them under propertyQueue_, keeping the previous
 * additional list beside the new one so that a removed folder can be noticed. Status, menu and
 * command calls check that cache first and send nothing until a heartbeat or setMonitorPath has
 * supplied the main folder. Their requests are JSON objects sent through requestSync, which blocks
 * the calling thread until the answer, an error or the timeout. A failed request surfaces as an
 * empty optional, an empty menu or the unknown status.
 */
#include "extension_client.h"

#include <curl/curl.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace overmark {
namespace {

using nlohmann::json;
using platform::nsLog;

// libcurl's global state, set up once for the process (libcurl counts its own initialisations).
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// Checks lead and continuation bytes by hand, narrowing the range of the second byte where the
// lead alone would let through overlong forms, surrogates or values above U+10FFFF. For example E0
// 80 80 fails because 80 is below A0, and F4 90 80 80 fails because 90 is above 8F. Empty text is
// valid.
bool isValidUtf8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below: a sequence cut off at the end of the text would otherwise
    // be read past its last byte.
    if (i + length > size) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// NFC form of a path component; a text that is not UTF-8 is compared byte for byte.
std::string normalized(const std::string& component) {
  if (!isValidUtf8(component)) return component;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return component;
  // Text already in NFC, which includes all plain ASCII, is returned without building a new
  // string.
  if (nfc->isNormalizedUTF8(component, status) && U_SUCCESS(status)) return component;
  // ICU functions do nothing when handed a failed status, so an error from the check above must
  // not reach the conversion.
  status = U_ZERO_ERROR;
  std::string result;
  icu::StringByteSink<std::string> sink(&result);
  nfc->normalizeUTF8(0, component, sink, nullptr, status);
  return U_SUCCESS(status) ? result : component;
}

// Equal bytes settle the common case without normalizing. Otherwise "é" stored as C3 A9 matches
// "e" plus a combining accent, 65 CC 81, since both normalize to C3 A9. Letter case still counts.
bool sameComponent(const std::string& first, const std::string& second) {
  return first == second || normalized(first) == normalized(second);
}

std::optional<std::string> encodeObject(const json& object) {
  try {
    return object.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

std::vector<std::string> pathsOf(const std::vector<FileURL>& urls) {
  std::vector<std::string> paths;
  paths.reserve(urls.size());
  for (const auto& url : urls) paths.push_back(url.path());
  return paths;
}

// Keeps an absent list distinct from an empty one: nullopt stays nullopt, and an empty list
// becomes an empty vector.
std::optional<std::vector<FileURL>> urlsOf(const std::optional<std::vector<std::string>>& paths) {
  if (!paths) return std::nullopt;
  std::vector<FileURL> urls;
  urls.reserve(paths->size());
  for (const auto& path : *paths) urls.push_back(FileURL::fromPath(path));
  return urls;
}

struct AnswerBody {
  std::string bytes;
  bool tooLarge = false;
};

// libcurl calls this once per received piece, so the cap is checked against the running total. A
// body of exactly kMaxAnswerBytes still passes; one byte more sets tooLarge, which lets
// requestSync tell this abort from other write errors.
size_t collectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<AnswerBody*>(user);
  const size_t length = size * count;
  if (body->bytes.size() + length > constant::kMaxAnswerBytes) {
    body->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  body->bytes.append(data, length);
  return length;
}

}  // namespace

// Compares whole components rather than a string prefix, so /work/app does not contain
// /work/app2/x. A folder counts as its own ancestor.
bool isAncestor(const FileURL& folder, const FileURL& item) {
  const auto folderComponents = folder.pathComponents();
  const auto itemComponents = item.pathComponents();
  // An empty path names no folder (it must not make the whole disk monitored).
  if (folderComponents.empty()) return false;
  if (folderComponents.size() > itemComponents.size()) return false;
  for (std::size_t i = 0; i < folderComponents.size(); ++i) {
    if (!sameComponent(folderComponents[i], itemComponents[i])) return false;
  }
  return true;
}

// Unlike isAncestor, two paths without components are equal here.
bool isSamePath(const FileURL& first, const FileURL& second) {
  const auto firstComponents = first.pathComponents();
  const auto secondComponents = second.pathComponents();
  if (firstComponents.size() != secondComponents.size()) return false;
  for (std::size_t i = 0; i < firstComponents.size(); ++i) {
    if (!sameComponent(firstComponents[i], secondComponents[i])) return false;
  }
  return true;
}

ExtensionClient::ExtensionClient(std::uint16_t port) : port_(port) {
  // A function-local static is initialised once even if several threads construct clients
  // together, and it stays alive until the process exits.
  static const CurlGlobal curlGlobal;
}

// Returns a copy, so the caller can go on using it after the lock is released and a heartbeat has
// replaced the member.
std::optional<FileURL> ExtensionClient::monitorPath() const {
  std::shared_lock<std::shared_mutex> read(propertyQueue_);
  return monitorPath_;
}

void ExtensionClient::setMonitorPath(std::optional<FileURL> path) {
  std::unique_lock<std::shared_mutex> barrier(propertyQueue_);
  monitorPath_ = std::move(path);
}

std::optional<std::vector<FileURL>> ExtensionClient::additionalMonitorPaths() const {
  std::shared_lock<std::shared_mutex> read(propertyQueue_);
  return additionalMonitorPaths_;
}

// Compares the lists of the last two heartbeats under one lock, so both belong to the same update.
// With {A, B} before and {A, C} now the answer is true because B is gone, although the sizes
// match. The next heartbeat shifts the lists again, so a removal is reported only until then.
bool ExtensionClient::hasAdditionalMonitorPathsRemoved() const {
  std::shared_lock<std::shared_mutex> read(propertyQueue_);
  if (!lastAdditionalMonitorPaths_) return false;
  // Every folder of the previous list must still be present, whatever the lengths of the two lists.
  for (const auto& previous : *lastAdditionalMonitorPaths_) {
    const bool kept = additionalMonitorPaths_ &&
                      std::any_of(additionalMonitorPaths_->begin(), additionalMonitorPaths_->end(),
                                  [&](const FileURL& current) { return isSamePath(previous, current); });
    if (!kept) return true;
  }
  return false;
}

std::optional<HeartbeatResponse> ExtensionClient::heartbeat() {
  // Runs before any lock is taken, so readers of the cached folders are not held up while the
  // request waits.
  const auto body = requestSync({"GET", constant::kHeartbeatPath, std::nullopt});
  std::optional<HeartbeatResponse> response;
  if (body) response = decodeHeartbeatResponse(*body);
  if (!response) {
    // setMonitorPath takes propertyQueue_ itself, and the mutex is not recursive, so this call has
    // to stay ahead of the lock below.
    setMonitorPath(std::nullopt);
    std::unique_lock<std::shared_mutex> barrier(propertyQueue_);
    lastAdditionalMonitorPaths_ = std::move(additionalMonitorPaths_);
    // Moving from an optional leaves it engaged with a moved-from value; the reset makes the list
    // truly absent.
    additionalMonitorPaths_.reset();
    return std::nullopt;
  }
  setMonitorPath(FileURL::fromPath(response->monitorPath));
  {
    std::unique_lock<std::shared_mutex> barrier(propertyQueue_);
    lastAdditionalMonitorPaths_ = std::move(additionalMonitorPaths_);
    additionalMonitorPaths_ = urlsOf(response->additionalMonitorPaths);
  }
  return response;
}

// Without a main folder nothing is monitored, even if additional folders are set. Both getters
// hand out copies, so the path comparisons run without the lock.
bool ExtensionClient::isMonitored(const FileURL& item) const {
  const auto monitored = monitorPath();
  if (!monitored) return false;
  if (isAncestor(*monitored, item)) return true;
  const auto additional = additionalMonitorPaths();
  if (!additional) return false;
  return std::any_of(additional->begin(), additional->end(),
                     [&](const FileURL& folder) { return isAncestor(folder, item); });
}

OverlayStatus ExtensionClient::getOverlayStatus(const FileURL& item) {
  if (!isMonitored(item)) return OverlayStatus::unknown;
  const auto requestBody = encodeObject(json{{"path", item.path()}});
  if (!requestBody) return OverlayStatus::unknown;
  const auto body = requestSync({"POST", constant::kOverlayStatusPath, requestBody});
  if (!body) return OverlayStatus::unknown;
  const auto response = decodeOverlayStatusResponse(*body);
  if (!response) return OverlayStatus::unknown;
  // A word the extension does not know still means the item is in the application's care.
  return overlayStatusFromRawValue(response->overlayStatus).value_or(OverlayStatus::synced);
}

std::vector<ContextMenu> ExtensionClient::getContextMenu(const std::optional<std::vector<FileURL>>& selection) {
  if (!monitorPath()) return {};
  if (!selection || selection->empty()) return {};
  const auto requestBody = encodeObject(json{{"paths", pathsOf(*selection)}});
  if (!requestBody) return {};
  const auto body = requestSync({"POST", constant::kContextMenuPath, requestBody});
  if (!body) return {};
  auto response = decodeContextMenuResponse(*body);
  if (!response) return {};
  return std::move(response->contextMenus);
}

// The answer is discarded and the caller learns nothing of a failure, yet the call still blocks
// until the request ends.
void ExtensionClient::remoteCall(const std::string& command) {
  if (!monitorPath()) return;
  const auto requestBody = encodeObject(json{{"command", command}});
  if (!requestBody) return;
  (void)requestSync({"POST", constant::kRemoteCallPath, requestBody});
}

// An upload carries every selected path in pathList; other commands carry only the first one in
// path. For a selection of /a and /b that means both paths for an upload and /a alone otherwise.
std::optional<std::string> ExtensionClient::buildCommand(RemoteCommandType type,
                                                         const std::optional<std::vector<FileURL>>& selection) {
  RemoteCommand command;
  command.actionType = actionType(type);
  if (type == RemoteCommandType::upload) {
    if (selection) command.pathList = pathsOf(*selection);
  } else if (selection && !selection->empty()) {
    command.path = selection->front().path();
  }
  return encodeRemoteCommand(command);
}

// Performs one request on a fresh handle and returns the raw body. An empty body is still a
// success, distinct from the nullopt of a failed transfer.
std::optional<std::string> ExtensionClient::requestSync(const Request& request) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    nsLog("FinderSync request get error %@", "cannot create a request");
    return std::nullopt;
  }
  const std::string url =
      std::string("http://") + constant::kEndpointHost + ":" + std::to_string(port_) + request.path;
  // libcurl keeps plain pointers to this buffer and to answer, so both must outlive the transfer.
  char errorText[CURL_ERROR_SIZE] = {0};
  AnswerBody answer;
  curl_slist* headers = nullptr;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  // Loopback only: plain HTTP, no proxy from the environment, no redirects anywhere else.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(constant::kRequestTimeout.count()));
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(constant::kMaxAnswerBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (request.method == "POST") {
    const std::string& body = request.jsonBody ? *request.jsonBody : std::string();
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // A header name with no value removes libcurl's own "Expect: 100-continue", so the body is
    // sent without waiting for an interim reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The size must be set before COPYPOSTFIELDS, which uses it to know how many bytes to copy.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // The handle refers to this list without copying it, so it is freed only after the transfer. A
  // GET passes nullptr here, which is allowed.
  curl_slist_free_all(headers);

  if (result != CURLE_OK) {
    std::string description;
    // Over the cap either while the body arrives or, when the length is announced, before it does.
    if (answer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      description = "answer body larger than " + std::to_string(constant::kMaxAnswerBytes) + " bytes";
    } else {
      // libcurl does not fill the error buffer for every failure, hence the fallback to the
      // generic text for the code.
      description = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
    }
    nsLog("FinderSync request get error %@", description);
    return std::nullopt;
  }
  return std::move(answer.bytes);
}

}  // namespace overmark
