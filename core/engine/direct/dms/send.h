// Sending direct operations: the direct room of a friend, and the branch of
// the room send path that encrypts one stamped operation with Olm for every
// usable device of the friend and delivers the copies as one sealed
// envelope to the friend's mailbox.
//
// What a post leaves behind, in this order: the advanced clock and the
// operation with its unconfirmed row (pending_posts.h; never for a call
// signal), in one transaction before any relay request; then the friend's
// verified device list and each encrypting device's advanced sessions,
// with the row marked as one others may have, in one transaction before
// the delivery; then, once the relay took the
// envelope, the row's removal, the copies for the account's other devices
// and the topped-up keys. The first send is sent as a resend is, so a post
// kept while the relay could not be reached goes out the same way later.
//
// Thread contract: called with the engine's session lock held for the whole
// post, relay requests included; takes no lock.
#pragma once

#include <optional>
#include <stop_token>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/records/room_op.h"

namespace orv::engine {

class FirstSend;  // pending_posts.h
struct CarryMark;  // pending_posts.h

// friend_of_dm_room is the first friend (state friends, store order) whose
// direct room with the active identity is `room`; none when there is no
// such friend. Storage when the friend list cannot be read or decoded.
EngineResult<std::optional<FriendEntry>> friend_of_dm_room(UnlockedSession& session, const records::Id16& room);

// post_direct_op posts op, built and checked by the room send path (its
// room the direct room of `friend_entry`, its author the active identity,
// not stamped yet), into that room: a stamp, the transaction that stores
// the clock and the operation (kept unconfirmed, pending_posts.h), then
// encryption for each active and unrevoked device of the friend's verified
// device list, fetched now (claiming keys only when a device has no
// session), the transaction that stores the sessions, delivery;
// once the relay took it, a copy for this identity's other devices (never
// for a call signal; sealed under the kept own device list when there is
// one, else a fetched one; one that fails goes into the own-copy queue,
// own_copies.h, without failing the post) and the key top-up.
//
// The answer: Storage when the operation could not be kept; a call signal's,
// never kept, the error of the first step that failed (devices that could
// not be encrypted for are left out without a word, and NoDeviceToReach
// when none is left); once the operation is kept, post_answer's
// (pending_posts.h): the operation, also when the relay's
// answer left it open (it is sent again by the passes) or refused a
// message for good (shown failed), and the refusal of any other kind,
// taken back. Without `first_try` the kept operation is left to the
// passes at once, unsent, and answered as open. Everything runs under
// first.stop(); the delivery is the send that first.send_ended() closes,
// so the own-device copy and the top-up after it mark nothing.
EngineResult<records::RoomOp> post_direct_op(Engine& engine, UnlockedSession& session,
                                             const FriendEntry& friend_entry, records::RoomOp op,
                                             FirstSend& first, bool first_try = true);

// resend_direct_op sends the kept operation `op` (stored on this device,
// stamp and all) to the friend again: sealed anew for the devices the
// friend's verified list names now, the advanced sessions stored before the
// delivery. The friend's devices keep one operation per stamp, so one that
// arrived before shows once. Once the relay took it, the account's other
// devices get their copy as after a post. With `carry`, the kept row is
// marked as one others may have in the transaction before the delivery
// (CarryMark, pending_posts.h). The error of the first step that failed.
EngineResult<void> resend_direct_op(Engine& engine, UnlockedSession& session, const FriendEntry& friend_entry,
                                    const records::RoomOp& op, std::stop_token stop, CarryMark* carry = nullptr);

}  // namespace orv::engine
