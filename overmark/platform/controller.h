#pragma once
// What the file manager offers the extension: the folders it watches for the extension, badges, and
// the items the user selected.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_url.h"
#include "platform/image.h"

namespace overmark::platform {

// Which menu the file manager asks for.
enum class MenuKind {
  contextualMenuForItems = 0,
  contextualMenuForContainer = 1,
  contextualMenuForSidebar = 2,
  toolbarItemMenu = 3,
};

class FinderSyncController {
 public:
  virtual ~FinderSyncController() = default;

  // The folders whose items the file manager asks about; setting them again makes it ask afresh.
  virtual std::set<FileURL> directoryURLs() const = 0;
  virtual void setDirectoryURLs(const std::set<FileURL>& urls) = 0;

  // Registers a badge under `identifier`.
  virtual void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) = 0;
  // Puts the badge `identifier` on an item; "" removes its badge.
  virtual void setBadgeIdentifier(const std::string& identifier, const FileURL& url) = 0;

  // The selected items, possibly none.
  virtual std::optional<std::vector<FileURL>> selectedItemURLs() const = 0;
};

}  // namespace overmark::platform
