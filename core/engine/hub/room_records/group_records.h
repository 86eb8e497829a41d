// The engine's record of each group room (a group conversation, a server's
// own group or a server channel), kept in kv "mls-groups" under the room id.
//
// Functions here run with the engine's session lock held by their caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/versioned.h"

namespace orv::engine {

inline constexpr std::string_view kGroupRecordsNs = "mls-groups";

// GroupKindIndex names the GroupKind variant indexes the engine acts on.
enum class GroupKindIndex : uint32_t {
  kConversation = 0,  // a group conversation
  kServer = 1,        // a server's own group; its room id is the server id
  kChannel = 2,       // a channel of a server
};

// GroupState: whether this device is still in the group.
//   0 active (a member that may post) | 1 leaving (its removal was
//   proposed; the stream is still read) | 2 left
enum class GroupState : uint32_t { kActive = 0, kLeaving = 1, kLeft = 2 };
inline constexpr uint32_t kGroupStateCount = 3;
constexpr uint32_t compact_enum_count(GroupState) { return kGroupStateCount; }

// GroupRecord, the value of kv "mls-groups"[room] (versioned):
//   room [16] | relay_group [16] | kind GroupKind | name text
//   | commit_count u64 | cursor u64 | state GroupState
// relay_group is the id under which the relay keeps the group's stream and
// names it in its paths; room is also the MLS group id. A kind or state
// index above 2 does not decode.
struct GroupRecord {
  records::Id16 room{};
  records::Id16 relay_group{};
  records::GroupKind kind;
  std::string name;
  uint64_t commit_count = 0;
  uint64_t cursor = 0;
  GroupState state = GroupState::kActive;

  ORV_FIELDS(room, relay_group, kind, name, commit_count, cursor, state);
  GroupKindIndex kind_index() const { return static_cast<GroupKindIndex>(kind.index()); }
  ORV_RECORD(GroupRecord);
};

}  // namespace orv::engine
