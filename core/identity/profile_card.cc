/*
 * Turns an identity's account state into a signed profile card, and a fetched signed card into
 * values for display. On the way out the card is built, stamped and only then signed, so the stamp
 * is part of what is signed. On the way in the signature and the named identity are checked before
 * the card's limits, so a limit verdict is given only for a card that the asked key signed.
 */
#include "core/identity/profile_card.h"

#include "core/records/compact.h"
#include "core/records/signing.h"

namespace orv::identity {

std::optional<ProfileCard> build_profile_card(const AccountState& state, const Key32& identity_key,
                                              const Key32& x25519_key) {
  if (!state.username) return std::nullopt;
  ProfileCard card;
  card.identity_key = identity_key;
  card.username = *state.username;
  card.x25519_key = x25519_key;
  card.display_name = state.display_name;
  card.avatar_hash = state.avatar;
  card.banner_hash = state.banner;
  card.theme = state.theme;
  card.font = state.font;
  return card;
}

Result<SignedProfileCard, EngineError> sign_own_profile(const AccountState& state, const IdentityKeys& keys,
                                                        std::optional<uint64_t> issued_at_ms) {
  auto card = build_profile_card(state, keys.identity_key(), keys.x25519_public_key());
  if (!card) return Err(EngineError::internal());
  card->issued_at_ms = issued_at_ms;
  // Every value of the card was checked when it was made or read, so its
  // encoding (and hence signing) cannot fail.
  return records::sign_profile(std::move(*card), keys.signing());
}

Result<ProfileVerdict, EngineError> verified_profile(const Key32& asked, const SignedProfileCard& card) {
  if (!records::verify_profile(card, asked)) return Err(EngineError::relay_untrusted());
  // The signer and the identity written in the body are separate facts: the asked key could sign a
  // card naming someone else.
  if (card.body.identity_key != asked) return Err(EngineError::relay_untrusted());
  auto checked = records::check_profile_card(card);
  if (!checked) {
    // A broken limit, such as nine theme colours, is a successful result holding ProfileRejected,
    // not an error.
    if (std::holds_alternative<records::EngineError>(checked.error())) return ProfileRejected{};
    return Err(EngineError::relay_untrusted());
  }
  ProfileCard c = std::move(checked).value();
  return VerifiedProfile{std::move(c.username), std::move(c.display_name), c.avatar_hash,
                         c.banner_hash,         std::move(c.theme),        std::move(c.font)};
}

Result<void, EngineError> checked_display_name(std::string_view name) {
  const size_t n = records::count_scalars(name);
  // The limit counts scalar values, not bytes: 64 four-byte characters, 256 bytes, pass.
  if (n < 1 || n > records::kMaxDisplayNameScalars || !records::is_valid_utf8(as_bytes(name))) {
    return Err(EngineError::invalid_input(kDisplayNameField));
  }
  return Ok();
}

}  // namespace orv::identity
