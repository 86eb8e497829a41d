// Received call signals: what an Invite, Join, Leave, Voice or KeyUpdate
// from another device changes in the call state, the events it raises, and
// the work it queues for the active call; the upkeep that drops members who
// lost the call permission in a server's channels; and the check that keeps
// an MLS-room call's keys in step with its group.
//
// Signals age by the engine clock: an Invite is taken up to 3,600,000 ms
// after its stamp, every other kind up to 120,000 ms; a stamp ahead of the
// clock counts as 0 ms old. Signals of the own identity, from any of its
// devices, are ignored.
//
// Thread contract: every function here that takes the engine runs with the
// engine's session lock held by its caller and holds the call-state lock
// for its whole run, waiting for nothing under it. The pure helpers take
// the state their caller locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "core/calls/call_keys.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/events.h"
#include "core/records/names.h"
#include "core/records/room_op.h"

namespace orv::engine {

class UnlockedSession;
struct MlsContext;

// identity_of and device_of split a participant id into its identity and
// its device.
records::Key32 identity_of(const calls::ParticipantId& p);
records::Id16 device_of(const calls::ParticipantId& p);

// Signal ages past which a signal is ignored, in ms.
inline constexpr uint64_t kInviteMaxAgeMs = 3'600'000;
inline constexpr uint64_t kSignalMaxAgeMs = 120'000;

// try_claim_slot gives `slot` to (identity, device) when nobody holds it and
// answers true; true as well when they hold it already; false, with the
// entry left, when another device holds it.
bool try_claim_slot(std::map<uint64_t, calls::ParticipantId>& slots, uint64_t slot,
                    const records::Key32& identity, const records::Id16& device);

// forget_call_participant removes every slot the device holds in the room
// and the device itself (its key wiped); true when a member was removed.
bool forget_call_participant(const records::Key32& identity, const records::Id16& device,
                             RoomCallInfo& info);

// release_call_participant removes the device from the call's participant
// table (its keys wiped) and queues UnsubscribeSlot for its slot when no
// remaining participant holds it; true when it was a participant.
bool release_call_participant(const records::Key32& identity, const records::Id16& device,
                              ActiveCall& call);

// unpermitted_call_members lists, in member order, the devices whose
// identity `permitted` turns down.
std::vector<calls::ParticipantId> unpermitted_call_members(
    const std::map<calls::ParticipantId, CallMember>& members,
    const std::function<bool(const records::Key32&)>& permitted);

// note_if_emptied closes `room`'s call on this device once nobody it knows
// of is left in it: when the room holds no remote member and this device
// has no call there, the room's accepted invite is dropped (so joining it
// needs a new Invite) and Emptied {room} is added to `events`. The caller
// holds the call-state lock.
void note_if_emptied(CallState& state, const records::Id16& room, std::vector<EngineEvent>& events);

// receive_call_signal applies one received room operation of the
// call-signal kind (anything else gives nothing) and answers its events,
// in the order raised, each a `call` event. The Join's room token must be
// signed by the configured relay and name the operation's room and the
// signal's slot. A Leave that takes the room's last member away raises
// Emptied after its Left (note_if_emptied).
std::vector<EngineEvent> receive_call_signal(Engine& engine, UnlockedSession& session,
                                             const records::RoomOp& op);

// prune_call_members checks every channel of the server against its
// stored state: this device's call in a channel it may no longer call in
// ends (Ended), and every remote member and participant without the call
// permission there is dropped: Left for each device of the room's members,
// and for a participant only when its identity had no Left yet; then
// Emptied for a channel this left without anyone in its call
// (note_if_emptied). A state that cannot be loaded gives nothing.
std::vector<EngineEvent> prune_call_members(Engine& engine, UnlockedSession& session,
                                            const records::Id16& server);

// keep_call_keys_with_group runs after the group engine saved MLS state:
// when the active call's keys come from a group that the context no longer
// holds active, the call is taken out and Ended is emitted (and Emptied
// when nobody else is known in it, note_if_emptied); when the
// group's epoch moved on, the call is re-keyed from a fresh export and
// UnsubscribeSlot is queued for each removed participant's slot that no one
// else holds. A group that cannot be read or exported leaves the call as it
// is.
void keep_call_keys_with_group(Engine& engine, const MlsContext& context);

}  // namespace orv::engine
