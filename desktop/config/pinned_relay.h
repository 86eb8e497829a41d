// built_in_pinned_relay: the relay this build is pinned to, from the build
// settings ORVANE_PINNED_RELAY_URL, _ID and _FINGERPRINT (checked when the
// build is configured), or none when the build carries no pin.
#pragma once

#include <optional>

#include "desktop/config/checks.h"

namespace orv::desktop {

std::optional<PinnedRelay> built_in_pinned_relay();

}  // namespace orv::desktop
