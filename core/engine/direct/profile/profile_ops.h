// The profile commands: set_display_name, change_username, signed_profile
// and profile_of.
//
// Each is a blocking engine operation for a command worker; each takes the
// session lock as told below. Failures are EngineError values for the
// page's error mapping.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "core/engine/hub/engine.h"
#include "core/identity/profile_card.h"

namespace orv::engine {

// set_display_name checks 1 to 64 characters (untrimmed; InvalidInput
// "display name"), puts the name into the held state and runs the change
// step, all under the session lock.
EngineResult<void> set_display_name(Engine& engine, std::string_view name, std::stop_token stop = {});

// change_username checks the typed name (trimmed; InvalidInput "username"),
// stores a card carrying it with the relay (retry rule), and only when the
// relay accepts puts it into the held state and runs the change step. A
// refusal (UsernameTaken) or an unreachable relay leaves the held state
// unchanged.
EngineResult<void> change_username(Engine& engine, std::string_view new_username, std::stop_token stop = {});

// signed_profile is the active identity's freshly signed card; Internal
// when it has no username yet.
EngineResult<records::SignedProfileCard> signed_profile(Engine& engine);

// PublicProfile is another identity's checked card.
struct PublicProfile {
  Key32 identity{};
  identity::VerifiedProfile profile;
  bool operator==(const PublicProfile&) const = default;
};

// profile_of looks an identity's card up (64 hex digits; InvalidInput
// "identity"): from the card cache, else from the relay without holding the
// session lock, then under the lock again with the same unlocked session
// (Locked when it was locked, switched or reset meanwhile). No card, or a
// card over the limits, is nullopt; a card that does not verify for the
// asked key is RelayUntrusted. Only verified cards are cached.
EngineResult<std::optional<PublicProfile>> profile_of(Engine& engine, std::string_view identity_hex,
                                                      std::stop_token stop = {});

inline constexpr std::string_view kIdentityField = "identity";

}  // namespace orv::engine
