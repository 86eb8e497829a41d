// The rows that tell which groups each of the identity's devices has
// joined, so that own-device upkeep counts a device as in a group only once
// it has joined, not as soon as a leaf names it.
//
// A leaf exists for a device from the commit that added it; the device is
// in the group only once its Welcome reached it and opened. A device whose
// Welcome was lost, or did not open, is a "ghost": everyone encrypts for it
// and it reads nothing. So each device tells its own other devices, in a
// join note, the groups it is an active member of, with the epoch it holds
// there:
//   - after it joins a group from a Welcome (the join forgets the room's
//     told row, so the next pass tells it again);
//   - for every active group it has no told row for (a device that joined
//     before join notes existed tells each of its groups once; so does a
//     device that made the group itself);
//   - for every active group again once the own device list it tells under
//     is newer than the one it last told under (a newly linked device
//     learns of the groups its other devices are in).
// The note travels as a friend note does (own_friends.h): one Olm copy per
// other active device, as one direct envelope into the identity's own
// mailbox, in the own-device upkeep of the dispatcher pass. A note that
// could not be sent is sent again by a later pass, once the queue's wait
// (own_copies.h, read_own_queue_wait) is over.
//
// Note (the plaintext of the copy):
//   "orvane/v1/own-joined" | 0x01 | seq(room [16] | epoch u64 | bytes(authenticator))
// Anyone may make a group under any id, so a join is bound to one group:
// for a group joined from a Welcome, `epoch` is the epoch joined at and
// `authenticator` that epoch's epoch authenticator (kv "own-joined-at");
// for a group made here, or joined before joins were bound, the epoch held
// now and its authenticator. The note of an earlier version,
//   "orvane/v1/own-joined" | 0x00 | seq(room [16] | epoch u64 held now),
// binds nothing. Devices of an earlier version read only that one, so each
// note is sent in both layouts, the earlier one first. Once a device has
// taken a bound note from another, it passes over that device's notes of
// the earlier layout, which would count a join in any group; from a device
// that never sent a bound one (an earlier version) they count as before.
// A room operation's plaintext starts with its version byte 1, and a
// friend note with its own label, so none can be taken for another.
//
// A device with no active room still sends a note (naming no room) once
// per list version, so that the other devices learn it tells its joins:
// once another device told it of a room (before that no device of the
// identity is in a group it could have missed).
// Only the leaves of a device known to tell its joins are taken for ghosts:
// a device of an earlier version, which never tells, is counted as in a
// group as soon as it holds a leaf, as before join notes, and is never
// removed and added again.
//
// The device that reads a note keeps, per (room, sending device), the
// last epoch told with its authenticator, and the epoch and authenticator
// after the last commit it made or read that added that device (an add,
// or a removal and re-adding of a ghost): a note tells of the current leaf
// only when its epoch is at or after that commit's epoch, since a leaf
// removed by that commit could hold no later epoch. A device joins at the
// epoch of the commit that added it, so a bound note counts only when it
// names an epoch whose authenticator this device holds and names that
// authenticator: the last adding commit's, the one this device joined at
// (both added by one commit), or the one it holds now. A note naming
// another epoch after the last adding commit this device knows, or another
// group's authenticator, leaves the device a ghost, repaired by a fresh
// Welcome. A device that never saw the sender added (it joined after, or
// before adds were recorded) cannot tell, and counts a note of an epoch it
// has passed as before; one of an epoch it has not reached waits for it.
//
//   kv "own-joined"[room [16] | device [16]] = OwnDeviceJoin (versioned)
//   kv "own-joined-devices"[device [16]] = [1]: that device tells its joins;
//     [2]: and it binds them (its notes of the earlier layout are passed
//     over)
//   kv "own-joined-told"[room [16]] = OwnJoinTold (versioned), and
//     kv "own-joined-told"["spoke"] = OwnJoinTold (versioned, epoch 0): the
//     list version this device last sent a note under
//   kv "own-joined-at"[room [16]] = OwnJoinedAt (versioned): the epoch this
//     device joined the room's group at from a Welcome, its authenticator,
//     and whether the Welcome came from another device of this identity
//   kv "own-joined-wait"["queue"] = OwnDeviceRetry (versioned), present only
//     while the queue is waiting after a failure
//
// Called under the engine's session lock; blocking store reads. The
// sending of the notes is the inbox's (inbox/own_joins.h).
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/mls/group.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/versioned.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kOwnJoinedNoteLabel = "orvane/v1/own-joined";
inline constexpr std::string_view kOwnJoinedNs = "own-joined";
inline constexpr std::string_view kOwnJoinToldNs = "own-joined-told";
inline constexpr std::string_view kOwnJoinWaitNs = "own-joined-wait";
inline constexpr std::string_view kOwnJoinDevicesNs = "own-joined-devices";
inline constexpr std::string_view kOwnJoinSpokeKey = "spoke";
inline constexpr std::string_view kOwnJoinedAtNs = "own-joined-at";

