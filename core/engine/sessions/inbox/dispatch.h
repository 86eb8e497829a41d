// The incoming-traffic dispatcher: what reaches the account outside its
// mailbox, worked once per mailbox pass. One run brings every group room up
// to date with the relay, adds the account's other devices to the rooms
// they are missing from, delivers the group outbox, sends again the posts
// the relay has not confirmed, sends the direct messages' own-device copies
// still queued and carries out the active call's queued network actions.
//
// Runs with the engine's session lock held by its caller and the unlocked
// session handed over for the whole call; it takes no lock of its own and
// awaits one step at a time.
#pragma once

#include <array>
#include <set>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/room_records/group_records.h"

namespace orv::engine {

// kDispatchSweeps: the group kinds in the order the run works them: the
// servers' own groups, then server channels, then group conversations.
inline constexpr std::array<GroupKindIndex, 3> kDispatchSweeps = {
    GroupKindIndex::kServer, GroupKindIndex::kChannel, GroupKindIndex::kConversation};

// dispatch_incoming runs one pass. Each sweep lists the group records
// afresh and works every record of its kind that has not been left
// (catch-up, then queued changes, then server upkeep; the first failure
// ends that room). A record that does not read is passed over: it raises
// one RoomChanged for its room unless its room is already in
// `reported_unreadable`, where it is then added (null: once in this run),
// and it fails nothing. Then come the own-device step, the group outbox (its
// outcome unexamined), the kept posts (resend_kept_posts), the own-copy
// queue, the friend-note queue and the call actions.
//
// The result is the first room's failure in working order, or success;
// later failures are dropped. A failed listing ends the run at once with
// its error. When a relay request failed to reach the relay (checked after
// every room and after the own-device step) the run ends at once with
// RelayUnreachable. The steps append their events to `events`.
EngineResult<void> dispatch_incoming(Engine& engine, UnlockedSession& session,
                                     std::vector<EngineEvent>& events, std::stop_token stop = {},
                                     std::set<Id16>* reported_unreadable = nullptr);

}  // namespace orv::engine
