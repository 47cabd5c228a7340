#pragma once
// A menu tree as the file manager shows it: menus hold items; an item either sends an action (named by
// its selector) or opens a submenu.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace overmark::platform {

class Menu;

struct MenuItem {
  MenuItem(std::string title, std::string action, std::string keyEquivalent)
      : title(std::move(title)), action(std::move(action)), keyEquivalent(std::move(keyEquivalent)) {}

  std::string title;
  std::string action;  // selector of the action sent on a click; empty for none
  std::string keyEquivalent;
  std::optional<std::string> representedObject;
  std::shared_ptr<Menu> submenu;
};

class Menu {
 public:
  Menu() = default;
  explicit Menu(std::string title) : title_(std::move(title)) {}

  const std::string& title() const { return title_; }
  void addItem(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
  void setSubmenu(std::shared_ptr<Menu> submenu, MenuItem& item) { item.submenu = std::move(submenu); }
  const std::vector<std::shared_ptr<MenuItem>>& itemArray() const { return items_; }

 private:
  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
};

// One line per menu and item, indented by depth:
//   menu "Title"
//     item "Lock" -> getSelectedItemAndLock
//     submenu "More"
//       item ...
std::string describeMenu(const Menu& menu);

}  // namespace overmark::platform
