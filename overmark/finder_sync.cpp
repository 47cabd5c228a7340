/*
 * Polls the desktop application in a loop and turns its answers into badges, and builds context
 * menus whose clicks go back to it as commands. create() makes the object and queues the first
 * tick; each tick asks client_ for a heartbeat, updates badges through controller_ and queues its
 * successor, so one extension has at most one tick pending or running. Menus take a separate path:
 * an answer from client_ becomes menu items carrying a selector, and a click on that selector ends
 * in sendCommand(). Both paths share client_ and controller_.
 */
#include "finder_sync.h"

#include <unistd.h>

#include "platform/log.h"

namespace overmark {
namespace {

using platform::nsLog;

// Ties together the number found in a menu answer, the selector stored in the menu item and the
// command sent on a click: 262 gives "getSelectedItemAndLock", which gives
// RemoteCommandType::lock.
struct ActionEntry {
  std::int64_t actionType;
  const char* selector;
  RemoteCommandType command;
};

// Searched by number in generateAction() and by selector in performAction(). The first match wins,
// so both columns must stay free of duplicates. A number without a row produces no menu item.
constexpr ActionEntry kActions[] = {
    {260, "getSelectedItemAndShareByLink", RemoteCommandType::shareByLink},
    {261, "getSelectedItemAndShowOnClient", RemoteCommandType::showOnClient},
    {262, "getSelectedItemAndLock", RemoteCommandType::lock},
    {263, "getSelectedItemAndUnlock", RemoteCommandType::unlock},
    {264, "getSelectedItemAndShowHistory", RemoteCommandType::showHistory},
    {265, "getSelectedItemAndShareToColleague", RemoteCommandType::shareToColleague},
    {266, "getSelectedItemAndUpload", RemoteCommandType::upload},
    {280, "getSelectedItemAndSyncFolder", RemoteCommandType::syncFolder},
};

const char* flagText(bool flag) { return flag ? "True" : "False"; }

// Unknown becomes the empty identifier, matching init(), which registers no image for that status.
std::string badgeIdentifier(OverlayStatus status) {
  return status == OverlayStatus::unknown ? std::string() : std::string(rawValue(status));
}

}  // namespace

// Two steps are needed because init() reaches weak_from_this(), which is empty until a shared_ptr
// owns the object. Run from the constructor, it would queue a tick that finds no extension and
// ends the loop at once.
std::shared_ptr<FinderSync> FinderSync::create(Environment environment) {
  std::shared_ptr<FinderSync> extension(new FinderSync(std::move(environment)));
  extension->init();
  return extension;
}

FinderSync::FinderSync(Environment environment)
    : client_(environment.port),
      controller_(std::move(environment.controller)),
      scheduler_(std::move(environment.scheduler)),
      bundle_(std::move(environment.bundle)) {}

void FinderSync::init() {
  nsLog("FinderSync launched from %@", bundle_.bundlePath().string());
  // Watch everything; which items are monitored is the client's decision.
  controller_->setDirectoryURLs({FileURL::fromPath("/")});
  for (const OverlayStatus status : kAllOverlayStatuses) {
    if (status == OverlayStatus::unknown) continue;
    const std::string raw(rawValue(status));
    auto image = bundle_.imageNamed(raw + ".icns");
    if (!image) {
      nsLog("FinderSync fail to load icon for status %@", raw);
      // A missing icon does not leave the status out: an empty image is registered, so a later
      // badge with this identifier still refers to a known one.
      image = platform::Image();
    }
    controller_->setBadgeImage(*image, raw, raw);
  }
  // Starting as disconnected makes the first answered heartbeat count as a change, which refreshes
  // the badges. If the first one fails, false equals false and nothing is redrawn.
  startHeartBeatCheck(false);
}

// Queues a single tick. The connection state travels in the closure instead of a member, so it
// needs no lock, and the weak pointer keeps a pending tick from prolonging the extension's life.
void FinderSync::startHeartBeatCheck(bool connected) {
  std::weak_ptr<FinderSync> weakSelf = weak_from_this();
  scheduler_->after(constant::kHeartbeatInterval,
                    [weakSelf, connected] { heartbeatTick(weakSelf, connected); });
}

void FinderSync::heartbeatTick(const std::weak_ptr<FinderSync>& weakSelf, bool wasConnected) {
  // The strong reference holds the extension for the whole tick, even if its owner lets go
  // meanwhile. Once it is gone, returning here queues nothing and so ends the loop.
  const auto self = weakSelf.lock();
  if (!self) return;

  const auto response = self->client_.heartbeat();
  const bool connected = response.has_value();
  // Covers both directions: on a lost connection (True -> False) the badges are asked for again
  // too, and false is handed to the next tick.
  if (connected != wasConnected) {
    nsLog("FinderSync status changed %@ -> %@", flagText(wasConnected), flagText(connected));
    const auto monitored = self->client_.monitorPath();
    if (monitored) {
      nsLog("FinderSync monitor path: %@", monitored->path());
    } else {
      nsLog("FinderSync monitor path: nil");
    }
    self->refreshBadges();
  } else if (connected) {
    const bool removed = self->client_.hasAdditionalMonitorPathsRemoved();
    // A full refresh replaces the per-path updates below, because it makes the file manager ask
    // for its badges again.
    if (response->needRefreshAll || removed) {
      self->refreshBadges();
    } else {
      // Each changed path costs one blocking status request, so a long list lengthens the tick.
      for (const auto& changed : response->lastChangedPath) {
        const FileURL url = FileURL::fromPath(changed);
        const OverlayStatus status = self->client_.getOverlayStatus(url);
        self->controller_->setBadgeIdentifier(badgeIdentifier(status), url);
      }
    }
  }
  // Queued last, so the interval runs from the end of this tick and a slow one cannot overlap the
  // next.
  self->startHeartBeatCheck(connected);
}

// Clears the watched folders and sets them again to make the file manager ask anew. The set must
// be read before it is cleared, or there would be nothing to restore; the pause blocks the calling
// thread.
void FinderSync::refreshBadges() {
  const auto watched = controller_->directoryURLs();
  controller_->setDirectoryURLs({});
  usleep(static_cast<useconds_t>(constant::kBadgeRefreshPause.count()));
  controller_->setDirectoryURLs(watched);
}

void FinderSync::requestBadgeIdentifier(const FileURL& url) {
  const OverlayStatus status = client_.getOverlayStatus(url);
  nsLog("FinderSync path:%@ status:%@", url.path(), rawValue(status));
  controller_->setBadgeIdentifier(badgeIdentifier(status), url);
}

std::string FinderSync::toolbarItemName() const { return constant::kToolbarItemName; }

std::string FinderSync::toolbarItemToolTip() const { return constant::kToolbarItemToolTip; }

platform::Image FinderSync::toolbarItemImage() const {
  return bundle_.imageNamed(platform::kImageNameApplicationIcon).value_or(platform::Image());
}

// Builds the menu from the first entry of the answer only. A non-empty submenu takes precedence
// over the entry's own command, and a menu that would end up without items is returned as null.
std::shared_ptr<platform::Menu> FinderSync::menu(platform::MenuKind kind) {
  if (kind != platform::MenuKind::contextualMenuForItems) return nullptr;
  const auto entries = client_.getContextMenu(controller_->selectedItemURLs());
  if (entries.empty()) return nullptr;
  const ContextMenu& entry = entries.front();
  auto result = std::make_shared<platform::Menu>(entry.text);
  if (entry.subMenu && !entry.subMenu->empty()) {
    if (auto submenu = buildSubMenuForSelected(*entry.subMenu)) {
      auto item = std::make_shared<platform::MenuItem>(entry.text, "", "");
      // setSubmenu() must come before addItem(): the move in addItem() leaves `item` null, and
      // dereferencing it afterwards would be undefined.
      result->setSubmenu(std::move(submenu), *item);
      result->addItem(std::move(item));
    }
  } else if (entry.command) {
    if (auto item = buildSingleMenuItemForSelected(entry.text, *entry.command)) result->addItem(std::move(item));
  }
  if (result->itemArray().empty()) return nullptr;
  return result;
}

// Builds bottom-up and drops what cannot be used. If a submenu's only command has an unknown
// action type, the submenu comes back null and its parent entry disappears too, without falling
// back to the parent's own command.
std::shared_ptr<platform::Menu> FinderSync::buildSubMenuForSelected(const std::vector<ContextMenu>& entries) {
  // Depth is bounded: a menu answer nested deeper than kMaxMenuDepth does not decode.
  auto result = std::make_shared<platform::Menu>();
  for (const auto& entry : entries) {
    if (entry.subMenu && !entry.subMenu->empty()) {
      if (auto submenu = buildSubMenuForSelected(*entry.subMenu)) {
        auto item = std::make_shared<platform::MenuItem>(entry.text, "", "");
        result->setSubmenu(std::move(submenu), *item);
        result->addItem(std::move(item));
      }
    } else if (entry.command && !entry.text.empty() && !entry.command->empty()) {
      if (auto item = buildSingleMenuItemForSelected(entry.text, *entry.command)) result->addItem(std::move(item));
    }
  }
  if (result->itemArray().empty()) return nullptr;
  return result;
}

// Decodes the command just to pick the selector. Empty text, an undecodable command or an unknown
// action type gives null, and callers then skip the entry.
std::shared_ptr<platform::MenuItem> FinderSync::buildSingleMenuItemForSelected(const std::string& text,
                                                                              const std::string& command) {
  if (text.empty() || command.empty()) return nullptr;
  const auto decoded = decodeRemoteCommand(command);
  if (!decoded) return nullptr;
  const auto action = generateAction(decoded->actionType);
  if (!action) return nullptr;
  auto item = std::make_shared<platform::MenuItem>(text, *action, "");
  item->representedObject = command;
  return item;
}

std::optional<std::string> FinderSync::generateAction(std::int64_t actionType) {
  for (const auto& entry : kActions) {
    if (entry.actionType == actionType) return std::string(entry.selector);
  }
  nsLog("FinderSync unknown action type: %@", std::to_string(actionType));
  return std::nullopt;
}

// True means the selector was known, not that a command went out: sendCommand() may find nothing
// to send.
bool FinderSync::performAction(const std::string& selector, const platform::MenuItem* sender) {
  for (const auto& entry : kActions) {
    if (selector == entry.selector) {
      (void)sender;  // the command is rebuilt from the selection at the moment of the click
      sendCommand(entry.command);
      return true;
    }
  }
  return false;
}

void FinderSync::sendCommand(RemoteCommandType type) {
  const auto command = ExtensionClient::buildCommand(type, controller_->selectedItemURLs());
  if (!command) return;
  client_.remoteCall(*command);
}

// These entry points have the same effect as performAction() called with their own name as
// selector.
void FinderSync::getSelectedItemAndShareByLink(const platform::MenuItem*) { sendCommand(RemoteCommandType::shareByLink); }
void FinderSync::getSelectedItemAndShowOnClient(const platform::MenuItem*) { sendCommand(RemoteCommandType::showOnClient); }
void FinderSync::getSelectedItemAndLock(const platform::MenuItem*) { sendCommand(RemoteCommandType::lock); }
void FinderSync::getSelectedItemAndUnlock(const platform::MenuItem*) { sendCommand(RemoteCommandType::unlock); }
void FinderSync::getSelectedItemAndShowHistory(const platform::MenuItem*) { sendCommand(RemoteCommandType::showHistory); }
void FinderSync::getSelectedItemAndShareToColleague(const platform::MenuItem*) {
  sendCommand(RemoteCommandType::shareToColleague);
}
void FinderSync::getSelectedItemAndUpload(const platform::MenuItem*) { sendCommand(RemoteCommandType::upload); }
void FinderSync::getSelectedItemAndSyncFolder(const platform::MenuItem*) { sendCommand(RemoteCommandType::syncFolder); }

}  // namespace overmark
