// Downloads WebKit starts by itself, which the window refuses.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

namespace orv::desktop {

// refuse_downloads cancels every download `web` starts by itself (a link
// with a download attribute, a picture saved from a menu): the page
// writes files only through download_file, into a path the user chose in
// a save dialog, through a private temporary file.
void refuse_downloads(WebKitWebContext* web);

}  // namespace orv::desktop
