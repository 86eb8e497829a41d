// A lost web process: a renderer that died (a hostile picture, the memory
// limit) leaves a blank window over an open session.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

#include "desktop/webview/shell.h"

namespace orv::desktop {

// recover_lost_page makes `view` answer the end of its web process (other
// than one the program asked for) with recover_page. `shell` must outlive
// the view.
void recover_lost_page(WebKitWebView* view, Shell& shell);

// recover_page locks the session first, on the shell's pool, so that the
// page loaded anew asks for the password before it shows anything, and
// then loads the page again from its start on the main thread.
void recover_page(Shell& shell);

}  // namespace orv::desktop
