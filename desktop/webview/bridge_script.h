// The page side of the bridge, injected as a user script into the top frame
// at document start, before any of the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace orv::desktop {

// The script message handler's name.
inline constexpr std::string_view kBridgeHandler = "orvane";

// bridge_script answers the user script with the launch's key in it. The
// script runs in the top frame only, so a frame that does not have it (a
// subframe, a page the view was made to show) cannot make a call: it
// cannot know the key, which is random per launch. The key is no secret
// from the page's own scripts: they call through the bridge anyway, and
// one that wraps the handler's postMessage sees the key go by. What keeps
// foreign script out of the top frame is the content security policy and
// the navigation policy, not the key.
std::string bridge_script(std::string_view key_hex);

}  // namespace orv::desktop
