/*
 * Filters each context menu as WebKit is about to show it: the signal handler asks
 * kept_menu_action about every item and removes those it turns down. The list of kept actions is
 * the whole policy, and trim_context_menu only connects the handler.
 */
#include "desktop/webview/context_menu.h"

#include <vector>

namespace orv::desktop {

namespace {

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Items are gathered first and removed afterwards, because removing one changes the list being
  // walked.
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    // Separators go too, whatever surrounds them: Copy, separator, Reload becomes Copy alone.
    if (webkit_context_menu_item_is_separator(item) ||
        !kept_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      dropped.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : dropped) {
    webkit_context_menu_remove(menu, item);
  }
  // TRUE tells WebKit not to show the menu, FALSE lets it show what is left.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

bool kept_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    // An action not listed above is dropped, including one a newer WebKit may add.
    default:
      return false;
  }
}

void trim_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace orv::desktop
