#include "core/records/call.h"

namespace orv::records {

void RoomToken::encode(CompactWriter& w) const {
  w.fixed(relay_id);
  w.fixed(room);
  w.u64(slot);
  w.u32(value_1);
  w.u32(value_2);
  w.u32(value_3);
  w.u32(value_4);
  w.u64(value_5);
}

CompactResult<RoomToken> RoomToken::decode(CompactReader& r) {
  RoomToken t;
  t.relay_id = ORV_TRY(r.fixed_array<32>());
  t.room = ORV_TRY(r.fixed_array<16>());
  t.slot = ORV_TRY(r.u64());
  t.value_1 = ORV_TRY(r.u32());
  t.value_2 = ORV_TRY(r.u32());
  t.value_3 = ORV_TRY(r.u32());
  t.value_4 = ORV_TRY(r.u32());
  t.value_5 = ORV_TRY(r.u64());
  return t;
}

void encode_room_token_body(const RoomToken& token, Bytes& out) {
  CompactWriter w(std::move(out));
  token.encode(w);
  out = std::move(w).take();
}

namespace sfu_frame {
void Join::encode(CompactWriter& w) const { token.encode(w); }
CompactResult<Join> Join::decode(CompactReader& r) {
  Join j;
  j.token = ORV_TRY(SignedRoomToken::decode(r));
  return j;
}
void Subscribe::encode(CompactWriter& w) const {
  w.u64(id);
  write_enum(w, media);
  w.u8(flag);
}
CompactResult<Subscribe> Subscribe::decode(CompactReader& r) {
  Subscribe s;
  s.id = ORV_TRY(r.u64());
  s.media = ORV_TRY(read_enum<MediaKind>(r, kMediaKindCount));
  s.flag = ORV_TRY(r.u8());
  return s;
}
void Unsubscribe::encode(CompactWriter& w) const {
  w.u64(id);
  write_enum(w, media);
}
CompactResult<Unsubscribe> Unsubscribe::decode(CompactReader& r) {
  Unsubscribe s;
  s.id = ORV_TRY(r.u64());
  s.media = ORV_TRY(read_enum<MediaKind>(r, kMediaKindCount));
  return s;
}
}  // namespace sfu_frame

void SfuFrame::encode(CompactWriter& w) const { write_variant(w, v); }
CompactResult<SfuFrame> SfuFrame::decode(CompactReader& r) {
  SfuFrame f;
  ORV_TRY(read_variant_into(r, f.v));
  return f;
}

namespace sfu_reply {
void Id::encode(CompactWriter& w) const { w.u64(id); }
CompactResult<Id> Id::decode(CompactReader& r) {
  Id x;
  x.id = ORV_TRY(r.u64());
  return x;
}
void Media::encode(CompactWriter& w) const { write_enum(w, media); }
CompactResult<Media> Media::decode(CompactReader& r) {
  Media x;
  x.media = ORV_TRY(read_enum<MediaKind>(r, kMediaKindCount));
  return x;
}
}  // namespace sfu_reply

void SfuReply::encode(CompactWriter& w) const { write_variant(w, v); }
CompactResult<SfuReply> SfuReply::decode(CompactReader& r) {
  SfuReply f;
  ORV_TRY(read_variant_into(r, f.v));
  return f;
}

namespace call_signal {
void Invite::encode(CompactWriter& w) const {
  w.text(sfu_address);
  w.bytes(certificate);
  w.fixed(call_id);
}
CompactResult<Invite> Invite::decode(CompactReader& r) {
  Invite i;
  i.sfu_address = ORV_TRY(r.text());
  i.certificate = ORV_TRY(r.bytes());
  i.call_id = ORV_TRY(r.fixed_array<16>());
  return i;
}
void Join::encode(CompactWriter& w) const {
  w.u64(slot);
  token.encode(w);
}
CompactResult<Join> Join::decode(CompactReader& r) {
  Join j;
  j.slot = ORV_TRY(r.u64());
  j.token = ORV_TRY(SignedRoomToken::decode(r));
  return j;
}
void Voice::encode(CompactWriter& w) const {
  w.boolean(muted);
  w.boolean(deafened);
  w.boolean(speaking);
}
CompactResult<Voice> Voice::decode(CompactReader& r) {
  Voice v;
  v.muted = ORV_TRY(r.boolean());
  v.deafened = ORV_TRY(r.boolean());
  v.speaking = ORV_TRY(r.boolean());
  return v;
}
void KeyUpdate::encode(CompactWriter& w) const {
  w.u64(key_id);
  w.bytes(key);
}
CompactResult<KeyUpdate> KeyUpdate::decode(CompactReader& r) {
  KeyUpdate k;
  k.key_id = ORV_TRY(r.u64());
  // The length is read first so that a prefix over the rest of the input is
  // kEndOfInput and any other length than 32 is kInvalidValue.
  ByteView key = ORV_TRY(r.bytes_view());
  if (key.size() != 32) return Err(CompactError::kInvalidValue);
  std::copy(key.begin(), key.end(), k.key.begin());
  return k;
}
}  // namespace call_signal

void CallSignal::encode(CompactWriter& w) const { write_variant(w, v); }
CompactResult<CallSignal> CallSignal::decode(CompactReader& r) {
  CallSignal s;
  ORV_TRY(read_variant_into(r, s.v));
  return s;
}

}  // namespace orv::records
