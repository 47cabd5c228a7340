#pragma once
// The extension's link to the desktop application's loopback endpoint. Every operation blocks its caller
// for at most the request time-out and never throws: failures become fallback values.
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "constant.h"
#include "platform/file_url.h"
#include "wire_records.h"

namespace overmark {

using platform::FileURL;

// True when `item` lies in `folder` or is `folder`: whole path components compared after Unicode
// normalisation (NFC), so a precomposed letter equals its decomposed form.
bool isAncestor(const FileURL& folder, const FileURL& item);
// The same path, compared as isAncestor compares components.
bool isSamePath(const FileURL& first, const FileURL& second);

// Safe on any thread: the heartbeat runs on the scheduler's thread while the file manager asks for
// badges and menus on its own.
class ExtensionClient {
 public:
  struct Request {
    std::string method;  // "GET" or "POST"
    std::string path;    // e.g. "/heartbeat"
    std::optional<std::string> jsonBody;
  };

  explicit ExtensionClient(std::uint16_t port = constant::kDefaultEndpointPort);
  ExtensionClient(const ExtensionClient&) = delete;
  ExtensionClient& operator=(const ExtensionClient&) = delete;

  std::uint16_t port() const { return port_; }

  std::optional<FileURL> monitorPath() const;
  void setMonitorPath(std::optional<FileURL> path);
  std::optional<std::vector<FileURL>> additionalMonitorPaths() const;
  // True when a further monitored folder of the previous heartbeat is missing from the latest one.
  bool hasAdditionalMonitorPathsRemoved() const;

  std::optional<HeartbeatResponse> heartbeat();
  OverlayStatus getOverlayStatus(const FileURL& item);
  std::vector<ContextMenu> getContextMenu(const std::optional<std::vector<FileURL>>& selection);
  void remoteCall(const std::string& command);

  static std::optional<std::string> buildCommand(RemoteCommandType type,
                                                 const std::optional<std::vector<FileURL>>& selection);

 private:
  std::optional<std::string> requestSync(const Request& request) const;
  bool isMonitored(const FileURL& item) const;

  const std::uint16_t port_;  // fixed after construction

  // Stand-in for the concurrent property queue: shared for reads, exclusive for the heartbeat's writes.
  // State below is protected by propertyQueue_.
  mutable std::shared_mutex propertyQueue_;
  std::optional<FileURL> monitorPath_;
  std::optional<std::vector<FileURL>> additionalMonitorPaths_;
  std::optional<std::vector<FileURL>> lastAdditionalMonitorPaths_;
};

}  // namespace overmark
