// The profile card: an identity's public profile, signed under
// "orvane/v1/profile".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/records/names.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::records {

// ProfileCard body, wire order:
//   identity_key [32] | username text | x25519_key opt[32] | display_name text
//   | avatar_hash opt[32] | banner_hash opt[32] | theme opt(seq of colour text)
//   | tail u8 | font (font id text, when tail bit 0) | issued_at_ms u64 (when
//     tail bit 1)
// The tail byte is the font's presence byte of cards made before the issue
// time existed (0x00 or 0x01), which therefore read as they always did, with
// no issue time; any value above 0x03 is refused.
// Colours and the font id are checked when read; the display-name length and
// colour count are checked by check_profile_card, not by the decoder.
// Not a plain field list: the tail byte says which of the font and the issue
// time follow, so the codec is written by hand around the plain head.
struct ProfileCard {
  Key32 identity_key{};
  Username username;
  std::optional<Key32> x25519_key;
  std::string display_name;
  std::optional<Key32> avatar_hash;
  std::optional<Key32> banner_hash;
  std::optional<std::vector<HexColour>> theme;
  std::optional<FontId> font;
  // issued_at_ms: when its identity signed the card (Unix ms), so that a
  // reader can tell an older card from a newer one; none on older cards.
  std::optional<uint64_t> issued_at_ms;
  ORV_RECORD(ProfileCard);
};

using SignedProfileCard = SignedRecord<ProfileCard>;

// encode_profile_body is the card's compact body: what is signed (after the
// label and 0x00) and what a verifier re-encodes.
Bytes encode_profile_body(const ProfileCard& card);

inline constexpr size_t kMaxDisplayNameScalars = 64;
inline constexpr size_t kMaxThemeColours = 8;

}  // namespace orv::records
