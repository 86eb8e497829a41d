// The window "main" and its web view.
//
// Thread contract: main thread only (GTK and WebKit objects).
#pragma once

#include "desktop/webview/shell.h"

namespace orv::desktop {

// build_window makes `shell`'s window, sized and named from its context,
// with its icon, and in it the web view over a context of its own: the
// page's scheme, the sandboxed web process, no downloads of its own, the
// page's calls, the navigation policy, the trimmed context menu and the
// answer to a lost web process; with `automation`, a WebDriver session may
// drive the view (automation.h). Destroying the window ends the main loop;
// its close button asks the page first. Nothing is shown yet.
void build_window(Shell& shell, bool automation);

}  // namespace orv::desktop
