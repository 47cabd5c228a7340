// The loopback client against a recording fake endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "extension_client.h"
#include "fake_endpoint.h"
#include "overmark_fixtures.h"

namespace overmark {
namespace {

using test::FakeEndpoint;
using Clock = std::chrono::steady_clock;

FileURL url(const std::string& path) { return FileURL::fromPath(path); }

std::vector<FileURL> urls(std::initializer_list<const char*> paths) {
  std::vector<FileURL> list;
  for (const char* path : paths) list.push_back(url(path));
  return list;
}

// An absent list and an empty one both give an empty result, so tests that care about the
// difference check has_value() themselves.
std::vector<std::string> pathsOf(const std::optional<std::vector<FileURL>>& list) {
  std::vector<std::string> paths;
  if (list) {
    for (const auto& item : *list) paths.push_back(item.path());
  }
  return paths;
}

// A folder counts as its own ancestor, and a match must end at a component border: "/a/b" contains
// "/a/b/c/d" but not "/a/bc". Doubled and trailing slashes make no difference.
TEST(IsAncestor, ComparesWholeNormalisedComponents) {
  // The same visible name in two encodings: one code point here, a plain "e" with a combining
  // accent on the next line. The two must match in either direction, while "cafe" without an
  // accent must not.
  const std::string nfc = "/Users/caf\xC3\xA9";    // U+00E9
  const std::string nfd = "/Users/cafe\xCC\x81";   // e + U+0301
  struct Case {
    std::string folder;
    std::string item;
    bool expected;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c/d", true},
      {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},
      {"/", "/anything/below", true},
      {"/", "/", true},
      {"/a/b/", "/a/b", true},
      {"/a//b", "/a/b/c", true},
      {"/a/b", "a/b/c", false},  // a relative path is not below an absolute one
      {"", "/a", false},         // an empty path is no folder
      {nfc, nfd + "/doc.txt", true},
      {nfd, nfc, true},
      {nfc, "/Users/cafe/doc.txt", false},
      {"/x\xFF", "/x\xFF/y", true},  // not UTF-8: compared byte for byte
      {"/x\xFF", "/x\xFE/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAncestor(url(c.folder), url(c.item)), c.expected) << c.folder << " / " << c.item;
  }
}

// A client connected to a fake endpoint. The order of the members matters, since the client's
// initialiser reads the endpoint's port. The client starts without any folders, so most tests call
// knowFolders() first; until a heartbeat has succeeded, the other calls send nothing.
class ClientTest : public ::testing::Test {
 protected:
  // Runs one heartbeat whose answer holds the given folders.
  void knowFolders(const std::string& monitor, const std::string& additionalJson = "") {
    endpoint.answer("/heartbeat", FakeEndpoint::heartbeatBody(monitor, false, "[]", additionalJson));
    // A failed ASSERT inside a helper only leaves the helper, so the calling test goes on and may
    // report follow-up failures.
    ASSERT_TRUE(client.heartbeat().has_value());
  }

  test::ScopedLog logs;
  FakeEndpoint endpoint;
  ExtensionClient client{endpoint.port()};
};

// Fixes the method, path, content type and body of the four kinds of request. The heartbeat from
// knowFolders() is the first one recorded.
TEST_F(ClientTest, RequestShapes) {
  knowFolders("/m");
  endpoint.answer("/overlay_status", R"({"overlay_status":"locked"})");
  endpoint.answer("/context_menu", R"({"context_menus":[]})");
  endpoint.answer("/remote_call", "");

  EXPECT_EQ(client.getOverlayStatus(url("/m/caf\xC3\xA9 \"1\"")), OverlayStatus::locked);
  EXPECT_TRUE(client.getContextMenu(urls({"/m/a", "/elsewhere/b"})).empty());
  // The command is itself JSON text and is sent as a string value, so its quotes arrive escaped in
  // the expected body below.
  client.remoteCall(R"({"action_type":262,"path":"/m/a"})");

  const auto requests = endpoint.server.requests();
  // The indexes used below, 0 to 3, are valid only if this holds.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/heartbeat");
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(requests[0].body, "");

  const std::pair<const char*, std::string> posts[] = {
      {"/overlay_status", "{\"path\":\"/m/caf\xC3\xA9 \\\"1\\\"\"}"},
      {"/context_menu", R"({"paths":["/m/a","/elsewhere/b"]})"},
      {"/remote_call", R"({"command":"{\"action_type\":262,\"path\":\"/m/a\"}"})"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Skips the heartbeat at index 0, so posts[0] is compared with the second request.
    const auto& request = requests[i + 1];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, posts[i].first);
    // Comparing the full list of values also shows that the header is sent once and not repeated.
    EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.body, posts[i].second);
  }
  EXPECT_TRUE(logs.log->lines().empty());
}

// The client has no monitored folder yet, so it must answer with its fallbacks and leave the
// endpoint alone.
TEST_F(ClientTest, NothingIsAskedBeforeTheFirstHeartbeat) {
  EXPECT_EQ(client.getOverlayStatus(url("/m/a")), OverlayStatus::unknown);
  EXPECT_TRUE(client.getContextMenu(urls({"/m/a"})).empty());
  client.remoteCall(R"({"action_type":262})");
  EXPECT_EQ(endpoint.server.requests().size(), 0u);
}

// An item is asked about if it is a monitored folder or lies below one, and additional folders
// count just like the main one. A parent of a monitored folder, such as "/a" or "/", is outside.
TEST_F(ClientTest, OnlyItemsInsideMonitoredFoldersAreAskedAbout) {
  knowFolders("/a/b", R"(["/f1","/f2"])");
  endpoint.answer("/overlay_status", R"({"overlay_status":"syncing"})");
  const std::pair<const char*, bool> cases[] = {
      {"/a/b", true}, {"/a/b/c/d", true}, {"/a/bc", false}, {"/a", false},
      {"/f2/x", true}, {"/f1", true}, {"/f3/x", false}, {"/", false},
  };
  for (const auto& [item, asked] : cases) {
    // Each item is counted on its own; without this the count of 1 would grow from case to case.
    endpoint.server.clear_requests();
    // The endpoint would answer "syncing" for any item, so "unknown" shows that the client decided
    // by itself.
    EXPECT_EQ(client.getOverlayStatus(url(item)), asked ? OverlayStatus::syncing : OverlayStatus::unknown) << item;
    EXPECT_EQ(endpoint.server.count("/overlay_status"), asked ? 1u : 0u) << item;
  }
}

// Two fallbacks are kept apart. A string that is not one of the known words counts as synced, and
// the match is case sensitive, so "Locked" is such a string. A null or missing value, or a body
// that is not JSON, gives unknown.
TEST_F(ClientTest, OverlayStatusAnswers) {
  knowFolders("/m");
  const std::pair<std::string, OverlayStatus> cases[] = {
      {R"({"overlay_status":"syncing"})", OverlayStatus::syncing},
      {R"({"overlay_status":"synced"})", OverlayStatus::synced},
      {R"({"overlay_status":"conflict"})", OverlayStatus::conflict},
      {R"({"overlay_status":"forbidden"})", OverlayStatus::forbidden},
      {R"({"overlay_status":"locked"})", OverlayStatus::locked},
      {R"({"overlay_status":"encryption"})", OverlayStatus::encryption},
      {R"({"overlay_status":"unknown"})", OverlayStatus::unknown},
      {R"({"overlay_status":"synched"})", OverlayStatus::synced},  // an unexpected word
      {R"({"overlay_status":"Locked"})", OverlayStatus::synced},
      {R"({"overlay_status":null})", OverlayStatus::unknown},
      {R"({"state":"locked"})", OverlayStatus::unknown},
      {"", OverlayStatus::unknown},
      {"<html>busy</html>", OverlayStatus::unknown},
  };
  for (const auto& [body, expected] : cases) {
    endpoint.answer("/overlay_status", body);
    EXPECT_EQ(client.getOverlayStatus(url("/m/file")), expected) << body;
  }
}

// The body decides, not the status code: a usable answer sent with 500 or 503 is taken as if it
// had come with 200.
TEST_F(ClientTest, AnswerWithErrorStatusIsStillUsed) {
  endpoint.answer("/heartbeat", FakeEndpoint::heartbeatBody("/m", false, "[]"), 500);
  ASSERT_TRUE(client.heartbeat().has_value());
  endpoint.answer("/overlay_status", R"({"overlay_status":"conflict"})", 500);
  EXPECT_EQ(client.getOverlayStatus(url("/m/x")), OverlayStatus::conflict);
  endpoint.answer("/context_menu", R"({"context_menus":[{"text":"Lock"}]})", 503);
  EXPECT_EQ(client.getContextMenu(urls({"/m/x"})).size(), 1u);
}

TEST_F(ClientTest, ContextMenuFallbacks) {
  // Set up before the first call, so the empty menu on the next line comes from the missing folder
  // and not from a missing answer.
  endpoint.answer("/context_menu", R"({"context_menus":[{"text":"Lock","command":"{\"action_type\":262}"}]})");
  EXPECT_TRUE(client.getContextMenu(urls({"/m/x"})).empty());  // no monitored folder yet
  knowFolders("/m");
  EXPECT_TRUE(client.getContextMenu(std::nullopt).empty());
  EXPECT_TRUE(client.getContextMenu(std::vector<FileURL>{}).empty());
  // Covers all three calls above: no folder known, no selection, and an empty selection each end
  // without a request.
  EXPECT_EQ(endpoint.server.count("/context_menu"), 0u);

  // The selection is not checked against the monitored folders.
  ASSERT_EQ(client.getContextMenu(urls({"/outside/x"})).size(), 1u);

  // The command is an object here instead of a string. The request is still made, which brings the
  // count to 2, but the answer is rejected and the menu stays empty.
  endpoint.answer("/context_menu", R"({"context_menus":[{"text":"Lock","command":{"action_type":262}}]})");
  EXPECT_TRUE(client.getContextMenu(urls({"/m/x"})).empty());
  EXPECT_EQ(endpoint.server.count("/context_menu"), 2u);
}

