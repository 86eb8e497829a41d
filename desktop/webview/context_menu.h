// The view's context menu, cut down to what edits text or copies a
// selection.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

namespace orv::desktop {

// kept_menu_action: the context menu keeps only what edits text (in the
// composer, a search field) or copies a selection. Everything else acts on
// pictures, links, media or the page itself: "Save Image" would write a
// decrypted picture where the user never chose, "Open in New Window" and
// "Reload" would leave or restart the page.
bool kept_menu_action(WebKitContextMenuAction action);

// trim_context_menu makes `view` drop the items kept_menu_action does not
// keep from each context menu; a menu left empty is not shown at all.
void trim_context_menu(WebKitWebView* view);

}  // namespace orv::desktop
