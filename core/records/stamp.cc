#include "core/records/stamp.h"

namespace orv::records {

void Stamp::encode(CompactWriter& w) const {
  w.u64(wall_ms);
  w.u32(counter);
  w.fixed(device);
}

CompactResult<Stamp> Stamp::decode(CompactReader& r) {
  Stamp s;
  s.wall_ms = ORV_TRY(r.u64());
  s.counter = ORV_TRY(r.u32());
  s.device = ORV_TRY(r.fixed_array<16>());
  return s;
}

void CustomEmojiEntry::encode(CompactWriter& w) const {
  w.text(shortcode);
  w.boolean(animated);
  w.boolean(sticker);
  w.fixed(blob);
}

CompactResult<CustomEmojiEntry> CustomEmojiEntry::decode(CompactReader& r) {
  CustomEmojiEntry e;
  e.shortcode = ORV_TRY(r.text());
  e.animated = ORV_TRY(r.boolean());
  e.sticker = ORV_TRY(r.boolean());
  e.blob = ORV_TRY(r.fixed_array<32>());
  return e;
}

void CustomEmojiRef::encode(CompactWriter& w) const {
  w.fixed(server);
  w.fixed(emoji);
  w.boolean(animated);
  w.boolean(sticker);
}

CompactResult<CustomEmojiRef> CustomEmojiRef::decode(CompactReader& r) {
  CustomEmojiRef e;
  e.server = ORV_TRY(r.fixed_array<16>());
  e.emoji = ORV_TRY(r.fixed_array<16>());
  e.animated = ORV_TRY(r.boolean());
  e.sticker = ORV_TRY(r.boolean());
  return e;
}

void EmojiUse::encode(CompactWriter& w) const {
  w.text(shortcode);
  emoji.encode(w);
}

CompactResult<EmojiUse> EmojiUse::decode(CompactReader& r) {
  EmojiUse e;
  e.shortcode = ORV_TRY(r.text());
  e.emoji = ORV_TRY(CustomEmojiRef::decode(r));
  return e;
}

}  // namespace orv::records
