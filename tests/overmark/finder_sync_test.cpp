// The extension against a recording file manager, a hand-stepped scheduler and a fake endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_endpoint.h"
#include "finder_sync.h"
#include "overmark_fixtures.h"
#include "support/temp_dir.h"

namespace overmark {
namespace {

using test::FakeEndpoint;
using Strings = std::vector<std::string>;
using Badges = std::vector<std::pair<std::string, std::string>>;

// The order is part of the check: the start-up test compares registration i with entry i, so this
// list must follow the order in which the extension registers its badges. The "unknown" state is
// absent because it has no badge of its own; it shows as an empty identifier.
const char* const kStatusNames[] = {"syncing", "synced", "conflict", "forbidden", "locked", "encryption"};

// Each test runs a real extension against the recording controller, the manual scheduler and the
// fake endpoint. No heartbeat is sent until tick() runs the pending work, which happens on the
// test's own thread, so the results can be checked as soon as tick() returns.
class FinderSyncTest : public ::testing::Test {
 protected:
  // The icon files must exist before start(), because badges are registered, with their images,
  // while the extension is created. The contents are plain text: the tests look only at whether an
  // image is empty and how many bytes it has.
  FinderSyncTest() {
    for (const char* name : kStatusNames) resources.write(std::string(name) + ".icns", "icns-image");
    resources.write("AppIcon.icns", "app-icon");
  }

  // The controller and scheduler members are read at the moment of the call, so a test can put new
  // ones in place first and get an extension bound to those.
  std::shared_ptr<FinderSync> start() {
    return FinderSync::create({controller, scheduler, platform::Bundle("/bundle/overmark", resources.path()),
                               endpoint.port()});
  }

  // Answers the next heartbeat with `body` and runs one tick.
  void tick(const std::string& body) {
    // The answer has to be in place before runNext(), since the heartbeat request is sent from
    // inside that call.
    endpoint.answer("/heartbeat", body);
    // Exactly one pending piece of work means that the previous tick rescheduled itself once,
    // neither stopping nor doubling. A fatal failure here leaves only tick(); the calling test
    // goes on.
    ASSERT_EQ(scheduler->pendingCount(), 1u);
    EXPECT_EQ(scheduler->nextDelay(), std::chrono::milliseconds(1000));
    ASSERT_TRUE(scheduler->runNext());
  }

  // Starts the extension and brings it to the connected state with monitored folder /m.
  std::shared_ptr<FinderSync> connected(const std::string& additionalJson = "") {
    auto extension = start();
    tick(FakeEndpoint::heartbeatBody("/m", false, "[]", additionalJson));
    // The first tick logs the new connection and refreshes the badges. Dropping those records lets
    // a test compare whole lists against its own steps. Badge registrations, the selection and the
    // endpoint's answers survive this clearing.
    controller->clear();
    logs.log->clear();
    endpoint.server.clear_requests();
    return extension;
  }

  std::vector<std::string> remoteCallBodies() const {
    std::vector<std::string> bodies;
    for (const auto& request : endpoint.server.requests("/remote_call")) bodies.push_back(request.body);
    return bodies;
  }

  static const Strings kRefresh;  // the watched folders withdrawn and given back

