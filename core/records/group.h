// Group delivery and clock records: outbox items, held Welcomes, group
// tokens and the hybrid-logical-clock state.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/records/names.h"
#include "core/records/versioned.h"

namespace orv::records {

// GroupKind (enumeration): 0 | 1 | 2{server [16]}. What the first two mean
// belongs to the group engine.
namespace group_kind {
ORV_EMPTY_VARIANT(Kind0);
ORV_EMPTY_VARIANT(Kind1);
struct Channel {
  Id16 server{};
  ORV_FIELDS(server);
  ORV_CODEC(Channel);
};
}  // namespace group_kind
using GroupKind = std::variant<group_kind::Kind0, group_kind::Kind1, group_kind::Channel>;

// OutboxItem, one queued delivery to one device (versioned in the store):
//   room_id [16] | second_id [16] | kind GroupKind | name text
//   | counter_a u64 | counter_b u64 | message bytes
struct OutboxItem {
  Id16 room_id{};
  Id16 second_id{};
  GroupKind kind;
  std::string name;
  uint64_t counter_a = 0;
  uint64_t counter_b = 0;
  Bytes message;
  ORV_FIELDS(room_id, second_id, kind, name, counter_a, counter_b, message);
  ORV_RECORD(OutboxItem);
};

inline Bytes encode_outbox_item(const OutboxItem& item) { return encode_compact(item); }
inline CompactResult<OutboxItem> decode_outbox_item(CompactReader& r) {
  return OutboxItem::decode(r);
}

// PendingWelcome, a Welcome held until its commit is accepted (versioned):
//   recipients seq[32] | message bytes
struct PendingWelcome {
  std::vector<Key32> recipients;
  Bytes message;
  ORV_FIELDS(recipients, message);
  ORV_RECORD(PendingWelcome);
};

// GroupTokens, the body of a group's registration (versioned, always 65
// bytes): post_token [32] | read_token [32]
struct GroupTokens {
  Key32 post_token{};
  Key32 read_token{};
  ORV_FIELDS(post_token, read_token);
  ORV_RECORD(GroupTokens);
};

// HlcState, the device's hybrid logical clock (versioned):
//   device [16] | wall_ms u64 | counter u32
// Note the device comes first here and last in a Stamp.
struct HlcState {
  Id16 device{};
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  ORV_FIELDS(device, wall_ms, counter);
  ORV_RECORD(HlcState);
};

}  // namespace orv::records
