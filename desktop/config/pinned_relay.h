// built_in_pinned_relay: the relay this build accepts, from the build
// settings ORVANE_BUILTIN_RELAY_URL and ORVANE_BUILTIN_RELAY_ID (checked when
// the build is configured; the fingerprint is the id's first 16 digits). A
// build configured without them is pinned to the local test relay.
#pragma once

#include <optional>

#include "desktop/config/checks.h"

namespace orv::desktop {

std::optional<PinnedRelay> built_in_pinned_relay();

}  // namespace orv::desktop
