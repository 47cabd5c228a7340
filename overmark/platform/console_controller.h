#pragma once
// A file manager on the console: it prints the watched folders, the badges and the menus it is asked to
// show. Like the real one, it asks again for the badge of each item it shows (and for the menu of its
// selection) whenever the watched folders are given back.
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>

#include "platform/controller.h"
#include "platform/menu.h"

namespace overmark::platform {

class ConsoleController : public FinderSyncController {
 public:
  using BadgeQuery = std::function<void(const FileURL& item)>;
  using MenuQuery = std::function<std::shared_ptr<Menu>()>;

  ConsoleController(std::ostream& out, std::vector<FileURL> shownItems,
                    std::optional<std::vector<FileURL>> selection);

  // The extension's entry points, called the way the file manager calls them.
  void setQueries(BadgeQuery badgeQuery, MenuQuery menuQuery);
  // Asks for the badge of every shown item inside a watched folder, then for the selection's menu.
  void showItems();

  std::set<FileURL> directoryURLs() const override;
  void setDirectoryURLs(const std::set<FileURL>& urls) override;
  void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) override;
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override;
  std::optional<std::vector<FileURL>> selectedItemURLs() const override;

 private:
  void print(const std::string& text);

  std::ostream& out_;  // written under mutex_
  // Fixed after construction.
  const std::vector<FileURL> shownItems_;
  const std::optional<std::vector<FileURL>> selection_;

  // State below is protected by mutex_.
  mutable std::mutex mutex_;
  std::set<FileURL> directoryURLs_;
  BadgeQuery badgeQuery_;
  MenuQuery menuQuery_;
};

}  // namespace overmark::platform
