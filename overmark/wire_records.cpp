/*
 * Converts JSON bodies into records, and commands back into JSON. Each decoder parses without
 * exceptions and reads members through helpers that return false on a wrong shape; the first false
 * turns the whole answer into nothing, so a caller never sees a half-filled record. Status texts
 * and command codes are translated separately, through two constant tables searched in either
 * direction, so a decoded record can still hold a text or number that the tables do not list.
 */
#include "wire_records.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace overmark {
namespace {

using nlohmann::json;

struct StatusName {
  OverlayStatus status;
  std::string_view raw;
};

// Serves both directions. A new status needs a row here and a larger array size; without a row,
// rawValue() reports it as "unknown".
constexpr std::array<StatusName, 7> kStatusNames = {{{OverlayStatus::unknown, "unknown"},
                                                     {OverlayStatus::syncing, "syncing"},
                                                     {OverlayStatus::synced, "synced"},
                                                     {OverlayStatus::conflict, "conflict"},
                                                     {OverlayStatus::forbidden, "forbidden"},
                                                     {OverlayStatus::locked, "locked"},
                                                     {OverlayStatus::encryption, "encryption"}}};

struct CommandCode {
  RemoteCommandType type;
  std::int64_t actionType;
};

// These numbers travel as "action_type", so they are independent of the enum's order and not
// contiguous: 266 is followed by 280.
constexpr std::array<CommandCode, 8> kCommandCodes = {{{RemoteCommandType::shareByLink, 260},
                                                       {RemoteCommandType::showOnClient, 261},
                                                       {RemoteCommandType::lock, 262},
                                                       {RemoteCommandType::unlock, 263},
                                                       {RemoteCommandType::showHistory, 264},
                                                       {RemoteCommandType::shareToColleague, 265},
                                                       {RemoteCommandType::upload, 266},
                                                       {RemoteCommandType::syncFolder, 280}}};

// A JSON object, or a discarded value when the body is not one.
json parseObject(std::string_view body) {
  // With exceptions off, malformed text yields a discarded value, which is not an object either,
  // so the one test below covers both bad JSON and valid JSON of another kind, such as "[1]".
  json value = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return json(json::value_t::discarded);
  return value;
}

// A member's value; none for a missing key or a null value.
struct Lookup {
  // Points into the object that was searched, so it must not outlive that object.
  const json* value = nullptr;
};

Lookup member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return {&*it};
}

