// Call records: the relay's room token, the frames exchanged with the call
// server, and call signals.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/records/names.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::records {

// RoomToken body, signed by the relay under "orvane/v1/room-token":
//   relay_id [32] | room [16] | slot u64 | value_1..value_4 u32 | value_5 u64
struct RoomToken {
  Key32 relay_id{};
  Id16 room{};
  uint64_t slot = 0;
  uint32_t value_1 = 0;
  uint32_t value_2 = 0;
  uint32_t value_3 = 0;
  uint32_t value_4 = 0;
  uint64_t value_5 = 0;
  ORV_FIELDS(relay_id, room, slot, value_1, value_2, value_3, value_4, value_5);
  ORV_RECORD(RoomToken);
};
using SignedRoomToken = SignedRecord<RoomToken>;

// encode_room_token_body appends the token body to out.
void encode_room_token_body(const RoomToken& token, Bytes& out);

// MediaKind: three variants without fields (0, 1, 2).
enum class MediaKind : uint32_t { kKind0 = 0, kKind1 = 1, kKind2 = 2 };
inline constexpr uint32_t kMediaKindCount = 3;
constexpr uint32_t compact_enum_count(MediaKind) { return kMediaKindCount; }

// SfuFrame, device to call server (versioned):
//   0 Join{token: signed RoomToken} | 1 Subscribe{id u64, media, flag u8}
//   | 2 Unsubscribe{id u64, media}
// What the call server does with the id, the media kind and the flag is the
// call server's business; the records only carry them.
namespace sfu_frame {
struct Join {
  SignedRoomToken token;
  ORV_FIELDS(token);
  ORV_CODEC(Join);
};
struct Subscribe {
  uint64_t id = 0;
  MediaKind media = MediaKind::kKind0;
  uint8_t flag = 0;
  ORV_FIELDS(id, media, flag);
  ORV_CODEC(Subscribe);
};
struct Unsubscribe {
  uint64_t id = 0;
  MediaKind media = MediaKind::kKind0;
  ORV_FIELDS(id, media);
  ORV_CODEC(Unsubscribe);
};
}  // namespace sfu_frame

struct SfuFrame {
  std::variant<sfu_frame::Join, sfu_frame::Subscribe, sfu_frame::Unsubscribe> v;
  ORV_FIELDS(v);
  ORV_RECORD(SfuFrame);
};

// SfuReply, call server to device (versioned):
//   0 Id{id u64} | 1 Media{media 0..2}
// The variants are named after what they carry: their meaning belongs to the
// call server's protocol, not to these records.
namespace sfu_reply {
struct Id {
  uint64_t id = 0;
  ORV_FIELDS(id);
  ORV_CODEC(Id);
};
struct Media {
  MediaKind media = MediaKind::kKind0;
  ORV_FIELDS(media);
  ORV_CODEC(Media);
};
}  // namespace sfu_reply

struct SfuReply {
  std::variant<sfu_reply::Id, sfu_reply::Media> v;
  ORV_FIELDS(v);
  ORV_RECORD(SfuReply);
};

// CallSignal (enumeration), the payload of a call-signal room operation:
//   0 Invite{sfu_address text, certificate bytes, call_id [16]}
//   | 1 Join{slot u64, token: signed RoomToken} | 2 Leave
//   | 3 Voice{muted, deafened, speaking bool} | 4 KeyUpdate{key_id u64, key}
// The key of KeyUpdate is a byte string of exactly 32 bytes on the wire; any
// other length is kInvalidValue.
namespace call_signal {
struct Invite {
  std::string sfu_address;
  Bytes certificate;
  Id16 call_id{};
  ORV_FIELDS(sfu_address, certificate, call_id);
  ORV_CODEC(Invite);
};
struct Join {
  uint64_t slot = 0;
  SignedRoomToken token;
  ORV_FIELDS(slot, token);
  ORV_CODEC(Join);
};
ORV_EMPTY_VARIANT(Leave);
struct Voice {
  bool muted = false;
  bool deafened = false;
  bool speaking = false;
  ORV_FIELDS(muted, deafened, speaking);
  ORV_CODEC(Voice);
};
// Not a plain field list: the key is a byte string whose length is checked
// after it is read.
struct KeyUpdate {
  uint64_t key_id = 0;
  Key32 key{};
  ORV_CODEC(KeyUpdate);
};
}  // namespace call_signal

struct CallSignal {
  std::variant<call_signal::Invite, call_signal::Join, call_signal::Leave, call_signal::Voice,
               call_signal::KeyUpdate>
      v;
  ORV_FIELDS(v);
  ORV_RECORD(CallSignal);
};

}  // namespace orv::records