  test::ScopedLog logs;
  tidewell::test::TempDir resources;
  FakeEndpoint endpoint;
  std::shared_ptr<test::RecordingController> controller = std::make_shared<test::RecordingController>();
  std::shared_ptr<test::ManualScheduler> scheduler = std::make_shared<test::ManualScheduler>();
};

// One refresh is two setDirectoryURLs() calls, recorded as "" for the empty set and then "/" for
// the root. Start-up sets the folders once and so leaves only "/", which tells the two apart.
const Strings FinderSyncTest::kRefresh = {"", "/"};

TEST_F(FinderSyncTest, StartUpRegistersFolderAndBadgesThenSchedulesTheHeartbeat) {
  // Removed before start() so that one of the six icons fails to load. The badge is still
  // registered, with an empty image, and a single log line reports it.
  std::filesystem::remove(resources / "locked.icns");
  auto extension = start();

  EXPECT_EQ(logs.log->lines(), (Strings{"FinderSync launched from /bundle/overmark",
                                        "FinderSync fail to load icon for status locked"}));
  EXPECT_EQ(controller->directoryHistory(), Strings{"/"});
  const auto registrations = controller->registrations();
  ASSERT_EQ(registrations.size(), 6u);
  for (std::size_t i = 0; i < registrations.size(); ++i) {
    EXPECT_EQ(registrations[i].identifier, kStatusNames[i]);
    EXPECT_EQ(registrations[i].label, kStatusNames[i]);
    EXPECT_EQ(registrations[i].emptyImage, std::string(kStatusNames[i]) == "locked");
  }
  EXPECT_EQ(scheduler->pendingCount(), 1u);
  EXPECT_EQ(scheduler->nextDelay(), std::chrono::milliseconds(1000));
  EXPECT_EQ(endpoint.server.requests().size(), 0u);  // the first heartbeat waits for its tick
}

TEST_F(FinderSyncTest, ConnectionChangesAreLoggedAndRefreshAllBadges) {
  auto extension = start();
  controller->clear();
  logs.log->clear();

  tick(FakeEndpoint::heartbeatBody("/m", false, R"(["/m/a"])"));
  EXPECT_EQ(logs.log->lines(), (Strings{"FinderSync status changed False -> True", "FinderSync monitor path: /m"}));
  EXPECT_EQ(controller->directoryHistory(), kRefresh);
  EXPECT_EQ(endpoint.server.count("/overlay_status"), 0u);  // the refresh stands for the changed paths

  controller->clear();
  logs.log->clear();
  // The reply still has status 200 and is valid JSON, so it is the missing content, not a failed
  // request, that ends the connection.
  tick("{}");  // the application stops answering with a usable record
  EXPECT_EQ(logs.log->lines(), (Strings{"FinderSync status changed True -> False", "FinderSync monitor path: nil"}));
  EXPECT_EQ(controller->directoryHistory(), kRefresh);

  // The refresh makes the file manager ask again: every item is now without a badge, without a request.
  extension->requestBadgeIdentifier(FileURL::fromPath("/m/a"));
  EXPECT_EQ(controller->badges(), (Badges{{"/m/a", ""}}));
  EXPECT_EQ(logs.log->lines().back(), "FinderSync path:/m/a status:unknown");
  EXPECT_EQ(endpoint.server.count("/overlay_status"), 0u);

  controller->clear();
  logs.log->clear();
  tick("{}");  // still disconnected: nothing happens
  EXPECT_TRUE(logs.log->lines().empty());
  EXPECT_TRUE(controller->directoryHistory().empty());
  // The heartbeat is rescheduled while disconnected too; otherwise the extension could never
  // connect again.
  EXPECT_EQ(scheduler->pendingCount(), 1u);
}

TEST_F(FinderSyncTest, ConnectedTickUpdatesChangedPaths) {
  auto extension = connected();
  // This one answer serves every path, so the empty badge expected for /outside/b can only come
  // from the client's own folder check.
  endpoint.answer("/overlay_status", R"({"overlay_status":"locked"})");
  tick(FakeEndpoint::heartbeatBody("/m", false, R"(["/m/a","/outside/b","/m/c"])"));

  EXPECT_EQ(controller->badges(), (Badges{{"/m/a", "locked"}, {"/outside/b", ""}, {"/m/c", "locked"}}));
  const auto asked = endpoint.server.requests("/overlay_status");
  ASSERT_EQ(asked.size(), 2u);  // the path outside the monitored folder costs no request
  EXPECT_EQ(asked[0].body, R"({"path":"/m/a"})");
  EXPECT_EQ(asked[1].body, R"({"path":"/m/c"})");
  EXPECT_TRUE(controller->directoryHistory().empty());
  // Badges set for changed paths leave no log line, unlike those set through
  // requestBadgeIdentifier().
  EXPECT_TRUE(logs.log->lines().empty());

  controller->clear();
  endpoint.answer("/overlay_status", R"({"overlay_status":"unknown"})");
  tick(FakeEndpoint::heartbeatBody("/m", false, R"(["/m/a"])"));
  EXPECT_EQ(controller->badges(), (Badges{{"/m/a", ""}}));  // an unknown state loses its badge
}

TEST_F(FinderSyncTest, RefreshAllSkipsTheChangedPaths) {
  auto extension = connected();
  // The folder and the connection are the same as on the previous tick, so the refresh can come
  // only from the need_refresh_all member.
  tick(FakeEndpoint::heartbeatBody("/m", true, R"(["/m/a","/m/b"])"));
  EXPECT_EQ(controller->directoryHistory(), kRefresh);
  EXPECT_TRUE(controller->badges().empty());
  EXPECT_EQ(endpoint.server.count("/overlay_status"), 0u);
}

TEST_F(FinderSyncTest, RemovedAdditionalFolderRefreshesAllBadges) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool refresh;
  };
  // The first case grows from two folders to three yet loses /f1, so comparing list sizes would
  // miss it. In "all removed" the empty text leaves the member out of the answer altogether, which
  // must count as no folders. "same folders" swaps the order, which must not count as a removal.
  const Case cases[] = {
      {"one removed while the list grew", R"(["/f1","/f2"])", R"(["/f2","/f3","/f4"])", true},
      {"all removed", R"(["/f1"])", "", true},
      {"same folders", R"(["/f1","/f2"])", R"(["/f2","/f1"])", false},
      {"one added", R"(["/f1"])", R"(["/f1","/f2"])", false},
  };
  for (const auto& c : cases) {
    // The previous case's extension is gone, but its last heartbeat still sits in the old
    // scheduler. Reusing that scheduler would give two pending entries and fail the check in
    // tick().
    controller = std::make_shared<test::RecordingController>();
    scheduler = std::make_shared<test::ManualScheduler>();
    auto extension = connected(c.before);
    tick(FakeEndpoint::heartbeatBody("/m", false, R"(["/m/a"])", c.after));
    EXPECT_EQ(controller->directoryHistory(), c.refresh ? kRefresh : Strings{}) << c.name;
    // No overlay answer is set in this test, so the endpoint replies 404. The request is recorded
    // all the same, and the count shows whether /m/a was asked about.
    EXPECT_EQ(endpoint.server.count("/overlay_status"), c.refresh ? 0u : 1u) << c.name;

    // The next answer with the same folders removes nothing: the changed paths are walked again.
    controller->clear();
    endpoint.server.clear_requests();
    tick(FakeEndpoint::heartbeatBody("/m", false, R"(["/m/a"])", c.after));
    EXPECT_TRUE(controller->directoryHistory().empty()) << c.name;
    EXPECT_EQ(endpoint.server.count("/overlay_status"), 1u) << c.name;
  }
}

