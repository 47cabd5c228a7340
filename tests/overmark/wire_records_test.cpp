// Decoding of the loopback records and the encoding of commands.
#include <gtest/gtest.h>

#include <string>

#include "extension_client.h"
#include "wire_records.h"

namespace overmark {
namespace {

using Strings = std::vector<std::string>;

// One row of the decoding table. An expected nullopt means that the body as a whole must be
// refused, not decoded in part.
struct HeartbeatCase {
  const char* name;
  std::string body;
  std::optional<HeartbeatResponse> expected;
};

TEST(WireRecords, DecodesHeartbeatResponse) {
  // Members are set by position: monitored path, refresh flag, changed paths, additional paths.
  // The last one is optional, and its absence is a different value from an empty list.
  const HeartbeatResponse plain{"/m", false, {"/m/a", "/m/b"}, std::nullopt};
  const HeartbeatResponse withExtra{"/m", true, {}, Strings{"/x", "/y"}};
  const HeartbeatResponse emptyExtra{"/m", false, {}, Strings{}};
  // The first rows cover what is accepted: a missing or null additional_monitor_paths decodes to
  // nullopt, an empty array to a present, empty list, and unknown keys are skipped. The other rows
  // each spoil one thing. Values are not converted, so 1 or "true" is no boolean, and one wrong
  // element in a list fails the whole answer. Text after the closing brace and bytes that are not
  // UTF-8 are refused too.
  const HeartbeatCase cases[] = {
      {"all members", R"({"monitor_path":"/m","need_refresh_all":true,"last_changed_path":[],
                          "additional_monitor_paths":["/x","/y"]})", withExtra},
      {"additional missing", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":["/m/a","/m/b"]})",
       plain},
      {"additional null", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":["/m/a","/m/b"],
                             "additional_monitor_paths":null})", plain},
      {"additional empty", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":[],
                              "additional_monitor_paths":[]})", emptyExtra},
      {"unknown keys ignored", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":["/m/a","/m/b"],
                                  "extra":{"deep":[1,2,{"x":null}]},"version":3})", plain},
      {"monitor_path missing", R"({"need_refresh_all":false,"last_changed_path":[]})", std::nullopt},
      {"monitor_path null", R"({"monitor_path":null,"need_refresh_all":false,"last_changed_path":[]})", std::nullopt},
      {"monitor_path number", R"({"monitor_path":7,"need_refresh_all":false,"last_changed_path":[]})", std::nullopt},
      {"need_refresh_all missing", R"({"monitor_path":"/m","last_changed_path":[]})", std::nullopt},
      {"need_refresh_all as 1", R"({"monitor_path":"/m","need_refresh_all":1,"last_changed_path":[]})", std::nullopt},
      {"need_refresh_all as text", R"({"monitor_path":"/m","need_refresh_all":"true","last_changed_path":[]})",
       std::nullopt},
      {"last_changed_path missing", R"({"monitor_path":"/m","need_refresh_all":false})", std::nullopt},
      {"last_changed_path null", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":null})",
       std::nullopt},
      {"last_changed_path with a number", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":["/a",1]})",
       std::nullopt},
      {"last_changed_path with a null", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":[null]})",
       std::nullopt},
      {"additional not an array", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":[],
                                     "additional_monitor_paths":"/x"})", std::nullopt},
      {"additional with a number", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":[],
                                      "additional_monitor_paths":[3]})", std::nullopt},
      {"array at the top", R"([{"monitor_path":"/m","need_refresh_all":false,"last_changed_path":[]}])", std::nullopt},
      {"empty body", "", std::nullopt},
      {"null body", "null", std::nullopt},
      {"truncated", R"({"monitor_path":"/m","need_refresh_all":false,"last_chan)", std::nullopt},
      {"text after the object", R"({"monitor_path":"/m","need_refresh_all":false,"last_changed_path":[]} x)",
       std::nullopt},
      {"invalid UTF-8", "{\"monitor_path\":\"/m\xff\",\"need_refresh_all\":false,\"last_changed_path\":[]}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing the optionals covers both outcomes at once: two empty ones are equal, and two
    // present ones compare their records.
    EXPECT_EQ(decodeHeartbeatResponse(c.body), c.expected) << c.name;
  }
}