// Each heartbeat replaces what the one before it left behind. The folders come back without their
// trailing slash, so "/m/" is kept as "/m" and "/y/" as "/y".
TEST_F(ClientTest, HeartbeatKeepsTheFoldersOfItsAnswer) {
  endpoint.answer("/heartbeat",
                  FakeEndpoint::heartbeatBody("/m/", true, R"(["/m/a"])", R"(["/x","/y/"])"));
  const auto response = client.heartbeat();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->needRefreshAll);
  EXPECT_EQ(client.monitorPath()->path(), "/m");
  EXPECT_EQ(pathsOf(client.additionalMonitorPaths()), (std::vector<std::string>{"/x", "/y"}));

  // Null and missing leave the additional folders absent; an empty array leaves them present and empty.
  endpoint.answer("/heartbeat", R"({"monitor_path":"/n","need_refresh_all":false,"last_changed_path":[],
                                    "additional_monitor_paths":null})");
  ASSERT_TRUE(client.heartbeat());
  EXPECT_EQ(client.monitorPath()->path(), "/n");
  EXPECT_FALSE(client.additionalMonitorPaths().has_value());
  knowFolders("/n", "[]");
  // Present but empty differs from absent, which is why has_value() is checked before the list is
  // opened.
  ASSERT_TRUE(client.additionalMonitorPaths().has_value());
  EXPECT_TRUE(client.additionalMonitorPaths()->empty());

  // An answer without "last_changed_path" fails as a whole and the folders are forgotten.
  knowFolders("/n", R"(["/x"])");
  endpoint.answer("/heartbeat", R"({"monitor_path":"/n","need_refresh_all":false})");
  EXPECT_FALSE(client.heartbeat().has_value());
  EXPECT_FALSE(client.monitorPath().has_value());
  EXPECT_FALSE(client.additionalMonitorPaths().has_value());
  EXPECT_TRUE(logs.log->lines().empty());  // a body that does not decode logs nothing
}

