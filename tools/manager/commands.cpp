// The context menus and the command table.
#include "commands.h"

#include <map>

#include "resource.h"

namespace travane {
namespace {
// Holds the context menus as one constant list and the command handlers in a separate map, joined
// only by the command id. A menu is built by filtering the list with menuItemsOf, while
// commandHandler tells whether an id can run. Handlers come and go through setCommandHandler
// without touching the list. The macro also stores the spelling of the id constant, so renaming a
// constant changes the item's name.
#define ITEM(menu, id, text) {menu, id, #id, text}
const std::vector<MenuItem> kItems = {
    ITEM(IDR_MENU_CARD, ID_MD_CREATE_BASE_CSP_FS, "Create Base CSP Filesystem"),
    ITEM(IDR_MENU_CARD, ID_MD_ERASE_CARD, "Erase Card"),
    ITEM(IDR_MENU_CARD, ID_MD_TOGGLE_READ_ONLY, "Toggle Read-Only"),
    ITEM(IDR_MENU_CARD, ID_MD_TOGGLE_PKI_MODE, "Toggle PKI Mode"),
    ITEM(IDR_MENU_CARD, ID_MD_SERIALIZE_CARD, "Serialize/Deserialize Card"),
    ITEM(IDR_MENU_CARD, ID_MD_FACTORY_RESET, "Factory Reset Card"),
    ITEM(IDR_MENU_CARD, ID_MD_FORCE_GARBAGE_COLLECTION, "Force Garbage Collection"),
    ITEM(IDR_MENU_FILE, ID_MD_UPDATE_FILE, "Update File..."),
    ITEM(IDR_MENU_FILE, ID_MD_DELETE_FILE, "Delete File"),
    ITEM(IDR_MENU_CONTAINER, ID_MD_LOAD_CONTAINER, "Load Container..."),
    ITEM(IDR_MENU_CONTAINER, ID_MD_OBKG_CONTAINER, "OBKG Container..."),
    ITEM(IDR_MENU_CONTAINER, ID_MD_TEST_CONTAINER, "Test Container"),
    ITEM(IDR_MENU_CONTAINER, ID_MD_DELETE_CONTAINER, "Delete Container"),
    {IDR_MENU_CONTAINER, 0, "", ""},
    ITEM(IDR_MENU_CONTAINER, ID_MD_SET_DEFAULT_CONTAINER, "Set As Default Container"),
    ITEM(IDR_MENU_CONTAINER, ID_MD_CHANGE_PIN_IDENTIFIER, "Change PIN Identifier..."),
    ITEM(IDR_MENU_CONTAINER, ID_MD_CHANGE_PIN_IDENTIFIER_EX, "Change PIN Identifier Ex..."),
    ITEM(IDR_MENU_CONTAINER, ID_MD_CHANGE_ASSOCIATED_ECDH, "Change Associated ECDH Key..."),
    ITEM(IDR_MENU_ROOT, ID_MD_CREATE_DIRECTORY, "Create Directory ..."),
    ITEM(IDR_MENU_ROOT, ID_MD_CREATE_FILE, "Create File..."),
    ITEM(IDR_MENU_DIRECTORY, ID_MD_DELETE_DIRECTORY, "Delete Directory"),
    ITEM(IDR_MENU_DIRECTORY, ID_MD_CREATE_FILE, "Create File..."),
    ITEM(IDR_MENU_PIN, ID_MD_CHANGE_PIN_PROPERTIES, "Change PIN Properties..."),
    ITEM(IDR_MENU_PIN, ID_MD_CHANGE_PIN_STATE, "Change PIN State..."),
    ITEM(IDR_MENU_PIN, ID_MD_CHANGE_PIN_POLICY, "Change PIN Policy..."),
};
#undef ITEM

// The map is built on the first call, so a handler registered during static initialisation already
// finds it ready.
std::map<int, CommandHandler>& handlers() {
  static std::map<int, CommandHandler> table;
  return table;
}
}  // namespace

const std::vector<MenuItem>& menuItems() { return kItems; }

// The order of kItems is kept, so an item's place in that list is its place in the menu.
std::vector<MenuItem> menuItemsOf(int menu) {
  std::vector<MenuItem> out;
  for (const MenuItem& item : kItems)
    if (item.menu == menu) out.push_back(item);
  return out;
}

// Looks up with find because operator[] would add an empty entry for each unknown id.
CommandHandler commandHandler(int command) {
  auto it = handlers().find(command);
  return it == handlers().end() ? nullptr : it->second;
}

// One id has one handler whichever menu it is chosen from: ID_MD_CREATE_FILE serves both the root
// and the directory menu.
CommandHandler setCommandHandler(int command, CommandHandler handler) {
  CommandHandler previous = commandHandler(command);
  if (handler)
    handlers()[command] = handler;
  else
    handlers().erase(command);
  return previous;
}
}  // namespace travane