TEST(WireRecords, DecodesOverlayStatusResponseAsFreeText) {
  // Any string is accepted as it stands, the empty one included, so an unknown status is not a
  // decoding error. A missing, null or non-string value is one.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"overlay_status":"synced"})", "synced"},
      {R"({"overlay_status":"Synced-ish","other":1})", "Synced-ish"},  // mapped only afterwards
      {R"({"overlay_status":""})", ""},
      {R"({"overlay_status":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"overlay_status":2})", std::nullopt},
      {R"({"overlay_status":["synced"]})", std::nullopt},
  };
  for (const auto& [body, expected] : cases) {
    const auto decoded = decodeOverlayStatusResponse(body);
    // This must be an ASSERT: the lines below read *expected, which is only allowed when both
    // sides hold a value.
    ASSERT_EQ(decoded.has_value(), expected.has_value()) << body;
    if (decoded) {
      EXPECT_EQ(decoded->overlayStatus, *expected) << body;
    }
  }
}

// Builds the text by hand, so that depths the decoder refuses can be made as well. For levels = 2
// the result is one "level" entry whose sub_menu holds the "leaf" entry.
std::string nestedMenu(std::size_t levels) {
  // `levels` entries, each the only sub-menu entry of the one above; the deepest carries a command.
  std::string body = R"({"context_menus":[)";
  // Counting from 1 gives levels - 1 wrappers, as the leaf is itself a level; 0 and 1 therefore
  // yield the same text.
  for (std::size_t i = 1; i < levels; ++i) body += R"({"text":"level","sub_menu":[)";
  body += R"({"text":"leaf","command":"{\"action_type\":262}"})";
  // Closes as many sub_menu arrays and entries as were opened above; the last two characters added
  // at the return close context_menus and the outer object.
  for (std::size_t i = 1; i < levels; ++i) body += "]}";
  return body + "]}";
}

TEST(WireRecords, DecodesContextMenuResponse) {
  // A command is JSON text inside a JSON string. Decoding the menu removes one layer of escaping
  // and leaves the inner text for decodeRemoteCommand to parse.
  const ContextMenu lock{"Lock", R"({"action_type":262})", std::nullopt};
  const ContextMenu share{"Share", std::nullopt, std::vector<ContextMenu>{lock}};
  const ContextMenu bare{"Bare", std::nullopt, std::nullopt};
  // A present but empty sub-menu must stay distinct from nullopt, which stands for an entry that
  // has none.
  const ContextMenu emptySub{"Empty", R"({"action_type":261})", std::vector<ContextMenu>{}};
  struct Case {
    const char* name;
    std::string body;
    std::optional<ContextMenuResponse> expected;
  };
  // Only text is required in an entry; command and sub_menu may be missing or null, and unknown
  // keys such as icon are skipped. A fault at any depth refuses the whole answer: in the row with
  // Bare and Lock, the valid first entry is not returned either.
  const Case cases[] = {
      {"nested entries",
       R"({"context_menus":[{"text":"Share","sub_menu":[{"text":"Lock","command":"{\"action_type\":262}"}]},
                            {"text":"Bare"}]})",
       ContextMenuResponse{{share, bare}}},
      {"nulls are absent", R"({"context_menus":[{"text":"Bare","command":null,"sub_menu":null,"icon":"x"}]})",
       ContextMenuResponse{{bare}}},
      {"empty sub_menu stays present",
       R"({"context_menus":[{"text":"Empty","command":"{\"action_type\":261}","sub_menu":[]}]})",
       ContextMenuResponse{{emptySub}}},
      {"no entries", R"({"context_menus":[]})", ContextMenuResponse{}},
      {"command as an object fails the whole answer",
       R"({"context_menus":[{"text":"Bare"},{"text":"Lock","command":{"action_type":262}}]})", std::nullopt},
      {"text missing deep inside",
       R"({"context_menus":[{"text":"Share","sub_menu":[{"command":"{\"action_type\":262}"}]}]})", std::nullopt},
      {"text null", R"({"context_menus":[{"text":null}]})", std::nullopt},
      {"entry not an object", R"({"context_menus":["Share"]})", std::nullopt},
      {"sub_menu not an array", R"({"context_menus":[{"text":"Share","sub_menu":{"text":"Lock"}}]})", std::nullopt},
      {"context_menus missing", R"({"menus":[]})", std::nullopt},
      {"context_menus null", R"({"context_menus":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeContextMenuResponse(c.body), c.expected) << c.name;
  }
}