TEST_F(FinderSyncTest, HeartbeatEndsWithTheExtension) {
  auto extension = start();
  // This drops the test's only reference while a heartbeat is still pending. The pending work must
  // not keep the extension alive: when run, it finds nothing to do, sends no request and schedules
  // no successor.
  extension.reset();
  ASSERT_TRUE(scheduler->runNext());
  EXPECT_EQ(scheduler->pendingCount(), 0u);
  EXPECT_EQ(endpoint.server.requests().size(), 0u);
}

TEST_F(FinderSyncTest, BadgeQuery) {
  auto extension = connected();
  endpoint.answer("/overlay_status", R"({"overlay_status":"encryption"})");
  extension->requestBadgeIdentifier(FileURL::fromPath("/m/secret"));
  extension->requestBadgeIdentifier(FileURL::fromPath("/elsewhere"));
  // The state without a badge is set as an empty identifier, while the log spells it "unknown".
  EXPECT_EQ(controller->badges(), (Badges{{"/m/secret", "encryption"}, {"/elsewhere", ""}}));
  EXPECT_EQ(logs.log->lines(),
            (Strings{"FinderSync path:/m/secret status:encryption", "FinderSync path:/elsewhere status:unknown"}));
  EXPECT_EQ(endpoint.server.count("/overlay_status"), 1u);
}