bool readString(const json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// On failure `out` may keep the elements read so far: ["a", 1] returns false with "a" already
// stored. Callers must drop it then.
bool readStringArray(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

bool readInt64(const json& value, std::int64_t& out) {
  // The unsigned test has to come first, because is_number_integer() is also true for unsigned
  // values. A number above the int64 maximum, such as 9223372036854775808, is refused here instead
  // of wrapping to a negative one. Fractional numbers match neither test, so 262.0 fails too.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

bool requiredString(const json& object, const char* key, std::string& out) {
  const Lookup found = member(object, key);
  return found.value && readString(*found.value, out);
}

bool requiredStringArray(const json& object, const char* key, std::vector<std::string>& out) {
  const Lookup found = member(object, key);
  return found.value && readStringArray(*found.value, out);
}

// True means "nothing wrong", not "present": a missing or null member succeeds and leaves `out`
// untouched. The text goes through a local, so `out` is set only after a successful read.
bool optionalString(const json& object, const char* key, std::optional<std::string>& out) {
  const Lookup found = member(object, key);
  if (!found.value) return true;
  std::string text;
  if (!readString(*found.value, text)) return false;
  out = std::move(text);
  return true;
}

bool optionalStringArray(const json& object, const char* key, std::optional<std::vector<std::string>>& out) {
  const Lookup found = member(object, key);
  if (!found.value) return true;
  std::vector<std::string> list;
  if (!readStringArray(*found.value, list)) return false;
  out = std::move(list);
  return true;
}

// Declared ahead because readMenu() and readMenuList() call each other, one step for each level of
// nesting.
bool readMenuList(const json& value, std::size_t level, std::vector<ContextMenu>& out);

bool readMenu(const json& value, std::size_t level, ContextMenu& out) {
  // The level is tested per entry, before its submenu is read, which bounds the recursion. Entries
  // inside the "sub_menu" of a level 16 entry would be level 17 and fail the whole answer, while
  // an empty "sub_menu" array there still passes, as it has no entry to test.
  if (level > kMaxMenuDepth || !value.is_object()) return false;
  if (!requiredString(value, "text", out.text)) return false;
  if (!optionalString(value, "command", out.command)) return false;
  const Lookup sub = member(value, "sub_menu");
  if (sub.value) {
    std::vector<ContextMenu> entries;
    if (!readMenuList(*sub.value, level + 1, entries)) return false;
    // An empty array is kept as a present, empty list, distinct from an entry without "sub_menu".
    out.subMenu = std::move(entries);
  }
  return true;
}

bool readMenuList(const json& value, std::size_t level, std::vector<ContextMenu>& out) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    ContextMenu entry;
    if (!readMenu(element, level, entry)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

std::string_view rawValue(OverlayStatus status) {
  for (const auto& name : kStatusNames) {
    if (name.status == status) return name.raw;
  }
  return "unknown";
}

std::optional<OverlayStatus> overlayStatusFromRawValue(std::string_view raw) {
  for (const auto& name : kStatusNames) {
    if (name.raw == raw) return name.status;
  }
  // The comparison is exact, so "Synced" finds nothing, and the caller decides what an unlisted
  // text means.
  return std::nullopt;
}

std::int64_t actionType(RemoteCommandType type) {
  for (const auto& code : kCommandCodes) {
    if (code.type == type) return code.actionType;
  }
  // No row uses 0, so this fallback does not translate back into a command type.
  return 0;
}

std::optional<RemoteCommandType> remoteCommandTypeFromActionType(std::int64_t value) {
  for (const auto& code : kCommandCodes) {
    if (code.actionType == value) return code.type;
  }
  return std::nullopt;
}

bool HeartbeatResponse::operator==(const HeartbeatResponse& other) const {
  // An absent list of additional paths differs from an empty one, so [] and a missing member
  // compare unequal.
  return monitorPath == other.monitorPath && needRefreshAll == other.needRefreshAll &&
         lastChangedPath == other.lastChangedPath && additionalMonitorPaths == other.additionalMonitorPaths;
}

bool ContextMenu::operator==(const ContextMenu& other) const {
  // Comparing the submenus calls this operator again for their entries, so whole trees are
  // compared, order included.
  return text == other.text && command == other.command && subMenu == other.subMenu;
}

bool RemoteCommand::operator==(const RemoteCommand& other) const {
  return actionType == other.actionType && pathList == other.pathList && path == other.path;
}

std::optional<HeartbeatResponse> decodeHeartbeatResponse(std::string_view body) {
  const json object = parseObject(body);
  if (object.is_discarded()) return std::nullopt;
  HeartbeatResponse response;
  if (!requiredString(object, "monitor_path", response.monitorPath)) return std::nullopt;
  const Lookup refresh = member(object, "need_refresh_all");
  // No conversion is tried: 1 or "true" in place of a boolean fails the record.
  if (!refresh.value || !refresh.value->is_boolean()) return std::nullopt;
  response.needRefreshAll = refresh.value->get<bool>();
  if (!requiredStringArray(object, "last_changed_path", response.lastChangedPath)) return std::nullopt;
  if (!optionalStringArray(object, "additional_monitor_paths", response.additionalMonitorPaths)) {
    return std::nullopt;
  }
  return response;
}

std::optional<OverlayStatusResponse> decodeOverlayStatusResponse(std::string_view body) {
  const json object = parseObject(body);
  if (object.is_discarded()) return std::nullopt;
  OverlayStatusResponse response;
  // Any string is accepted here, even one outside the status table.
  if (!requiredString(object, "overlay_status", response.overlayStatus)) return std::nullopt;
  return response;
}

std::optional<ContextMenuResponse> decodeContextMenuResponse(std::string_view body) {
  const json object = parseObject(body);
  if (object.is_discarded()) return std::nullopt;
  const Lookup menus = member(object, "context_menus");
  ContextMenuResponse response;
  // Top entries start at level 1, which the depth limit in readMenu() counts from.
  if (!menus.value || !readMenuList(*menus.value, 1, response.contextMenus)) return std::nullopt;
  return response;
}

std::optional<RemoteCommand> decodeRemoteCommand(std::string_view body) {
  const json object = parseObject(body);
  if (object.is_discarded()) return std::nullopt;
  RemoteCommand command;
  const Lookup type = member(object, "action_type");
  // Any number that fits int64 is accepted, listed in the command table or not;
  // remoteCommandTypeFromActionType() tells the two apart.
  if (!type.value || !readInt64(*type.value, command.actionType)) return std::nullopt;
  if (!optionalStringArray(object, "path_list", command.pathList)) return std::nullopt;
  if (!optionalString(object, "path", command.path)) return std::nullopt;
  return command;
}

std::optional<std::string> encodeRemoteCommand(const RemoteCommand& command) {
  json object = json::object();
  object["action_type"] = command.actionType;
  // A present but empty list is written as [], so it survives decoding as present. Code 262 with
  // the list "/a" and no path gives {"action_type":262,"path_list":["/a"]}.
  if (command.pathList) object["path_list"] = *command.pathList;
  if (command.path) object["path"] = *command.path;
  // Strings are checked only when dump() writes them, so the call that can throw for bad text is
  // this one, not the assignments above.
  try {
    return object.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // a text that is not valid UTF-8
  }
}

}  // namespace overmark