TEST(WireRecords, MenuNestingIsCapped) {
  // Exactly kMaxMenuDepth levels is the deepest menu that must still decode.
  const auto deepest = decodeContextMenuResponse(nestedMenu(kMaxMenuDepth));
  ASSERT_TRUE(deepest.has_value());
  // Points into the menu held by deepest, so it is valid only while that object lives unchanged.
  const ContextMenu* entry = &deepest->contextMenus.front();
  // Takes kMaxMenuDepth - 1 steps down, starting from the top entry at level 1, and so ends on the
  // leaf. Reaching it shows that no level was cut off.
  for (std::size_t level = 1; level < kMaxMenuDepth; ++level) entry = &entry->subMenu->front();
  EXPECT_EQ(entry->text, "leaf");

  // One level more is refused altogether rather than shortened to the cap.
  EXPECT_FALSE(decodeContextMenuResponse(nestedMenu(kMaxMenuDepth + 1)).has_value());
  // Far too deep: refused without exhausting the stack.
  EXPECT_FALSE(decodeContextMenuResponse(nestedMenu(20000)).has_value());
}

TEST(WireRecords, DecodesRemoteCommand) {
  struct Case {
    std::string body;
    std::optional<RemoteCommand> expected;
  };
  // action_type is required and must be an integer that fits 64 signed bits: 9223372036854775807
  // is the highest, and one more is refused instead of wrapping round. A fraction such as 262.0 is
  // refused even though its value is whole. A negative or unknown number still decodes, because
  // matching it to a command type is a separate step. The last row is a JSON string that contains
  // a command, which must not be unwrapped.
  const Case cases[] = {
      {R"({"action_type":262})", RemoteCommand{262, std::nullopt, std::nullopt}},
      {R"({"action_type":266,"path_list":["/a","/b"],"path":"/a","x":[1]})", RemoteCommand{266, Strings{"/a", "/b"}, "/a"}},
      {R"({"action_type":-1,"path":null,"path_list":null})", RemoteCommand{-1, std::nullopt, std::nullopt}},
      {R"({"action_type":9223372036854775807})", RemoteCommand{INT64_MAX, std::nullopt, std::nullopt}},
      {R"({"action_type":9223372036854775808})", std::nullopt},
      {R"({"action_type":"262"})", std::nullopt},
      {R"({"action_type":262.0})", std::nullopt},
      {R"({"action_type":true})", std::nullopt},
      {R"({"action_type":null})", std::nullopt},
      {R"({"path":"/a"})", std::nullopt},
      {R"({"action_type":262,"path":["/a"]})", std::nullopt},
      {R"({"action_type":266,"path_list":"/a"})", std::nullopt},
      {R"("{\"action_type\":262}")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeRemoteCommand(c.body), c.expected) << c.body;
  }
}

