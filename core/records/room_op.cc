#include "core/records/room_op.h"

namespace orv::records {

namespace room_op {
void Message::encode(CompactWriter& w) const {
  w.bytes(body);
  write_optional(w, reply_to, item::id16);
  write_sequence(w, emoji);
}
CompactResult<Message> Message::decode(CompactReader& r) {
  Message m;
  m.body = ORV_TRY(r.bytes());
  m.reply_to = ORV_TRY(read_optional(r, item::read_id16));
  m.emoji = ORV_TRY(read_sequence<EmojiUse>(r));
  return m;
}
void Edit::encode(CompactWriter& w) const {
  w.fixed(target);
  w.bytes(body);
  write_sequence(w, emoji);
}
CompactResult<Edit> Edit::decode(CompactReader& r) {
  Edit e;
  e.target = ORV_TRY(r.fixed_array<16>());
  e.body = ORV_TRY(r.bytes());
  e.emoji = ORV_TRY(read_sequence<EmojiUse>(r));
  return e;
}
void Delete::encode(CompactWriter& w) const { w.fixed(target); }
CompactResult<Delete> Delete::decode(CompactReader& r) {
  Delete d;
  d.target = ORV_TRY(r.fixed_array<16>());
  return d;
}
void React::encode(CompactWriter& w) const {
  w.fixed(target);
  w.text(emoji);
  write_optional(w, custom);
}
CompactResult<React> React::decode(CompactReader& r) {
  React x;
  x.target = ORV_TRY(r.fixed_array<16>());
  x.emoji = ORV_TRY(r.text());
  x.custom = ORV_TRY(read_optional<CustomEmojiRef>(r));
  return x;
}
void Unreact::encode(CompactWriter& w) const {
  w.fixed(target);
  w.text(emoji);
}
CompactResult<Unreact> Unreact::decode(CompactReader& r) {
  Unreact x;
  x.target = ORV_TRY(r.fixed_array<16>());
  x.emoji = ORV_TRY(r.text());
  return x;
}
void Pin::encode(CompactWriter& w) const { w.fixed(target); }
CompactResult<Pin> Pin::decode(CompactReader& r) {
  Pin p;
  p.target = ORV_TRY(r.fixed_array<16>());
  return p;
}
void Unpin::encode(CompactWriter& w) const { w.fixed(target); }
CompactResult<Unpin> Unpin::decode(CompactReader& r) {
  Unpin p;
  p.target = ORV_TRY(r.fixed_array<16>());
  return p;
}
void Call::encode(CompactWriter& w) const { signal->encode(w); }
CompactResult<Call> Call::decode(CompactReader& r) {
  Call c;
  c.signal = ORV_TRY(CallSignal::decode(r));
  return c;
}
}  // namespace room_op

void RoomOp::encode(CompactWriter& w) const {
  stamp.encode(w);
  w.fixed(room);
  w.fixed(author);
  write_variant(w, kind);
}

CompactResult<RoomOp> RoomOp::decode(CompactReader& r) {
  RoomOp op;
  op.stamp = ORV_TRY(Stamp::decode(r));
  op.room = ORV_TRY(r.fixed_array<16>());
  op.author = ORV_TRY(r.fixed_array<32>());
  ORV_TRY(read_variant_into(r, op.kind));
  return op;
}

}  // namespace orv::records
