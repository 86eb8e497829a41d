// Profile cards: building and signing the own card from the account state,
// and checking a card fetched for an identity key.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/identity/account_state.h"
#include "core/identity/key_chain.h"
#include "core/records/profile.h"

namespace orv::identity {

using records::ProfileCard;
using records::SignedProfileCard;

// VerifiedProfile is what a checked card yields for display; the identity
// key is the one that was asked for.
struct VerifiedProfile {
  records::Username username;
  std::string display_name;
  std::optional<Key32> avatar;
  std::optional<Key32> banner;
  std::optional<std::vector<records::HexColour>> theme;
  std::optional<records::FontId> font;
  bool operator==(const VerifiedProfile&) const = default;
};

// ProfileRejected: the card verifies but breaks the card limits (a display
// name over 64 characters, more than 8 theme colours). It is shown as no
// profile and never cached.
struct ProfileRejected {
  bool operator==(const ProfileRejected&) const = default;
};

using ProfileVerdict = std::variant<VerifiedProfile, ProfileRejected>;

// build_profile_card is the card of a state, or nullopt when the state has
// no username. The X25519 key is always present on cards built here.
std::optional<ProfileCard> build_profile_card(const AccountState& state, const Key32& identity_key,
                                              const Key32& x25519_key);

// sign_own_profile builds the identity's card from its state and signs it,
// stamped with issued_at_ms when given (readers keep the newest card they
// saw by it); Internal when the state has no username.
Result<SignedProfileCard, EngineError> sign_own_profile(const AccountState& state, const IdentityKeys& keys,
                                                        std::optional<uint64_t> issued_at_ms = std::nullopt);

// verified_profile checks a fetched card against the key that was asked
// for: a wrong signer, a bad signature or a card naming another identity is
// RelayUntrusted; a card over the limits is ProfileRejected.
Result<ProfileVerdict, EngineError> verified_profile(const Key32& asked, const SignedProfileCard& card);

inline constexpr std::string_view kDisplayNameField = "display name";

// checked_display_name accepts 1 to 64 Unicode scalar values of valid UTF-8,
// untrimmed; InvalidInput "display name" otherwise.
Result<void, EngineError> checked_display_name(std::string_view name);

}  // namespace orv::identity
