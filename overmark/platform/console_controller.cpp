/*
 * Plays the file manager on a text stream: it prints the watched folders, badges and menus it is
 * given. Setting a non-empty folder set runs showItems(), which calls the registered queries;
 * their answers can come back through setBadgeIdentifier() and end in print(). mutex_ guards the
 * queries, the folder set and the stream, and must be free whenever a query or print() is called.
 */
#include "platform/console_controller.h"

namespace overmark::platform {
namespace {

// Compares whole components, so /a/b contains /a/b and /a/b/c but not /a/bc.
bool isInside(const FileURL& folder, const FileURL& item) {
  const auto folderParts = folder.pathComponents();
  const auto itemParts = item.pathComponents();
  if (folderParts.size() > itemParts.size()) return false;
  for (std::size_t i = 0; i < folderParts.size(); ++i) {
    if (folderParts[i] != itemParts[i]) return false;
  }
  return true;
}

}  // namespace

ConsoleController::ConsoleController(std::ostream& out, std::vector<FileURL> shownItems,
                                     std::optional<std::vector<FileURL>> selection)
    : out_(out), shownItems_(std::move(shownItems)), selection_(std::move(selection)) {}

void ConsoleController::setQueries(BadgeQuery badgeQuery, MenuQuery menuQuery) {
  std::lock_guard<std::mutex> lock(mutex_);
  badgeQuery_ = std::move(badgeQuery);
  menuQuery_ = std::move(menuQuery);
}

void ConsoleController::showItems() {
  BadgeQuery badgeQuery;
  MenuQuery menuQuery;
  std::set<FileURL> watched;
  {
    // Copies are taken so that the queries run unlocked: a badge query that sets a badge reaches
    // print(), which locks mutex_ again and would deadlock. A call already under way keeps its
    // copies even if setQueries() clears the originals.
    std::lock_guard<std::mutex> lock(mutex_);
    badgeQuery = badgeQuery_;
    menuQuery = menuQuery_;
    watched = directoryURLs_;
  }
  if (badgeQuery) {
    for (const auto& item : shownItems_) {
      for (const auto& folder : watched) {
        if (isInside(folder, item)) {
          badgeQuery(item);
          // One query per item is enough, even when several watched folders contain it.
          break;
        }
      }
    }
  }
  if (menuQuery && selection_ && !selection_->empty() && !watched.empty()) {
    std::string selected;
    for (const auto& item : *selection_) selected += " " + item.path();
    const auto menu = menuQuery();
    print("menu for" + selected + ": " + (menu ? "\n" + describeMenu(*menu) : std::string("none\n")));
  }
}

std::set<FileURL> ConsoleController::directoryURLs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return directoryURLs_;
}

void ConsoleController::setDirectoryURLs(const std::set<FileURL>& urls) {
  std::string line = "watch";
  for (const auto& url : urls) line += " " + url.path();
  if (urls.empty()) line += " (none)";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    directoryURLs_ = urls;
  }
  print(line + "\n");
  // An empty set asks nothing, so clearing and then restoring the folders leads to one round of
  // queries. Before setQueries() has run, the round does nothing.
  if (!urls.empty()) showItems();
}

void ConsoleController::setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) {
  print("badge-image " + identifier + " label=" + label + " image=" +
        (image.isEmpty() ? std::string("(empty)") : image.name() + " (" + std::to_string(image.size()) + " bytes)") +
        "\n");
}

void ConsoleController::setBadgeIdentifier(const std::string& identifier, const FileURL& url) {
  print("badge " + (identifier.empty() ? std::string("(none)") : identifier) + " " + url.path() + "\n");
}

std::optional<std::vector<FileURL>> ConsoleController::selectedItemURLs() const { return selection_; }

// Callers pass a complete text in one call, so output from different threads does not mix within
// it.
void ConsoleController::print(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_ << text << std::flush;
}

}  // namespace overmark::platform
