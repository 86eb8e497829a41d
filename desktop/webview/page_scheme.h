// The page's scheme: every asset of the page is served from the program's
// embedded tables under kScheme (page_address.h), with its content
// security policy; nothing is read from disk or the network.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

#include "desktop/shell/assets.h"

namespace orv::desktop {

// serve_page_scheme registers the scheme on `web`, answered from `assets`
// (which must outlive the context), as secure and CORS-enabled. An address
// outside the page's origin, or a path the tables lack, fails the request.
void serve_page_scheme(WebKitWebContext* web, const AssetService& assets);

}  // namespace orv::desktop