// OwnJoinedNote: the groups one device is an active member of, each with
// an epoch and that epoch's authenticator; `bound` false for the earlier
// layout, whose rooms carry no authenticator.
struct OwnJoinedRoom {
  records::Id16 room{};
  uint64_t epoch = 0;
  Bytes authenticator;
  bool operator==(const OwnJoinedRoom&) const = default;
};
struct OwnJoinedNote {
  std::vector<OwnJoinedRoom> rooms;
  bool bound = true;
  bool operator==(const OwnJoinedNote&) const = default;
};

// encode_own_joined_note / decode_own_joined_note: the layouts above, by
// `bound` (the earlier one drops the authenticators); none for bytes that
// do not start with the label or do not decode whole, and for a bound note
// naming a room without an authenticator.
Bytes encode_own_joined_note(const OwnJoinedNote& note);
std::optional<OwnJoinedNote> decode_own_joined_note(ByteView bytes);

// OwnDeviceJoin, the value of kv "own-joined"[room | device] (versioned):
//   joined u8 (0 or 1) | joined_epoch u64 | added_epoch u64
//   [| bytes(joined_authenticator) | bytes(added_authenticator)]
// joined: a note told of the room; joined_epoch: the epoch told last,
// joined_authenticator its authenticator (empty: told by an unbound note);
// added_epoch: the epoch after the last commit adding the device that this
// device made or read (0 when none), added_authenticator that epoch's
// (empty when it was recorded before adds were bound). A row of the
// earlier layout ends after added_epoch.
struct OwnDeviceJoin {
  bool joined = false;
  uint64_t joined_epoch = 0;
  uint64_t added_epoch = 0;
  Bytes joined_authenticator;
  Bytes added_authenticator;
  ORV_RECORD(OwnDeviceJoin);
};

// OwnJoinTold, the value of kv "own-joined-told"[room] (versioned):
//   epoch u64 | list_version u64
// The epoch told and the version of the own device list it was told under.
struct OwnJoinTold {
  uint64_t epoch = 0;
  uint64_t list_version = 0;
  ORV_FIELDS(epoch, list_version);
  ORV_RECORD(OwnJoinTold);
};

// OwnJoinedAt, the value of kv "own-joined-at"[room] (versioned):
//   epoch u64 | bytes(authenticator) | from_own_device u8 (0 or 1)
struct OwnJoinedAt {
  uint64_t epoch = 0;
  Bytes authenticator;
  bool from_own_device = false;
  ORV_FIELDS(epoch, authenticator, from_own_device);
  ORV_RECORD(OwnJoinedAt);
};

// read_own_join_told: the told row under key (a room, or kOwnJoinSpokeKey);
// none when absent or unreadable.
std::optional<OwnJoinTold> read_own_join_told(storage::Store& store, ByteView key);

// read_own_joined_at: room's row; none when absent or unreadable.
std::optional<OwnJoinedAt> read_own_joined_at(storage::Store& store, const records::Id16& room);

// own_device_has_joined: a note from device told of room at or after the
// epoch of the last commit adding it that this device knows, bound (when
// the note was) to `group`, this device's group of the room, by the rule
// above. An unreadable row counts as no note.
bool own_device_has_joined(storage::Store& store, const records::Id16& room, const records::Id16& device,
                           const mls::Group& group);

// own_device_tells_joins: a note from device was ever taken here. A read
// failure counts as none.
bool own_device_tells_joins(storage::Store& store, const records::Id16& device);

// note_own_device_added records that a commit, which led to `epoch` with
// `authenticator`, added device to room: notes of earlier epochs, and of
// that epoch under another authenticator, no longer count. A failed write
// is dropped (the device may then be taken for joined until it is added
// again). note_own_device_added_in puts the row in the caller's batch.
void note_own_device_added(storage::Store& store, const records::Id16& room, const records::Id16& device,
                           uint64_t epoch, const Bytes& authenticator);
void note_own_device_added_in(storage::Store& store, storage::WriteBatch& batch, const records::Id16& room,
                              const records::Id16& device, uint64_t epoch, const Bytes& authenticator);

// apply_own_joined_note keeps what device told; Storage when a write fails
// (the note is then read again by a later pass).
Result<void, records::EngineError> apply_own_joined_note(storage::Store& store, const records::Id16& device,
                                         const OwnJoinedNote& note);

// forget_own_join_told drops room's told row in the caller's batch, so that
// the next pass tells the room again (after this device joined it anew),
// and keeps `joined` as the epoch and authenticator it joined at.
void forget_own_join_told(storage::WriteBatch& batch, const records::Id16& room, const OwnJoinedAt& joined);

}  // namespace orv::engine
