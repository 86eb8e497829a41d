// The engine's view of the group conversations this device knows, as the
// group list returns them, and the step that lists them. The entries are
// plain values that own their members.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

// GroupListEntry is one group room this device is in or has left.
struct GroupListEntry {
  // The room id, which is also the MLS group's id.
  records::Id16 room{};
  std::string name;
  // Everyone in the group, this identity included, in the group's order;
  // empty once this device left.
  std::vector<records::Key32> members;
  // Whether this device is still in the group.
  bool active = false;
  // Who took this identity out of the group, for a group it did not leave
  // by its own choice; none while active.
  std::optional<records::Key32> removed_by;
  // Whether this device's copy of the group was in a damaged row: the room
  // is held but cannot be read or written here until a member removes this
  // identity and adds it again, whose Welcome brings it back. Not active,
  // with no members, while set.
  bool unreadable = false;
  bool operator==(const GroupListEntry&) const = default;
};

class Engine;

// list_groups takes the session lock for its whole run and lists every
// group conversation record (other kinds of group, such as a server's
// channels, are left out) in the store's order. A left record lists no
// members and is inactive, without its MLS state being read, and names
// who removed this identity when its removal note says; every other
// record is active with the member identities of its MLS group. Locked or
// NoVault without a session; a record list, MLS context or group that
// cannot be loaded fails the whole list with that error.
Result<std::vector<GroupListEntry>, records::EngineError> list_groups(Engine& engine);

// list_group_members takes the session lock and gives the identities in the
// group room `room`, this one included, each once in ascending byte order:
// none once left; InvalidInput "room" without a record; Locked or NoVault
// without a session; a record, MLS context or group that cannot be loaded
// is that error.
Result<std::vector<records::Key32>, records::EngineError> list_group_members(Engine& engine,
                                                                             const records::Id16& room);

// leave_group_room takes the session lock and takes this identity out of
// the group room `room`, which must be one it is a member of with an active
// group (InvalidInput "room" otherwise). With no other identity in the
// group the room is marked left at once, nothing is posted and the room
// transports are recomputed. Otherwise this device's own-removal proposal
// is stored with the room marked leaving, in one transaction, and posted to
// the group's stream once, without a retry; the removal takes effect when
// another member commits it. Either way the room's removal note from an
// earlier removal goes, since this time the identity left by itself.
Result<void, records::EngineError> leave_group_room(Engine& engine, const records::Id16& room);

}  // namespace orv::engine
