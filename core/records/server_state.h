// The server rebuilt from its log, and the messages members post into a
// server's group room.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/flat_map.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_caps.h"
#include "core/records/server_op.h"
#include "core/records/stamp.h"
#include "core/records/versioned.h"

namespace orv::records {

// ServerChannel: name text | kind ChannelKind | parent opt[16] | private bool
// (not the order of CreateChannel).
struct ServerChannel {
  std::string name;
  ChannelKind kind = ChannelKind::kText;
  std::optional<Id16> parent;
  bool is_private = false;
  ORV_FIELDS(name, kind, parent, is_private);
  ORV_CODEC(ServerChannel);
};

// ServerRole: name text | permissions u32
struct ServerRole {
  std::string name;
  uint32_t permissions = 0;
  ORV_FIELDS(name, permissions);
  ORV_CODEC(ServerRole);
};

// RoleOverride: allow u32 | deny u32, keyed by (channel, role).
struct RoleOverride {
  uint32_t allow = 0;
  uint32_t deny = 0;
  ORV_FIELDS(allow, deny);
  ORV_CODEC(RoleOverride);
};

// ChannelOverrides: one channel's overrides by role id, ascending.
using ChannelOverrides = FlatMap<Id16, RoleOverride, BytewiseLess>;

// OverrideTable: the state's overrides keyed by (channel, role), ordered by
// channel id, then role id. They are held per channel because every
// permission question about a channel wants that channel's whole run: one
// search finds it, and a channel's run is small (one entry per role at most).
// A channel without overrides has no run, so equal content compares equal.
// Like the state it belongs to, any number of threads may read it at once;
// a change needs the table to itself.
class OverrideTable {
 public:
  using Key = std::pair<Id16, Id16>;  // channel, role

  // operator[] is the override for the key, inserted as {0, 0} when absent.
  RoleOverride& operator[](const Key& key);
  // find is the override for (channel, role), or nullptr; valid while the
  // table is unchanged.
  const RoleOverride* find(const Id16& channel, const Id16& role) const;
  bool contains(const Key& key) const { return find(key.first, key.second) != nullptr; }
  // channel is the channel's run, or nullptr when it has no override.
  const ChannelOverrides* channel(const Id16& channel) const;
  // erase removes one override; erase_channel every override of a channel.
  // Both return how many they removed.
  size_t erase(const Key& key);
  size_t erase_channel(const Id16& channel);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // by_channel is every run, by channel id ascending.
  const FlatMap<Id16, ChannelOverrides, BytewiseLess>& by_channel() const { return runs_; }

  bool operator==(const OverrideTable&) const = default;

 private:
  FlatMap<Id16, ChannelOverrides, BytewiseLess> runs_;
  size_t size_ = 0;  // the runs' total length
};

// flat_map_field(m) stores a FlatMap as a std::map is stored: a count, then
// each key and value in ascending key order. A repeated key on read resolves
// as for every other map: the later entry wins.
template <typename K, typename V, typename C>
struct FlatMapField {
  using is_field_form = void;
  FlatMap<K, V, C>* m;
  const FlatMap<K, V, C>* c;
  void put(CompactWriter& w) const {
    w.length(c->size());
    for (const auto& [k, v] : *c) {
      fields::put(w, k);
      fields::put(w, v);
    }
  }
  CompactResult<void> get(CompactReader& r) const {
    const uint64_t count = ORV_TRY(r.length());
    m->clear();
    std::optional<K> key;
    std::optional<V> value;
    for (uint64_t i = 0; i < count; ++i) {
      const size_t before = r.position();
      ORV_TRY(fields::get_new(r, key));
      ORV_TRY(fields::get_new(r, value));
      if (r.position() == before) return Err(CompactError::kInvalidValue);
      m->insert_or_assign(*key, std::move(*value));
    }
    return Ok();
  }
};
template <typename K, typename V, typename C>
FlatMapField<K, V, C> flat_map_field(FlatMap<K, V, C>& m) {
  return {&m, &m};
}
template <typename K, typename V, typename C>
FlatMapField<K, V, C> flat_map_field(const FlatMap<K, V, C>& m) {
  return {nullptr, &m};
}

// override_table_field(t) stores an OverrideTable as one map keyed by
// (channel, role): a count, then channel [16] | role [16] | RoleOverride in
// ascending key order. A repeated key on read: the later entry wins.
struct OverrideTableField {
  using is_field_form = void;
  OverrideTable* t;
  const OverrideTable* c;
  void put(CompactWriter& w) const;
  CompactResult<void> get(CompactReader& r) const;
};
inline OverrideTableField override_table_field(OverrideTable& t) { return {&t, &t}; }
inline OverrideTableField override_table_field(const OverrideTable& t) { return {nullptr, &t}; }

// ServerState, the server rebuilt from its log:
//   id [16] | owner [32] | name text | channels map | roles map
//   | member_roles map[32]->set[16] | overrides map([16],[16])->(u32,u32)
//   | banned set[32] | pins map[16]->set[16] | admissions map[32]->set[32]
//   | emoji map[16]->entry | last_seq u64 | head [32] | recent_heads seq[32]
// Maps and sets are ordered containers (node-based or flat, all in byte
// order of their keys), so equal content encodes to equal bytes whatever
// order it was built in.
struct ServerState {
  Id16 id{};
  Key32 owner{};
  std::string name;
  std::map<Id16, ServerChannel> channels;
  // roles and overrides are flat: every permission question reads them,
  // while only the rare role and override operations change them.
  FlatMap<Id16, ServerRole, BytewiseLess> roles;
  std::map<Key32, std::set<Id16>> member_roles;
  OverrideTable overrides;
  std::set<Key32> banned;
  std::map<Id16, std::set<Id16>> pins;
  std::map<Key32, std::set<Key32>> admissions;
  std::map<Id16, CustomEmojiEntry> emoji;
  uint64_t last_seq = 0;
  Key32 head{};
  std::vector<Key32> recent_heads;
  // admission_total is not stored: the sum of the admission sets' sizes,
  // counted on decode and raised by each applied admission, so the
  // admission limit is checked without walking every set each time.
  uint64_t admission_total = 0;