TEST(WireRecords, BuildCommand) {
  using Selection = std::optional<std::vector<FileURL>>;
  // Makes a present selection from plain paths. select({}) is present but empty, which
  // buildCommand must tell apart from nullopt for an upload.
  auto select = [](std::initializer_list<const char*> paths) {
    std::vector<FileURL> urls;
    for (const char* path : paths) urls.push_back(FileURL::fromPath(path));
    return Selection(urls);
  };
  struct Case {
    RemoteCommandType type;
    Selection selection;
    std::optional<std::string> expected;
  };
  // An upload sends the whole selection as path_list, and an empty selection still sends an empty
  // list. Lock sends just the first path, so /m/x and /m/y give "path":"/m/x", and it leaves the
  // key out when there is none. The folder path /m/d/ loses its final slash. Quotes and
  // backslashes are escaped, while UTF-8 bytes pass through unchanged. One path that is not UTF-8
  // stops the command, even when others in the selection are fine.
  const Case cases[] = {
      {RemoteCommandType::upload, select({"/m/x", "/m/y"}), R"({"action_type":266,"path_list":["/m/x","/m/y"]})"},
      {RemoteCommandType::upload, select({}), R"({"action_type":266,"path_list":[]})"},
      {RemoteCommandType::upload, std::nullopt, R"({"action_type":266})"},
      {RemoteCommandType::lock, select({"/m/x", "/m/y"}), R"({"action_type":262,"path":"/m/x"})"},
      {RemoteCommandType::lock, select({}), R"({"action_type":262})"},
      {RemoteCommandType::lock, std::nullopt, R"({"action_type":262})"},
      {RemoteCommandType::syncFolder, select({"/m/d/"}), R"({"action_type":280,"path":"/m/d"})"},
      {RemoteCommandType::shareByLink, select({"/m/say \"hi\"\\x"}), R"({"action_type":260,"path":"/m/say \"hi\"\\x"})"},
      {RemoteCommandType::showHistory, select({"/m/caf\xC3\xA9"}), "{\"action_type\":264,\"path\":\"/m/caf\xC3\xA9\"}"},
      {RemoteCommandType::showOnClient, select({"/m/bad\xFF"}), std::nullopt},  // not UTF-8: no command
      {RemoteCommandType::upload, select({"/m/ok", "/m/bad\xC3"}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtensionClient::buildCommand(c.type, c.selection), c.expected)
        << static_cast<int>(c.type) << " " << c.expected.value_or("(nothing)");
  }

  // These numbers are the wire format shared with the endpoint, so they are spelled out here
  // instead of being taken from the enum.
  const std::pair<RemoteCommandType, std::int64_t> codes[] = {
      {RemoteCommandType::shareByLink, 260}, {RemoteCommandType::showOnClient, 261},
      {RemoteCommandType::lock, 262},        {RemoteCommandType::unlock, 263},
      {RemoteCommandType::showHistory, 264}, {RemoteCommandType::shareToColleague, 265},
      {RemoteCommandType::upload, 266},      {RemoteCommandType::syncFolder, 280}};
  // Goes the full way round: type to command text, text to number, number back to type. No
  // selection is given, since only the number matters here.
  for (const auto& [type, code] : codes) {
    const auto built = ExtensionClient::buildCommand(type, std::nullopt);
    ASSERT_TRUE(built);
    const auto decoded = decodeRemoteCommand(*built);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->actionType, code);
    EXPECT_EQ(remoteCommandTypeFromActionType(code), type);
  }
  // 267 falls in the gap between 266 and 280; a number without a type must give nothing, not the
  // nearest one.
  EXPECT_EQ(remoteCommandTypeFromActionType(267), std::nullopt);
}

TEST(WireRecords, OverlayStatusRawTextsMatchExactly) {
  // Going over kAllOverlayStatuses rather than a list written here means a status added to it is
  // checked as well.
  for (const OverlayStatus status : kAllOverlayStatuses) {
    EXPECT_EQ(overlayStatusFromRawValue(rawValue(status)), status);
  }
  // Near misses in case, trailing space and length: the lookup neither trims nor folds case.
  for (const char* other : {"Synced", "synced ", "", "unknow", "SYNCING"}) {
    EXPECT_EQ(overlayStatusFromRawValue(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace overmark
