// The account's own-device mailbox token: the token under which the
// account's devices deliver into each other's mailboxes. Every device
// derives the same key from the identity's account-state key; the relay is
// offered its bearer derivation only once the in-use marker exists.
//
// Called under the engine's session lock; blocking store reads.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/secret.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/names.h"

namespace orv::engine {

inline constexpr std::string_view kOwnDeviceTokenContext = "orvane/v1/own-device-token";
inline constexpr std::string_view kOwnDeviceTokenNamespace = "own-device-token";
inline constexpr std::string_view kOwnDeviceTokenInUseKey = "in-use";

// own_device_token_key derives the token key from the active identity's
// account-state key. Never fails.
SecretArray<32> own_device_token_key(const UnlockedSession& session);

// own_device_bearer_token is the bearer derivation of the token key while
// "own-device-token"/"in-use" exists; none without it, and none when the
// marker cannot be read.
std::optional<records::Key32> own_device_bearer_token(UnlockedSession& session);

}  // namespace orv::engine
