// Automation: in builds made for the real-shell tests, --automation lets a
// WebDriver session drive the main view; other builds refuse it.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

#include "desktop/webview/shell.h"

namespace orv::desktop {

// allow_automation, when `requested` and the build accepts automation,
// lets `web` start automation sessions, each of which is handed `shell`'s
// view as its only view. Otherwise it does nothing. It must come before
// the first view of `web`; `shell` must outlive `web`.
void allow_automation(WebKitWebContext* web, Shell& shell, bool requested);

}  // namespace orv::desktop
