// The page's calls: the bridge script in the page's top frame posts each
// call as a script message, which the window checks for the launch's key
// and hands to the plugin registry; the answer goes back to the callback
// the call names, in the page that made it.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

#include "desktop/webview/shell.h"

namespace orv::desktop {

// take_page_calls injects the bridge script with `shell`'s key into the
// top frame of every page `content` serves, at document start, and
// answers the script's messages through `shell`'s registry. A message
// without the key, or one that arrives while there is no view or no
// channels, is refused with kUnanswered (pending_call.h). `shell` must
// outlive `content`.
void take_page_calls(WebKitUserContentManager* content, Shell& shell);

}  // namespace orv::desktop
