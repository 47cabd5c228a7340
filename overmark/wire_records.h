#pragma once
// The records of the desktop application's loopback protocol and the sync states they carry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace overmark {

// Sync state of one item; `unknown` is an item without a badge.
enum class OverlayStatus { unknown, syncing, synced, conflict, forbidden, locked, encryption };

inline constexpr std::array<OverlayStatus, 7> kAllOverlayStatuses = {
    OverlayStatus::unknown,   OverlayStatus::syncing, OverlayStatus::synced,    OverlayStatus::conflict,
    OverlayStatus::forbidden, OverlayStatus::locked,  OverlayStatus::encryption};

std::string_view rawValue(OverlayStatus status);
// Exactly one of the seven raw texts, else nothing.
std::optional<OverlayStatus> overlayStatusFromRawValue(std::string_view raw);

// The commands of the context menu.
enum class RemoteCommandType {
  shareByLink,
  showOnClient,
  lock,
  unlock,
  showHistory,
  shareToColleague,
  upload,
  syncFolder
};

std::int64_t actionType(RemoteCommandType type);
std::optional<RemoteCommandType> remoteCommandTypeFromActionType(std::int64_t actionType);

// Answer of GET "/heartbeat".
struct HeartbeatResponse {
  std::string monitorPath;
  bool needRefreshAll = false;
  std::vector<std::string> lastChangedPath;
  std::optional<std::vector<std::string>> additionalMonitorPaths;

  bool operator==(const HeartbeatResponse& other) const;
};

// Answer of POST "/overlay_status"; the text is mapped to a status only afterwards.
struct OverlayStatusResponse {
  std::string overlayStatus;

  bool operator==(const OverlayStatusResponse& other) const { return overlayStatus == other.overlayStatus; }
};

// One entry of a context menu; "command" holds the JSON text of one RemoteCommand.
struct ContextMenu {
  std::string text;
  std::optional<std::string> command;
  std::optional<std::vector<ContextMenu>> subMenu;

  bool operator==(const ContextMenu& other) const;
};

// Answer of POST "/context_menu".
struct ContextMenuResponse {
  std::vector<ContextMenu> contextMenus;

  bool operator==(const ContextMenuResponse& other) const { return contextMenus == other.contextMenus; }
};

struct RemoteCommand {
  std::int64_t actionType = 0;
  std::optional<std::vector<std::string>> pathList;
  std::optional<std::string> path;

  bool operator==(const RemoteCommand& other) const;
};

// Deepest nesting of "sub_menu" accepted in a menu answer: an entry at the top is level 1. An answer
// nested deeper does not decode.
inline constexpr std::size_t kMaxMenuDepth = 16;

// Decoding: the body must be one JSON object; a required member that is missing, null or of another
// type fails the whole record; an optional member is absent when missing or null; other keys are ignored.
std::optional<HeartbeatResponse> decodeHeartbeatResponse(std::string_view body);
std::optional<OverlayStatusResponse> decodeOverlayStatusResponse(std::string_view body);
std::optional<ContextMenuResponse> decodeContextMenuResponse(std::string_view body);
std::optional<RemoteCommand> decodeRemoteCommand(std::string_view body);

// Compact JSON; absent members are left out. Nothing when a text is not valid UTF-8.
std::optional<std::string> encodeRemoteCommand(const RemoteCommand& command);

}  // namespace overmark
