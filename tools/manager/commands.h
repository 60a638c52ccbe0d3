// The card tree's commands: the context menus with their items, and the table from command id to
// handler. A command without a handler is shown disabled; the Parts of the tool that carry the
// commands register their handlers here.
#pragma once

#include <vector>

class CTravaneDlg;

namespace travane {
using CommandHandler = void (*)(CTravaneDlg& dlg);

struct MenuItem {
  int menu;          // IDR_MENU_*
  int command;       // ID_MD_*, 0 for a separator
  const char* name;  // the constant's name (object name of the action)
  const char* text;  // without the two leading blanks
};

// Every item of the context menus, in menu order.
const std::vector<MenuItem>& menuItems();
// The items of one menu, in order.
std::vector<MenuItem> menuItemsOf(int menu);

// The handler of a command, or null.
CommandHandler commandHandler(int command);
// Registers (or, with null, removes) a handler; returns the previous one.
CommandHandler setCommandHandler(int command, CommandHandler handler);
}  // namespace travane
