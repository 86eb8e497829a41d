#include "core/records/call.h"

namespace orv::records {

ORV_FIELD_CODEC(RoomToken)

void encode_room_token_body(const RoomToken& token, Bytes& out) {
  CompactWriter w(std::move(out));
  token.encode(w);
  out = std::move(w).take();
}

namespace sfu_frame {
ORV_FIELD_CODEC(Join)
ORV_FIELD_CODEC(Subscribe)
ORV_FIELD_CODEC(Unsubscribe)
}  // namespace sfu_frame

ORV_FIELD_CODEC(SfuFrame)

namespace sfu_reply {
ORV_FIELD_CODEC(Id)
ORV_FIELD_CODEC(Media)
}  // namespace sfu_reply

ORV_FIELD_CODEC(SfuReply)

namespace call_signal {
ORV_FIELD_CODEC(Invite)
ORV_FIELD_CODEC(Join)
ORV_FIELD_CODEC(Voice)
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

ORV_FIELD_CODEC(CallSignal)

}  // namespace orv::records
