// The page side of the bridge, injected as a user script into the top frame
// at document start, before any of the page's own scripts.
#pragma once

#include <string>
#include <string_view>

namespace orv::desktop {

// The script message handler's name.
inline constexpr std::string_view kBridgeHandler = "orvane";

// bridge_script answers the user script with the launch's key in it. The
// key lives in the script's closure only: the page can call through the
// bridge but cannot read the key, and no frame without the script can forge
// a call.
std::string bridge_script(std::string_view key_hex);

}  // namespace orv::desktop