// The command is JSON text held in a JSON string, hence the escaped inner quotes: entry("Lock",
// 262) gives {"text":"Lock","command":"{\"action_type\":262}"}. The text is inserted as it is, so
// it must not contain quotes or backslashes.
std::string entry(const std::string& text, int actionType) {
  return R"({"text":")" + text + R"(","command":"{\"action_type\":)" + std::to_string(actionType) + R"(}"})";
}

TEST_F(FinderSyncTest, BuildsTheMenuOfTheFirstEntry) {
  auto extension = connected();
  controller->select(Strings{"/m/a"});
  struct Case {
    const char* name;
    std::string menus;  // the "context_menus" array
    std::string expected;  // "" for no menu
  };
  // A first entry with a usable sub_menu becomes a menu holding a submenu of the same title; one
  // with only a command becomes a menu with a single item. In the nested case the empty text, the
  // unreadable command, the missing command and the submenu whose only entry has unknown type 267
  // all drop out, leaving "History" and "More". "More" also has a command, but its sub_menu wins.
  const Case cases[] = {
      {"submenu of the first entry only",
       R"([{"text":"Corvane","sub_menu":[)" + entry("Share link", 260) + "," + entry("Lock", 262) + "]}," +
           entry("Unlock", 263) + "]",
       "menu \"Corvane\"\n  submenu \"Corvane\"\n    item \"Share link\" -> getSelectedItemAndShareByLink\n"
       "    item \"Lock\" -> getSelectedItemAndLock\n"},
      {"sub_menu wins over command",
       R"([{"text":"Corvane","command":"{\"action_type\":262}","sub_menu":[)" + entry("Upload", 266) + "]}]",
       "menu \"Corvane\"\n  submenu \"Corvane\"\n    item \"Upload\" -> getSelectedItemAndUpload\n"},
      {"empty sub_menu gives an action item",
       R"([{"text":"Sync","command":"{\"action_type\":280}","sub_menu":[]}])",
       "menu \"Sync\"\n  item \"Sync\" -> getSelectedItemAndSyncFolder\n"},
      {"nested submenus drop what cannot be used",
       R"([{"text":"Corvane","sub_menu":[)" + entry("History", 264) + "," + entry("", 262) + "," +
           R"({"text":"Bad","command":"not json"},)" + R"({"text":"NoCommand"},)" +
           R"({"text":"Empty","sub_menu":[)" + entry("Gone", 267) + "]}," +
           R"({"text":"More","command":"{\"action_type\":262}","sub_menu":[)" + entry("Colleague", 265) + "," +
           entry("On client", 261) + "]}]}]",
       "menu \"Corvane\"\n  submenu \"Corvane\"\n    item \"History\" -> getSelectedItemAndShowHistory\n"
       "    submenu \"More\"\n      item \"Colleague\" -> getSelectedItemAndShareToColleague\n"
       "      item \"On client\" -> getSelectedItemAndShowOnClient\n"},
      {"first entry's submenu left empty hides the menu",
       R"([{"text":"Corvane","sub_menu":[)" + entry("Gone", 267) + "]}," + entry("Lock", 262) + "]", ""},
      {"unknown action type", "[" + entry("Gone", 267) + "]", ""},
      {"empty text", "[" + entry("", 262) + "]", ""},
      {"neither sub_menu nor command", R"([{"text":"Corvane"}])", ""},
      {"no entries", "[]", ""},
      {"command given as an object", R"([{"text":"Lock","command":{"action_type":262}}])", ""},
  };
  for (const auto& c : cases) {
    endpoint.answer("/context_menu", R"({"context_menus":)" + c.menus + "}");
    const auto menu = extension->menu(platform::MenuKind::contextualMenuForItems);
    // A null menu is mapped to empty text, so "no menu" compares with the empty expectation.
    EXPECT_EQ(menu ? platform::describeMenu(*menu) : std::string(), c.expected) << c.name;
  }
  // Type 267 occurs in three cases: nested in "Empty", under the first entry and as the first
  // entry itself. Each occurrence is logged once.
  EXPECT_EQ(logs.log->count("FinderSync unknown action type: 267"), 3u);
  EXPECT_EQ(endpoint.server.count("/context_menu"), std::size(cases));
}

