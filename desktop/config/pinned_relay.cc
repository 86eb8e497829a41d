/*
 * Turns the relay constants compiled into the build into relay settings, or into none when the URL
 * constant is empty.
 */
#include "desktop/config/pinned_relay.h"

#include <string_view>

#include "desktop/config/pinned_relay_build.h"

namespace orv::desktop {

std::optional<PinnedRelay> built_in_pinned_relay() {
  constexpr std::string_view url = ORV_PINNED_RELAY_URL;
  if (url.empty()) return std::nullopt;
  return default_relay_settings(url, ORV_PINNED_RELAY_ID, ORV_PINNED_RELAY_FINGERPRINT);
}

}  // namespace orv::desktop