// A removal means that some folder of the previous answer is not in the current one. Counts do not
// matter: from "/A" to "/B", "/C" the list grows, yet "/A" is gone, so the result is true. From
// "/A", "/A" to "/A", "/B" nothing is lost, so it is false.
TEST_F(ClientTest, AdditionalFolderRemoval) {
  const std::string nfc = "\"/caf\xC3\xA9\"";
  const std::string nfd = "\"/cafe\xCC\x81\"";
  struct Case {
    const char* name;
    std::string previous;  // JSON array, or "" for absent
    std::string current;   // JSON array, "" for absent, "fail" for a failed heartbeat
    bool removed;
  };
  const Case cases[] = {
      {"one of two gone", R"(["/A","/B"])", R"(["/A"])", true},
      {"replaced while the list grew", R"(["/A"])", R"(["/B","/C"])", true},
      {"grew and kept everything", R"(["/A"])", R"(["/B","/A"])", false},
      {"reordered", R"(["/A","/B"])", R"(["/B","/A"])", false},
      {"one replaced", R"(["/A","/B"])", R"(["/A","/C"])", true},
      {"repeated entries", R"(["/A","/A"])", R"(["/A","/B"])", false},
      {"previous empty", "[]", R"(["/A"])", false},
      {"previous absent", "", "[]", false},
      {"now absent", R"(["/A"])", "", true},
      {"now empty", R"(["/A"])", "[]", true},
      {"heartbeat failed", R"(["/A"])", "fail", true},
      {"same folder in the other normal form", "[" + nfc + "]", "[" + nfd + "]", false},
      {"same folder with a trailing slash", R"(["/A/"])", R"(["/A"])", false},
  };
  for (const auto& c : cases) {
    // A new client per case, because the comparison uses the folders kept from the previous
    // heartbeat and would otherwise reach into the case before.
    ExtensionClient fresh(endpoint.port());
    endpoint.answer("/heartbeat", FakeEndpoint::heartbeatBody("/m", false, "[]", c.previous));
    ASSERT_TRUE(fresh.heartbeat()) << c.name;
    EXPECT_FALSE(fresh.hasAdditionalMonitorPathsRemoved()) << c.name;  // nothing before the first answer
    // An empty object is valid JSON but lacks the required fields, so this heartbeat fails. The
    // folders are then forgotten, which counts as removing them.
    endpoint.answer("/heartbeat", c.current == "fail" ? std::string("{}")
                                                      : FakeEndpoint::heartbeatBody("/m", false, "[]", c.current));
    EXPECT_EQ(fresh.heartbeat().has_value(), c.current != "fail") << c.name;
    EXPECT_EQ(fresh.hasAdditionalMonitorPathsRemoved(), c.removed) << c.name;
  }
}

