#pragma once
// The file-manager extension: badges for the sync state of monitored items, the context menu the
// desktop application describes, the commands chosen from it, a toolbar button, and the heartbeat loop
// that keeps the badges current.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension_client.h"
#include "platform/controller.h"
#include "platform/image.h"
#include "platform/menu.h"
#include "platform/scheduler.h"

namespace overmark {

class FinderSync : public std::enable_shared_from_this<FinderSync> {
 public:
  struct Environment {
    std::shared_ptr<platform::FinderSyncController> controller;
    std::shared_ptr<platform::Scheduler> scheduler;
    platform::Bundle bundle;
    std::uint16_t port = constant::kDefaultEndpointPort;
  };

  // Creates the extension, registers the watched folder "/" and the badges, and starts the heartbeat.
  static std::shared_ptr<FinderSync> create(Environment environment);

  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  // Menu actions: each sends the command of its type for the current selection.
  void getSelectedItemAndShareByLink(const platform::MenuItem* sender);
  void getSelectedItemAndShowOnClient(const platform::MenuItem* sender);
  void getSelectedItemAndLock(const platform::MenuItem* sender);
  void getSelectedItemAndUnlock(const platform::MenuItem* sender);
  void getSelectedItemAndShowHistory(const platform::MenuItem* sender);
  void getSelectedItemAndShareToColleague(const platform::MenuItem* sender);
  void getSelectedItemAndUpload(const platform::MenuItem* sender);
  void getSelectedItemAndSyncFolder(const platform::MenuItem* sender);
  // Sends the action named by `selector` (a menu item's action); false for an unknown selector.
  bool performAction(const std::string& selector, const platform::MenuItem* sender);

  // Sets the badge of one item the file manager shows.
  void requestBadgeIdentifier(const FileURL& url);

  std::string toolbarItemName() const;
  std::string toolbarItemToolTip() const;
  platform::Image toolbarItemImage() const;

  // The menu of `kind`, or nothing.
  std::shared_ptr<platform::Menu> menu(platform::MenuKind kind);

  ExtensionClient& client() { return client_; }

 private:
  explicit FinderSync(Environment environment);

  void init();
  void startHeartBeatCheck(bool connected);
  static void heartbeatTick(const std::weak_ptr<FinderSync>& weakSelf, bool connected);
  void refreshBadges();
  void sendCommand(RemoteCommandType type);

  std::shared_ptr<platform::Menu> buildSubMenuForSelected(const std::vector<ContextMenu>& entries);
  std::shared_ptr<platform::MenuItem> buildSingleMenuItemForSelected(const std::string& text,
                                                                    const std::string& command);
  std::optional<std::string> generateAction(std::int64_t actionType);

  // Nothing here takes a lock: the client guards its own state and the members below are fixed after
  // construction.
  ExtensionClient client_;
  const std::shared_ptr<platform::FinderSyncController> controller_;
  const std::shared_ptr<platform::Scheduler> scheduler_;
  const platform::Bundle bundle_;
};

}  // namespace overmark
