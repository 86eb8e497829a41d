// ChannelPost, the plaintext a server channel's own group carries
// (versioned): log_head [32] | op RoomOp (its body, no second version
// byte). log_head is the head of the server's log in the poster's copy of
// the server state when it posted; receivers judge the operation against
// the state at that head.
#pragma once

#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/versioned.h"

namespace orv::records {

struct ChannelPost {
  Key32 log_head{};
  RoomOp op;

  void encode(CompactWriter& w) const {
    w.fixed(log_head);
    op.encode(w);
  }
  static CompactResult<ChannelPost> decode(CompactReader& r) {
    ChannelPost p;
    p.log_head = ORV_TRY(r.fixed_array<32>());
    p.op = ORV_TRY(RoomOp::decode(r));
    return p;
  }
  bool operator==(const ChannelPost&) const = default;
  Bytes to_versioned() const { return encode_versioned(*this); }
  static Result<ChannelPost, RecordError> from_versioned(ByteView b) { return decode_versioned<ChannelPost>(b); }
};

}  // namespace orv::records
