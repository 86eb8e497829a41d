// RoomOp: one change to a room, the record every room kind carries and the
// store keeps. Only the record and its wire form live here; the clock rules,
// derived ids, limits and folding belong to the room logic.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/boxed.h"
#include "core/records/call.h"
#include "core/records/names.h"
#include "core/records/stamp.h"
#include "core/records/versioned.h"

namespace orv::records {

// boxed_record(b) is a record held out of line (Boxed), stored as the record
// itself. A box is never empty when it is written.
template <typename T>
struct BoxedRecord {
  using is_field_form = void;
  Boxed<T>* b;
  const Boxed<T>* c;
  void put(CompactWriter& w) const { (*c)->encode(w); }
  CompactResult<void> get(CompactReader& r) const {
    auto v = T::decode(r);
    if (!v.has_value()) return Err(v.error());
    *b = std::move(v).value();
    return Ok();
  }
};
template <typename T>
BoxedRecord<T> boxed_record(Boxed<T>& b) {
  return {&b, &b};
}
template <typename T>
BoxedRecord<T> boxed_record(const Boxed<T>& b) {
  return {nullptr, &b};
}

// RoomOpKind (enumeration, 0-7):
//   0 Message{body bytes, reply_to opt[16], emoji seq EmojiUse}
//   1 Edit{target [16], body bytes, emoji seq EmojiUse}
//   2 Delete{target}  3 React{target, emoji text, custom opt CustomEmojiRef}
//   4 Unreact{target, emoji text}  5 Pin{target}  6 Unpin{target}
//   7 CallSignal{signal}
namespace room_op {
struct Message {
  Bytes body;
  std::optional<Id16> reply_to;
  std::vector<EmojiUse> emoji;
  ORV_FIELDS(body, reply_to, emoji);
  ORV_CODEC(Message);
};
struct Edit {
  Id16 target{};
  Bytes body;
  std::vector<EmojiUse> emoji;
  ORV_FIELDS(target, body, emoji);
  ORV_CODEC(Edit);
};
struct Delete {
  Id16 target{};
  ORV_FIELDS(target);
  ORV_CODEC(Delete);
};
struct React {
  Id16 target{};
  std::string emoji;
  std::optional<CustomEmojiRef> custom;
  ORV_FIELDS(target, emoji, custom);
  ORV_CODEC(React);
};
struct Unreact {
  Id16 target{};
  std::string emoji;
  ORV_FIELDS(target, emoji);
  ORV_CODEC(Unreact);
};
struct Pin {
  Id16 target{};
  ORV_FIELDS(target);
  ORV_CODEC(Pin);
};
struct Unpin {
  Id16 target{};
  ORV_FIELDS(target);
  ORV_CODEC(Unpin);
};
// The signal is held out of line: it is the largest kind by far, and a
// room read holds an operation per row, nearly none of them signals.
// Never empty but after a move.
struct Call {
  Boxed<CallSignal> signal = CallSignal{};
  ORV_FIELDS(boxed_record(signal));
  ORV_CODEC(Call);
};
}  // namespace room_op

using RoomOpKind = std::variant<room_op::Message, room_op::Edit, room_op::Delete, room_op::React,
                                room_op::Unreact, room_op::Pin, room_op::Unpin, room_op::Call>;

// RoomOp: stamp | room [16] | author [32] | kind (RoomOpKind)
struct RoomOp {
  Stamp stamp;
  Id16 room{};
  Key32 author{};
  RoomOpKind kind;

  bool is_call_signal() const { return std::holds_alternative<room_op::Call>(kind); }
  ORV_FIELDS(stamp, room, author, kind);
  ORV_RECORD(RoomOp);
};

// encode_room_op is the versioned form (0x01 and the body).
inline Bytes encode_room_op(const RoomOp& op) { return op.to_versioned(); }
// decode_room_op reads a whole versioned RoomOp.
inline Result<RoomOp, RecordError> decode_room_op(ByteView bytes) {
  return RoomOp::from_versioned(bytes);
}

}  // namespace orv::records
