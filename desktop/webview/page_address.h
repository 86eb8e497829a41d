// The page's own address: the scheme the window serves its assets under and
// the origin every page of the application has.
#pragma once

#include <string_view>

namespace orv::desktop {

inline constexpr const char* kScheme = "orvane";
inline constexpr std::string_view kPageOrigin = "orvane://localhost/";
// kStartUri is the page a fresh view loads, and loads again after its web
// process was lost.
inline constexpr const char* kStartUri = "orvane://localhost/index.html";

// is_page_address: whether `uri` lies under the page's origin, that is,
// names one of the application's own assets.
inline bool is_page_address(std::string_view uri) { return uri.substr(0, kPageOrigin.size()) == kPageOrigin; }

}  // namespace orv::desktop