  // advance_head makes new_head the head and appends it to recent_heads,
  // dropping the oldest beyond kMaxRecentHeads.
  void advance_head(const Key32& new_head);
  ORV_FIELDS(id, owner, name, channels, flat_map_field(roles), member_roles,
             override_table_field(overrides), banned, pins, admissions, emoji, last_seq, head,
             recent_heads);
  ORV_RECORD(ServerState);
};

inline constexpr size_t kMaxRecentHeads = server_caps::kRecentHeads;
inline constexpr size_t kLogPieceEntries = server_caps::kLogPieceEntries;

// ServerLogPiece: recipient [32] | first_index u32 | entries seq | last bool
struct ServerLogPiece {
  Key32 recipient{};
  uint32_t first_index = 0;
  std::vector<ServerLogEntry> entries;
  bool last = false;
  ORV_FIELDS(recipient, first_index, entries, last);
  ORV_CODEC(ServerLogPiece);
};

// split_log_into_pieces cuts a log into pieces of 40 entries for one recipient,
// numbered from 0, the last one marked. An empty log gives no piece: a log
// always begins with its Create, so there is nothing to send.
std::vector<ServerLogPiece> split_log_into_pieces(const Key32& recipient,
                                                  const std::vector<ServerLogEntry>& log);

// ServerMessage (enumeration, versioned when posted):
//   0 Op{SignedServerOp} | 1 Room{RoomOp}
//   | 2 Delivery{channel [16], recipient [32], item OutboxItem}
//   | 3 LogPiece{ServerLogPiece} | 4 LogRequest{requester [32]}
namespace server_message {
struct Op {
  SignedServerOp op;
  ORV_FIELDS(op);
  ORV_CODEC(Op);
};
struct Room {
  RoomOp op;
  ORV_FIELDS(op);
  ORV_CODEC(Room);
};
struct Delivery {
  Id16 channel{};
  Key32 recipient{};
  OutboxItem item;
  ORV_FIELDS(channel, recipient, item);
  ORV_CODEC(Delivery);
};
struct LogPiece {
  ServerLogPiece piece;
  ORV_FIELDS(piece);
  ORV_CODEC(LogPiece);
};
struct LogRequest {
  Key32 requester{};
  ORV_FIELDS(requester);
  ORV_CODEC(LogRequest);
};
}  // namespace server_message

struct ServerMessage {
  std::variant<server_message::Op, server_message::Room, server_message::Delivery,
               server_message::LogPiece, server_message::LogRequest>
      v;
  ORV_FIELDS(v);
  ORV_RECORD(ServerMessage);
};

}  // namespace orv::records
