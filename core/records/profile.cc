#include "core/records/profile.h"

namespace orv::records {

namespace {
constexpr uint8_t kTailFont = 0x01;
constexpr uint8_t kTailIssuedAt = 0x02;
}  // namespace

void ProfileCard::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  username.encode(w);
  write_optional(w, x25519_key, item::key32);
  w.text(display_name);
  write_optional(w, avatar_hash, item::key32);
  write_optional(w, banner_hash, item::key32);
  write_optional(w, theme, [](CompactWriter& w2, const std::vector<HexColour>& t) {
    write_sequence(w2, t);
  });
  w.u8(static_cast<uint8_t>((font ? kTailFont : 0) | (issued_at_ms ? kTailIssuedAt : 0)));
  if (font) font->encode(w);
  if (issued_at_ms) w.u64(*issued_at_ms);
}

CompactResult<ProfileCard> ProfileCard::decode(CompactReader& r) {
  ProfileCard c;
  c.identity_key = ORV_TRY(r.fixed_array<32>());
  c.username = ORV_TRY(Username::decode(r));
  c.x25519_key = ORV_TRY(read_optional(r, item::read_key32));
  c.display_name = ORV_TRY(r.text());
  c.avatar_hash = ORV_TRY(read_optional(r, item::read_key32));
  c.banner_hash = ORV_TRY(read_optional(r, item::read_key32));
  c.theme = ORV_TRY(read_optional(r, [](CompactReader& r2) { return read_sequence<HexColour>(r2); }));
  const uint8_t tail = ORV_TRY(r.u8());
  if ((tail & ~(kTailFont | kTailIssuedAt)) != 0) return Err(CompactError::kBadOptionTag);
  if (tail & kTailFont) c.font = ORV_TRY(FontId::decode(r));
  if (tail & kTailIssuedAt) c.issued_at_ms = ORV_TRY(r.u64());
  return c;
}

Bytes encode_profile_body(const ProfileCard& card) { return encode_compact(card); }

}  // namespace orv::records
