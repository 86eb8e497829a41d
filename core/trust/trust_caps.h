// Limits on a received capability that every reader applies alike.
#pragma once

#include <cstddef>

namespace orv::trust {

// kMaxCapabilityAddresses / kMaxAddressSockets: a capability naming more
// endpoints or sockets than a device ever publishes is refused like one with
// a bad signature, so a peer cannot make the allowed set or a connect attempt
// walk an unbounded list.
inline constexpr size_t kMaxCapabilityAddresses = 4;
inline constexpr size_t kMaxAddressSockets = 16;

}  // namespace orv::trust
