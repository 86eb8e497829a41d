// Changing who is in a group conversation on the user's request: adding
// friends to it and removing other members from it. Both check their list
// against the group's present members before anything is claimed or sent,
// then make one commit through the commit routine, and afterwards emit the
// catch-ups' events and recompute the rooms' transports whether the change
// went through or not.
//
// Each takes the engine's session lock itself and holds it for its whole
// run, relay requests included; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/mls/group.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/versioned.h"
#include "core/storage/store.h"

namespace orv::engine {

class Engine;

inline constexpr std::string_view kGroupRemovalsNs = "group-removals";

// GroupRemoval, the value of kv "group-removals"[room] (versioned): who
// took this identity out of a group conversation, kept once the group's
// own state is gone so that the room can still say so.
//   by [32] | at_ms u64
// Written with the record that marks the room left by another member's
// commit; a room left by this identity's own choice keeps none.
struct GroupRemoval {
  records::Key32 by{};
  uint64_t at_ms = 0;
  ORV_FIELDS(by, at_ms);
  ORV_RECORD(GroupRemoval);
};

// put_group_removal adds the note of `room` to `batch`;
// forget_group_removal adds its deletion.
void put_group_removal(const records::Id16& room, const GroupRemoval& removal, storage::WriteBatch& batch);
void forget_group_removal(const records::Id16& room, storage::WriteBatch& batch);

// group_removal reads the note of `room`: none when there is none; a
// value that does not decode counts as none (it costs only itself);
// Storage when the store cannot be read. The caller holds the session lock.
Result<std::optional<GroupRemoval>, records::EngineError> group_removal(storage::Store& store,
                                                                        const records::Id16& room);

inline constexpr std::string_view kGroupAsksNs = "group-asks";

// GroupAsk, the value of kv "group-asks"[room] (versioned): an addition
// (adds) or removal of `identities` this device has begun in the room.
//   adds bool | identities seq[32]
// Written before the change's first relay request and deleted once the
// change has answered, so that a row still there at a later session's
// upkeep is a change whose process was killed on the way, its user told
// nothing (settle_interrupted_change).
struct GroupAsk {
  bool adds = false;
  std::vector<records::Key32> identities;
  ORV_FIELDS(adds, identities);
  ORV_RECORD(GroupAsk);
};

// settle_interrupted_change ends the room's GroupAsk, if any, in the
// loaded, active group: a pending commit there tells the change itself
// (its echo merged, or sent again and landed, at the next change: made;
// replaced by another member's commit of its epoch: not made); with
// none, the members already as the change would leave them mean it was
// made and told then; otherwise nothing of it is on the relay to land
// (the process was killed before its commit was stored, at the key-package
// claim for one), and it is told as not made (GroupMembersChanged not
// made, naming whom it asked for). That event is emitted at once, before
// the row is deleted, so a process killed in between tells it again and
// never loses it. The row is deleted in every case. Storage when the row
// cannot be read or deleted; a row that does not decode is deleted with
// nothing told. The caller holds the session lock.
Result<void, records::EngineError> settle_interrupted_change(Engine& engine, UnlockedSession& session,
                                                             const records::Id16& room, const mls::Group& group);

// A group conversation reaches at most this many distinct identities by
// additions, this identity included.
inline constexpr size_t kGroupMemberCap = 16;

// add_to_group adds `members` to the group conversation `room`. The room
// must be an active group conversation this device is in (otherwise
// InvalidInput "room"). The names are sorted, de-duplicated and stripped
// of present members (this identity included); none left, or more than
// kGroupMemberCap identities in all, is InvalidInput "members", with
// nothing claimed. Then every one must be an established friend
// (InvalidInput "member", nothing claimed) and is added in one commit. The
// queued Welcomes are delivered only after a success; one that cannot be
// delivered stays queued and the addition still succeeds. A member none of
// whose devices can be reached yet is left out and, when `unreachable` is
// given, named there (add_group_members); all of them unreachable is
// NoDeviceToReach. An addition that fails as RelayUnreachable (a reply
// lost, at the key-package claim or later) and leaves nothing still to be
// sent (no pending commit, the members not in) raises
// GroupMembersChanged not made for `members`, unless its events told it
// already. A GroupAsk for the room is written before the first relay
// request and deleted once the addition has answered (Storage, with
// nothing sent, when it cannot be written).
Result<void, records::EngineError> add_to_group(Engine& engine, const records::Id16& room,
                                                std::vector<records::Key32> members, std::stop_token stop = {},
                                                std::vector<records::Key32>* unreachable = nullptr);

// remove_from_group removes `members` from the group conversation `room`
// (InvalidInput "room" as for add_to_group). An empty list, this identity,
// or anyone who is not a present member is InvalidInput "members", before
// anything is sent; a name given twice is removed once. Each attempt of
// the commit removes the named members still there after its catch-up;
// when others have removed all of them, InvalidInput "nothing to do". A
// removal that fails as RelayUnreachable is told as not made, and keeps
// its GroupAsk, as an addition does.
Result<void, records::EngineError> remove_from_group(Engine& engine, const records::Id16& room,
                                                     const std::vector<records::Key32>& members,
                                                     std::stop_token stop = {});

}  // namespace orv::engine
