// Receiving direct operations: the mailbox pass hands over an opened
// envelope whose payload is a direct operation (its sending device already
// checked); this finds this device's copy, requires the sender to be a
// friend, decrypts it with the Olm sessions kept for the sending device,
// checks the operation, merges its stamp into the clock and stores the
// operation, the clock and the sessions in one transaction.
//
// Outcomes are the pass's item outcomes: handled (with the events to emit),
// drop (unusable, nothing kept), retry within the day (stamped too far
// ahead, or the sender has not yet accepted this identity's request) and
// retry (a local storage failure). An operation stored already is handled
// with no events and changes neither the sessions nor the account. Nothing
// of a dropped or failed operation is kept: neither the sessions nor the
// account change.
//
// Thread contract: called with the engine's session lock held (the pass
// holds it); takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/engine/hub/seams/receivers.h"
#include "core/records/room_op.h"

namespace orv::engine {

// check_received_op codes: kReceivedOpOk when the operation may be stored.
inline constexpr uint8_t kReceivedOpOk = 255;
inline constexpr uint8_t kReceivedOpAuthor = 1;
inline constexpr uint8_t kReceivedOpDevice = 2;
inline constexpr uint8_t kReceivedOpRoom = 3;
inline constexpr uint8_t kReceivedOpLimits = 4;

// check_received_op: the author must be the sender, the stamp's device the
// sending device, the room the pair's direct room, and the operation within
// the limits; the first failing check's code, else kReceivedOpOk.
uint8_t check_received_op(const records::RoomOp& op, const Key32& sender, const Id16& sender_device,
                          const Key32& own_identity);

// receive_dm_op handles one direct operation (see the file comment). A new
// message is looked up through `folds`, the pass's cache, and every
// operation stored is reported to it, so a pass reads and folds each room
// at most once. The overload without a cache uses one of its own.
ItemOutcome receive_dm_op(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                          RoomFoldCache& folds);
ItemOutcome receive_dm_op(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body);

// make_direct_receiver is the direct-message area's receiver for the pass.
std::shared_ptr<DirectReceiver> make_direct_receiver();

}  // namespace orv::engine
