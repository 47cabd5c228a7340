/*
 * Renders a menu tree as indented text, depth first, with each submenu's title ahead of its items.
 */
#include "platform/menu.h"

namespace overmark::platform {
namespace {

void describeItems(const Menu& menu, std::size_t depth, std::string& out) {
  const std::string indent(depth * 2, ' ');
  for (const auto& item : menu.itemArray()) {
    // A submenu takes precedence: when an item also has an action, the action is not printed.
    if (item->submenu) {
      out += indent + "submenu \"" + item->title + "\"\n";
      describeItems(*item->submenu, depth + 1, out);
    } else {
      out += indent + "item \"" + item->title + "\"";
      if (!item->action.empty()) out += " -> " + item->action;
      out += "\n";
    }
  }
}

}  // namespace

std::string describeMenu(const Menu& menu) {
  std::string out = "menu \"" + menu.title() + "\"\n";
  describeItems(menu, 1, out);
  return out;
}

}  // namespace overmark::platform
