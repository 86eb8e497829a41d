// How much memory the window's WebKit processes may keep: the settings that
// let an idle window stay small.
//
// Thread contract: main thread only (GTK and WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

namespace orv::desktop {

// new_page_context makes the window's web context: ephemeral (the page
// keeps no site data on disk; what it stores goes through the host), with
// the cache model of a single document and a memory limit for its web
// process. The caller owns the returned reference.
WebKitWebContext* new_page_context();

// limit_page_memory sets what the view keeps beyond the page itself: no
// page cache and no compositing layers.
void limit_page_memory(WebKitSettings* settings);

}  // namespace orv::desktop