TEST_F(FinderSyncTest, MenuItemCarriesItsCommandText) {
  auto extension = connected();
  controller->select(Strings{"/m/a"});
  endpoint.answer("/context_menu", R"({"context_menus":[)" + entry("Lock", 262) + "]}");
  const auto menu = extension->menu(platform::MenuKind::contextualMenuForItems);
  ASSERT_TRUE(menu);
  const auto& item = *menu->itemArray().at(0);
  // The item keeps the command after one level of JSON decoding, so the backslashes of the
  // response are gone but the text itself is not parsed further.
  EXPECT_EQ(item.representedObject, std::optional<std::string>(R"({"action_type":262})"));
  EXPECT_EQ(item.keyEquivalent, "");
  EXPECT_EQ(endpoint.server.requests("/context_menu").at(0).body, R"({"paths":["/m/a"]})");
}

TEST_F(FinderSyncTest, OnlyTheItemsMenuIsOffered) {
  auto extension = connected();
  controller->select(Strings{"/m/a"});
  // A usable answer is ready, so a null menu below is due to the menu kind or the selection, not
  // to the endpoint.
  endpoint.answer("/context_menu", R"({"context_menus":[)" + entry("Lock", 262) + "]}");
  for (const auto kind : {platform::MenuKind::contextualMenuForContainer, platform::MenuKind::contextualMenuForSidebar,
                          platform::MenuKind::toolbarItemMenu}) {
    EXPECT_EQ(extension->menu(kind), nullptr) << static_cast<int>(kind);
  }
  EXPECT_EQ(endpoint.server.count("/context_menu"), 0u);
  // No selection at all, as opposed to an empty one; it ends the query before any request is sent.
  controller->select(std::nullopt);
  EXPECT_EQ(extension->menu(platform::MenuKind::contextualMenuForItems), nullptr);
  EXPECT_EQ(endpoint.server.count("/context_menu"), 0u);
}

TEST_F(FinderSyncTest, MenuActionsSendTheCommandOfTheSelection) {
  auto extension = connected();
  controller->select(Strings{"/m/x", "/m/y", "/m/z"});
  // The same "Lock" sender is passed to the upload action as well: the command sent depends on the
  // method called and the selection, not on the item clicked.
  const platform::MenuItem sender("Lock", "getSelectedItemAndLock", "");
  extension->getSelectedItemAndUpload(&sender);
  extension->getSelectedItemAndLock(&sender);
  controller->select(Strings{});
  extension->getSelectedItemAndLock(&sender);
  controller->select(std::nullopt);
  extension->getSelectedItemAndUpload(&sender);
  // Upload sends all three paths as path_list, while lock sends only the first as path. With an
  // empty or absent selection the command is still sent, without a path member.
  EXPECT_EQ(remoteCallBodies(),
            (Strings{R"({"command":"{\"action_type\":266,\"path_list\":[\"/m/x\",\"/m/y\",\"/m/z\"]}"})",
                     R"({"command":"{\"action_type\":262,\"path\":\"/m/x\"}"})",
                     R"({"command":"{\"action_type\":262}"})", R"({"command":"{\"action_type\":266}"})"}));

  // A click on an item sends the action that the item names.
  endpoint.server.clear_requests();
  controller->select(Strings{"/m/x"});
  const std::pair<const char*, int> selectors[] = {
      {"getSelectedItemAndShareByLink", 260}, {"getSelectedItemAndShowOnClient", 261},
      {"getSelectedItemAndLock", 262},        {"getSelectedItemAndUnlock", 263},
      {"getSelectedItemAndShowHistory", 264}, {"getSelectedItemAndShareToColleague", 265},
      {"getSelectedItemAndUpload", 266},      {"getSelectedItemAndSyncFolder", 280}};
  Strings expected;
  for (const auto& [selector, code] : selectors) {
    ASSERT_TRUE(extension->performAction(selector, &sender));
    // The expected text comes from the client's own buildCommand(), so this loop checks which
    // action each selector name leads to; the exact format is pinned by the literals above.
    expected.push_back(*ExtensionClient::buildCommand(*remoteCommandTypeFromActionType(code),
                                                      std::vector<FileURL>{FileURL::fromPath("/m/x")}));
  }
  EXPECT_FALSE(extension->performAction("getSelectedItemAndDelete", &sender));
  const auto bodies = remoteCallBodies();
  // Equal sizes also show that the unknown selector sent nothing, and they keep the indexing below
  // within range.
  ASSERT_EQ(bodies.size(), expected.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i], nlohmann::json({{"command", expected[i]}}).dump());
  }
}