TEST_F(ClientTest, RemoteCallNeedsAMonitoredFolder) {
  client.remoteCall(R"({"action_type":262})");
  EXPECT_EQ(endpoint.server.count("/remote_call"), 0u);
  knowFolders("/m");
  client.remoteCall(R"({"action_type":262})");
  // A JSON string has to be valid UTF-8, and the byte 0xFF never is. The count of one below
  // therefore belongs to the call before this one.
  client.remoteCall("\xFF not UTF-8");  // cannot be encoded: nothing sent
  const auto calls = endpoint.server.requests("/remote_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"command":"{\"action_type\":262}"})");
}

// A timeout has to have the same effect as any other failed heartbeat: the folders are dropped,
// the additional one counts as removed, and a single error line is logged.
TEST_F(ClientTest, StallingEndpointEndsAtTheDeadline) {
  knowFolders("/m", R"(["/x"])");
  endpoint.server.stall("/heartbeat");
  const auto started = Clock::now();
  EXPECT_FALSE(client.heartbeat().has_value());
  const auto elapsed = Clock::now() - started;
  // The time is taken before this, so releasing the held request does not count towards it, and no
  // failed check below can leave the request held.
  endpoint.server.release_stalls();
  // The lower bound shows that the client really waited for its deadline and did not fail early
  // for another reason.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));  // bounded by the deadline, not by the server
  EXPECT_FALSE(client.monitorPath().has_value());
  EXPECT_FALSE(client.additionalMonitorPaths().has_value());
  // "/x" was known before the failed heartbeat and there is no list after it.
  EXPECT_TRUE(client.hasAdditionalMonitorPathsRemoved());
  const auto errors = logs.log->starting("FinderSync request get error ");
  ASSERT_EQ(errors.size(), 1u);
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(errors[0].find("imed out"), std::string::npos) << errors[0];
}

