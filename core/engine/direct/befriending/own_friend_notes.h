// Sending this identity's friend changes to its other devices: the friend
// notes whose layout, rows and receiving are friends/own_friends.h, sent as
// Olm copies into the identity's own mailbox (dms/own_copies.h), with a
// queue for the notes that could not go yet.
//
// Called under the engine's session lock; blocking store reads and relay
// requests.
#pragma once

#include <optional>
#include <stop_token>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/own_friends.h"
#include "core/records/names.h"

namespace orv::engine {

// share_friend_change sends identity's entry (none: its removal) to this
// identity's other devices. The friend goes into the note queue
// (own_friends.h) before the note is sent, so that a process ended on the
// way leaves it there for the next pass. A note that cannot be sent
// (another device has published no keys yet, a claim failed, the relay
// refused the post) is not reported to the caller, whose change stands:
// the friend stays queued, the queue waits, and a later pass sends the
// note again. A note sent takes the friend out of the queue, as it carries
// the newest entry.
void share_friend_change(Engine& engine, UnlockedSession& session, const records::Key32& identity,
                         const std::optional<FriendEntry>& entry, std::stop_token stop = {});

// retry_own_friend_notes sends the note of every queued friend once the
// queue's wait is over. A friend whose note was sent, for whom no other
// active device is left, or whose row does not read, leaves the queue, and
// so does one whose note failed at the relay's own answer once its row is
// older than kOwnCopyKeepMs and the queue has failed kOwnCopyFewestTries
// times in a row; otherwise the first note that fails again ends the step
// and doubles the wait (a failure that never reached the relay, or an
// entry that cannot be read, waits without counting). Once the queue is empty, the whole list goes when
// the own device list this device keeps (seal.h, kept_own_device_list)
// holds another valid device the mark does not name, under that list; an
// entry that does not read is left out. Sent, or nothing to send (no
// entry, no other device), the mark adds the list's valid devices; a
// failure keeps the mark and doubles the wait. The wait goes once the
// queue is empty and the whole list needs nothing. First, when a friend
// row of this device is damaged, it asks the other devices for their
// whole lists (an empty note, own_friends.h), at most once in
// kOwnFriendsAskEveryMs. Never fails: what is left waits for a later pass.
void retry_own_friend_notes(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

}  // namespace orv::engine
