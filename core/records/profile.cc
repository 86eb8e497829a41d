/*
 * Writes and reads the profile card's body by hand: the plain head goes through one field list,
 * then a tail byte tells which of the font and issue time follow.
 */
#include "core/records/profile.h"

namespace orv::records {

namespace {
constexpr uint8_t kTailFont = 0x01;
constexpr uint8_t kTailIssuedAt = 0x02;

// card_head is the card's fields before the tail byte, a plain list.
template <typename Card>
auto card_head(Card& c) {
  // Encoding and decoding share this list, so moving a field changes the signed bytes.
  return fields::list(c.identity_key, c.username, c.x25519_key, c.display_name, c.avatar_hash,
                      c.banner_hash, c.theme);
}
}  // namespace

void ProfileCard::encode(CompactWriter& w) const {
  write_fields(w, card_head(*this));
  w.u8(static_cast<uint8_t>((font ? kTailFont : 0) | (issued_at_ms ? kTailIssuedAt : 0)));
  if (font) font->encode(w);
  if (issued_at_ms) w.u64(*issued_at_ms);
}

CompactResult<ProfileCard> ProfileCard::decode(CompactReader& r) {
  ProfileCard c;
  ORV_TRY(read_fields(r, card_head(c)));
  const uint8_t tail = ORV_TRY(r.u8());
  // Unknown bits are refused before anything more is read: 0x04 & ~0x03 leaves 0x04.
  if ((tail & ~(kTailFont | kTailIssuedAt)) != 0) return Err(CompactError::kBadOptionTag);
  if (tail & kTailFont) c.font = ORV_TRY(FontId::decode(r));
  if (tail & kTailIssuedAt) c.issued_at_ms = ORV_TRY(r.u64());
  return c;
}

Bytes encode_profile_body(const ProfileCard& card) { return encode_compact(card); }

}  // namespace orv::records
