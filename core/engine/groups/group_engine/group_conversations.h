// Group conversations of friends: registering a new group's stream with the
// relay, starting a conversation with some friends, and adding friends to
// one.
//
// register_group and add_group_members run with the engine's session lock
// held by their caller; create_group takes it itself for its whole run.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/storage/store.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// A group conversation holds 1 to this many friends besides this identity.
inline constexpr size_t kMaxGroupMembers = 15;

// register_group creates the MLS group `room` with this device as its only
// member, registers its stream with the relay under the bearer tokens of its
// first epoch (once more with a forced re-authentication after
// Unauthorized) and stores the MLS state and the new record with the
// caller's batch in one transaction. Nothing is stored when any step fails.
Result<GroupRecord, records::EngineError> register_group(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, const std::string& name,
                                                         const records::GroupKind& kind, storage::WriteBatch batch,
                                                         std::stop_token stop = {});

// create_group starts a group conversation named `name` with `members`,
// all established friends: limits checked in order (name at most 100
// bytes: "name"; 1 to 15 distinct members without this identity:
// "members"; each a friend: "member"), one key package claimed per member
// device (claim_reachable_members: a member none of whose devices can be
// reached is left out and named in `unreachable` when given; all of them
// unreachable is NoDeviceToReach), one claimed for each of this account's
// other active devices its own list names (one that cannot be had is left
// to the own-device upkeep; it never fails the creation), the group
// registered and every member reached and own device claimed added in one
// commit.
// A failed commit leaves nothing of the group on this device but the
// relay's stream. The outbox is flushed (its failure does not fail the
// creation), room transports are recomputed and the catch-ups' events are
// emitted. Answers the new room id.
Result<records::Id16, records::EngineError> create_group(Engine& engine, std::vector<records::Key32> members,
                                                         const std::string& name, std::stop_token stop = {},
                                                         std::vector<records::Key32>* unreachable = nullptr);

// add_group_members adds `identities` (all established friends, checked
// before anything is claimed) to the group conversation `room`: their key
// packages are claimed once (claim_reachable_members, those unreachable
// left out and named in `unreachable` when given) and committed through
// the commit routine, the Welcome left for the outbox. Packages of devices
// already in the group are dropped; none left is InvalidInput "nothing to
// do". The catch-ups' events are appended to `events`.
Result<void, records::EngineError> add_group_members(Engine& engine, UnlockedSession& session,
                                                     const records::Id16& room,
                                                     const std::vector<records::Key32>& identities,
                                                     std::vector<EngineEvent>& events, std::stop_token stop = {},
                                                     std::vector<records::Key32>* unreachable = nullptr);

}  // namespace orv::engine