TEST_F(ClientTest, RefusedConnectionFallsBack) {
  // Held by pointer so that the test can destroy the endpoint halfway through, while the client
  // that knows its port lives on.
  auto gone = std::make_unique<FakeEndpoint>();
  gone->answer("/heartbeat", FakeEndpoint::heartbeatBody("/m", false, "[]", R"(["/x"])"));
  ExtensionClient refused(gone->port());
  ASSERT_TRUE(refused.heartbeat());
  // The client must know a folder at this point, or the later check that it was forgotten would
  // prove nothing.
  ASSERT_TRUE(refused.monitorPath());
  gone.reset();  // nothing listens on the port any more

  EXPECT_FALSE(refused.heartbeat().has_value());
  EXPECT_FALSE(refused.monitorPath().has_value());
  EXPECT_FALSE(refused.additionalMonitorPaths().has_value());
  const auto errors = logs.log->starting("FinderSync request get error ");
  ASSERT_EQ(errors.size(), 1u);
  // Written without its first letter to match either case of the word.
  EXPECT_NE(errors[0].find("onnect"), std::string::npos) << errors[0];

  // With nothing known, the queries answer without a request (and without a further log line).
  EXPECT_EQ(refused.getOverlayStatus(url("/m/a")), OverlayStatus::unknown);
  EXPECT_TRUE(refused.getContextMenu(urls({"/m/a"})).empty());
  refused.remoteCall(R"({"action_type":262})");
  EXPECT_EQ(logs.log->starting("FinderSync request get error ").size(), 1u);
}

// The limit is inclusive: a body of exactly that many bytes is accepted and one byte more is
// refused.
TEST_F(ClientTest, AnswerBodiesAreCapped) {
  std::string atCap = FakeEndpoint::heartbeatBody("/m", false, "[]");
  // JSON allows white space after the value, so padding with spaces reaches the exact size without
  // changing the content.
  atCap.append(constant::kMaxAnswerBytes - atCap.size(), ' ');
  endpoint.answer("/heartbeat", atCap);
  EXPECT_TRUE(client.heartbeat().has_value());

  // The added space leaves the JSON valid, so only the size can be the reason for the failure;
  // 1048576 in the message below is 1024 * 1024.
  endpoint.answer("/heartbeat", atCap + " ");
  EXPECT_FALSE(client.heartbeat().has_value());
  const auto errors = logs.log->starting("FinderSync request get error ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("answer body larger than 1048576 bytes"), std::string::npos) << errors[0];
}

// The redirect leads to a path that would give a valid heartbeat, so a client that followed it
// would succeed and be noticed twice: by the result and by the request count.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
  endpoint.server.on("GET", "/heartbeat", [this](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/elsewhere");
  });
  endpoint.server.on("GET", "/elsewhere", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(FakeEndpoint::heartbeatBody("/m", false, "[]"), "application/json");
  });
  EXPECT_FALSE(client.heartbeat().has_value());
  EXPECT_EQ(endpoint.server.count("/elsewhere"), 0u);
}

// If the client obeyed the proxy variables, its heartbeat would go to port 9 instead of the
// endpoint, and knowFolders() would fail.
TEST_F(ClientTest, ProxySettingsAreIgnored) {
  struct ProxyEnvironment {
    ProxyEnvironment() {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://127.0.0.1:9", 1);
      }
      ::unsetenv("no_proxy");
      ::unsetenv("NO_PROXY");
    }
    ~ProxyEnvironment() {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    }
  } proxy;
  knowFolders("/m");
  EXPECT_EQ(endpoint.server.count("/heartbeat"), 1u);
}

}  // namespace
}  // namespace overmark
