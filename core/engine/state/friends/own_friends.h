// Keeping the friend list the same on every device of an identity.
//
// A device that makes, accepts or removes a friend entry sends the entry
// (whole) or the removal to the identity's other devices as a friend note:
// the same Olm copies, own mailbox and rules as the copy of a direct
// message, with the note as the plaintext. The other devices take it in
// their mailbox pass and publish their tokens again, so every device
// delivers to, accepts from and publishes tokens for the same friends.
// Items the friend sends (requests, acceptances, removals) reach every
// device of the identity by themselves; the note covers what one device
// decided.
//
// Note (the plaintext of the copy):
//   "orvane/v1/own-friends" | 0x00 | entries seq(FriendRecord)
//   | removed seq([32])
// A room operation's plaintext starts with its version byte 1, so the two
// cannot be taken for each other.
//
// The same note carries the whole list: each device sends every entry it
// holds to the identity's other devices once it sees an own device it has
// not sent the list to (an entry stored before friend notes existed, and
// one a newly linked device lacks, would otherwise never travel). A device
// of an earlier version applies it as any other note. The whole list names
// no removal; the removals travel in notes of their own.
//
// An empty note (no entries, no removals) asks the other devices for
// their whole list: a device that finds a friend row of its own damaged
// sends one, and each device that takes it forgets the asker in its
// whole-list mark, so that it sends the asker its whole list again. A
// device of an earlier version applies it as a note that changes nothing.
//
// Ordering: an entry is taken when this device's entry for the friend is
// no newer (updated_ms) than the one received, or when it has none and the
// friend's removal mark (friend_store.h), if any, is older than the entry
// received; a removal when this device's entry is no newer than the note's
// sent time (the sending device's clock when it sent the note). Every
// removal taken leaves its mark, also when this device holds no entry yet,
// so that a copy of the removed entry arriving after it (another own
// device's whole list crossing the removal) is refused.
//
// Called under the engine's session lock; blocking store reads and relay
// requests.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/records/devices.h"
#include "core/records/versioned.h"

namespace orv::engine {

inline constexpr std::string_view kOwnFriendsNoteLabel = "orvane/v1/own-friends";

// OwnFriendsNote: the entries one device made or changed and the friends it
// removed.
struct OwnFriendsNote {
  std::vector<records::FriendRecord> entries;
  std::vector<records::Key32> removed;
  bool operator==(const OwnFriendsNote&) const = default;
};

// encode_own_friends_note / decode_own_friends_note: the layout above; none
// for bytes that do not start with the label or do not decode whole.
SecretBuffer encode_own_friends_note(const OwnFriendsNote& note);
std::optional<OwnFriendsNote> decode_own_friends_note(ByteView bytes);

// The note queue: friends whose note did not reach the identity's other
// devices. Each mailbox pass sends them again once the queue's wait is
// over, with the back-off of the own-copy queue (own_copies.h), until the
// note is sent, no other device is left, or, once the row is older than
// kOwnCopyKeepMs, the queue has failed kOwnCopyFewestTries times in a row
// at the relay's own answer (failures that never reached the relay count
// for nothing, as for the copies). A queued friend is sent as this device holds it at the
// time of the retry (its entry, or its removal when there is none), so a
// later change, or the friend's acceptance that arrived meanwhile, goes
// out instead of the entry as it stood when the first note failed.
//
//   kv "own-friend-notes"[friend identity [32]] = OwnFriendNoteRow (versioned)
//   kv "own-friend-notes-wait"["queue"] = OwnDeviceRetry (versioned), present
//     only while the queue is waiting after a failure
inline constexpr std::string_view kOwnFriendNotesNs = "own-friend-notes";
inline constexpr std::string_view kOwnFriendNotesWaitNs = "own-friend-notes-wait";

// OwnFriendNoteRow, the value of kv "own-friend-notes"[identity]
// (versioned):
//   queued_at_ms u64
struct OwnFriendNoteRow {
  uint64_t queued_at_ms = 0;
  ORV_FIELDS(queued_at_ms);
  ORV_RECORD(OwnFriendNoteRow);
};

// The whole-list mark: the own devices this device has sent its whole list
// to (or found nothing to send to).
//   kv "own-friends-whole"["list"] = OwnFriendsWhole (versioned)
inline constexpr std::string_view kOwnFriendsWholeNs = "own-friends-whole";
inline constexpr std::string_view kOwnFriendsWholeKey = "list";

// kOwnFriendsWholeNoteEntries: the most entries one whole-list note holds,
// so that a long list stays far below the envelope cap with a copy for
// each of several devices; a longer list goes as several notes.
inline constexpr size_t kOwnFriendsWholeNoteEntries = 256;

// OwnFriendsWhole, the value of kv "own-friends-whole"["list"] (versioned):
//   devices seq([16])
struct OwnFriendsWhole {
  std::vector<records::Id16> devices;
  ORV_FIELDS(devices);
  ORV_RECORD(OwnFriendsWhole);
};

// The ask mark: when this device last asked its other devices for their
// whole lists because a friend row of its own was damaged.
//   kv "own-friends-whole"["asked"] = OwnFriendsAsked (versioned)
inline constexpr std::string_view kOwnFriendsAskedKey = "asked";

// kOwnFriendsAskEveryMs: how long a device waits before it asks again
// while a friend row stays damaged (no other device held that friend, or
// the ask or the answer was lost).
inline constexpr uint64_t kOwnFriendsAskEveryMs = 86'400'000;

// OwnFriendsAsked, the value of kv "own-friends-whole"["asked"]
// (versioned):
//   asked_at_ms u64
struct OwnFriendsAsked {
  uint64_t asked_at_ms = 0;
  ORV_FIELDS(asked_at_ms);
  ORV_RECORD(OwnFriendsAsked);
};

// asks_for_whole_list: the note is an ask for the whole list (empty).
bool asks_for_whole_list(const OwnFriendsNote& note);

// forget_whole_list_sent takes device out of the whole-list mark, so that
// the next whole-list step sends it this device's list again. Storage when
// the mark cannot be written; a mark that does not read is left as it is
// (it sends the list to every device anyway).
Result<void, records::EngineError> forget_whole_list_sent(storage::Store& store, const records::Id16& device);

// OwnFriendsApplied: the events of the entries a note changed, and whether
// a receive token changed (the tokens are then published again).
struct OwnFriendsApplied {
  std::vector<EngineEvent> events;
  bool tokens_changed = false;
};

// apply_own_friends_note applies a note another device of this identity
// sent at sent_ms: entries saved as save_friend does, removals deleted.
// A friend whose row here is damaged takes the note's entry in the row's
// place (or, removed, loses the row), so another device's copy rebuilds
// what the damage cost.
// Storage leaves the note for a later pass.
EngineResult<OwnFriendsApplied> apply_own_friends_note(UnlockedSession& session, const OwnFriendsNote& note,
                                                       uint64_t sent_ms);

}  // namespace orv::engine
