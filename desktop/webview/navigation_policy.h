// The view's navigation policy: the view shows only the page's own
// addresses (and the blank documents frames start from) and opens no
// other window.
//
// Thread contract: main thread only (WebKit objects).
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace orv::desktop {

// is_page_navigation: whether a navigation to `uri` may go ahead.
bool is_page_navigation(std::string_view uri);

// keep_to_page makes `view` ignore every navigation is_page_navigation
// refuses and every request for a new window.
void keep_to_page(WebKitWebView* view);

}  // namespace orv::desktop