TEST_F(FinderSyncTest, ActionsAreDroppedWhileNoFolderIsKnown) {
  // No tick is run, so no monitored folder has been learnt yet. The action also has to accept a
  // null sender.
  auto extension = start();
  controller->select(Strings{"/m/x"});
  extension->getSelectedItemAndShareByLink(nullptr);
  EXPECT_EQ(endpoint.server.count("/remote_call"), 0u);
}

TEST_F(FinderSyncTest, Toolbar) {
  auto extension = start();
  EXPECT_EQ(extension->toolbarItemName(), "Corvane");
  EXPECT_EQ(extension->toolbarItemToolTip(), "Corvane");
  EXPECT_EQ(extension->toolbarItemImage().size(), std::string("app-icon").size());
  // The image loaded a moment ago, so an empty one now shows that the file is read on each call
  // rather than kept from start-up.
  std::filesystem::remove(resources / "AppIcon.icns");
  EXPECT_TRUE(extension->toolbarItemImage().isEmpty());
}

TEST_F(FinderSyncTest, QueriesRunAlongsideHeartbeats) {
  auto extension = connected(R"(["/f"])");
  endpoint.answer("/overlay_status", R"({"overlay_status":"synced"})");
  endpoint.answer("/context_menu", R"({"context_menus":[)" + entry("Lock", 262) + "]}");
  controller->select(Strings{"/m/a"});
  std::atomic<bool> stop{false};
  // This thread calls the client directly instead of going through the scheduler. It starts with
  // "{}", which disconnects, and then alternates with an answer that restores /m and /f, so the
  // queries below keep meeting both states.
  std::thread heartbeats([&] {
    bool known = true;
    while (!stop) {
      endpoint.answer("/heartbeat", known ? std::string("{}") : FakeEndpoint::heartbeatBody("/m", false, "[]", R"(["/f"])"));
      extension->client().heartbeat();
      (void)extension->client().hasAdditionalMonitorPathsRemoved();
      known = !known;
    }
  });
  std::vector<std::thread> finders;
  for (int t = 0; t < 3; ++t) {
    finders.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Thread 1 asks about items under the additional folder /f, threads 0 and 2 about items
        // under /m, so both kinds of folder are read while they change.
        const auto item = FileURL::fromPath((t % 2 ? "/f/item" : "/m/item") + std::to_string(i));
        const OverlayStatus status = extension->client().getOverlayStatus(item);
        // Either result is right, depending on which heartbeat came last; a different status would
        // mean that a query saw mixed state.
        EXPECT_TRUE(status == OverlayStatus::synced || status == OverlayStatus::unknown);
        const auto menu = extension->menu(platform::MenuKind::contextualMenuForItems);
        // The menu may be missing while the folders are unknown, so its title is checked only when
        // there is one.
        if (menu) {
          EXPECT_EQ(menu->title(), "Lock");
        }
      }
    });
  }
  // The finders are joined before stop is set, so heartbeats keep running through every query. The
  // heartbeat thread must be joined as well before the locals it captures by reference go out of
  // scope.
  for (auto& finder : finders) finder.join();
  stop = true;
  heartbeats.join();
}

}  // namespace
}  // namespace overmark
