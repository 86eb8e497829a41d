#include "core/records/group.h"

namespace orv::records {

namespace group_kind {
void Channel::encode(CompactWriter& w) const { w.fixed(server); }
CompactResult<Channel> Channel::decode(CompactReader& r) {
  Channel c;
  c.server = ORV_TRY(r.fixed_array<16>());
  return c;
}
}  // namespace group_kind

void OutboxItem::encode(CompactWriter& w) const {
  w.fixed(room_id);
  w.fixed(second_id);
  write_variant(w, kind);
  w.text(name);
  w.u64(counter_a);
  w.u64(counter_b);
  w.bytes(message);
}

CompactResult<OutboxItem> OutboxItem::decode(CompactReader& r) {
  OutboxItem o;
  o.room_id = ORV_TRY(r.fixed_array<16>());
  o.second_id = ORV_TRY(r.fixed_array<16>());
  ORV_TRY(read_variant_into(r, o.kind));
  o.name = ORV_TRY(r.text());
  o.counter_a = ORV_TRY(r.u64());
  o.counter_b = ORV_TRY(r.u64());
  o.message = ORV_TRY(r.bytes());
  return o;
}

void PendingWelcome::encode(CompactWriter& w) const {
  write_sequence(w, recipients, item::key32);
  w.bytes(message);
}

CompactResult<PendingWelcome> PendingWelcome::decode(CompactReader& r) {
  PendingWelcome p;
  p.recipients = ORV_TRY(read_sequence(r, item::read_key32));
  p.message = ORV_TRY(r.bytes());
  return p;
}

void GroupTokens::encode(CompactWriter& w) const {
  w.fixed(post_token);
  w.fixed(read_token);
}

CompactResult<GroupTokens> GroupTokens::decode(CompactReader& r) {
  GroupTokens g;
  g.post_token = ORV_TRY(r.fixed_array<32>());
  g.read_token = ORV_TRY(r.fixed_array<32>());
  return g;
}

void HlcState::encode(CompactWriter& w) const {
  w.fixed(device);
  w.u64(wall_ms);
  w.u32(counter);
}

CompactResult<HlcState> HlcState::decode(CompactReader& r) {
  HlcState h;
  h.device = ORV_TRY(r.fixed_array<16>());
  h.wall_ms = ORV_TRY(r.u64());
  h.counter = ORV_TRY(r.u32());
  return h;
}

}  // namespace orv::records
