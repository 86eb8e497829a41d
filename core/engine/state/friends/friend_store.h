// The friend list of the active identity and the two records that keep the
// relay's copy of its mailbox tokens in step: the withdrawn tokens and the
// out-of-date flag.
//
// A stored entry lives in namespace "friends" under the friend's 32-byte
// identity key; its value is a versioned records::FriendEntry (the layout a
// device link carries too):
//   x25519_key opt[32] | username text | state enum | send_token opt[32]
//   | receive_token opt[32] | updated_ms u64
// Any other key length, an empty value, another version byte, a body that
// does not decode and trailing bytes are all the storage error: a value that
// cannot be read is never taken for an absent entry.
//
// "friends-closed"/<identity>: the sent time (by the requester's clock) of
// the last friend request from that identity that was declined or whose
// friendship ended, 8 bytes big-endian. A request from it that is not newer
// was answered already; the relay serving it again does not list it again.
//
// "friends-removed"/<identity>: the removal mark (a tombstone) the last
// removal of that friend left, 8 bytes big-endian: the later of the time the
// removal was made (by the remover's clock) and the removed entry's own
// updated_ms. It outlives the entry, so that a copy of the entry no newer
// than it, arriving later from another own device's note or whole list,
// does not bring the friend back; a genuine new request or acceptance
// carries a newer time and is taken. Stores made before it hold none.
//
// "friends-meta"/"tokens-withdrawn": version byte 1 | count varint | count
// tokens of 32 bytes, each held once. "friends-meta"/"tokens-out-of-date":
// present means the relay's list must be published again; its content is
// never read.
//
// Every decrypted value and every encoded entry is wiped before it is
// freed. The multi-step writers (save_friend, delete_friend,
// withdraw_mailbox_token) read and then write without a transaction: the
// caller holds the engine's session lock, which serialises every engine
// operation on the store. Blocking store calls; any thread under that lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/storage/store.h"
#include "core/trust/trust_book.h"

namespace orv::engine {

class Engine;

inline constexpr std::string_view kFriendsNamespace = "friends";
inline constexpr std::string_view kFriendsMetaNamespace = "friends-meta";
inline constexpr std::string_view kFriendsClosedNamespace = "friends-closed";
inline constexpr std::string_view kFriendsRemovedNamespace = "friends-removed";
inline constexpr std::string_view kTokensWithdrawnKey = "tokens-withdrawn";
inline constexpr std::string_view kTokensOutOfDateKey = "tokens-out-of-date";
// The trust book's place in the store is the trust library's own.
using trust::kTrustBookKey;
using trust::kTrustNamespace;

// FriendState: how far a friendship has got. The stored varint and the
// page's form go by these numbers one to one.
using FriendState = records::FriendshipState;

// FriendEntry: one entry of the friend list, with the identity that is its
// store key. The tokens are wiped when the entry is dropped.
struct FriendEntry {
  records::Key32 identity{};
  std::optional<records::Key32> x25519_key;
  std::string username;
  FriendState state = FriendState::kOutgoing;
  // send_token: the mailbox token the friend handed over; presented on
  // every delivery into the friend's mailbox.
  std::optional<records::Key32> send_token;
  // receive_token: the bearer derivation of the token handed to the friend;
  // what this identity publishes so the friend may deliver to it.
  std::optional<records::Key32> receive_token;
  // updated_ms: when the entry last changed (Unix ms), by whose clock the
  // incoming-message rule explains.
  uint64_t updated_ms = 0;

  FriendEntry() = default;
  FriendEntry(const FriendEntry&) = default;
  FriendEntry(FriendEntry&&) = default;
  FriendEntry& operator=(const FriendEntry&) = default;
  FriendEntry& operator=(FriendEntry&&) = default;
  ~FriendEntry();
  bool operator==(const FriendEntry&) const = default;
};

// FriendListItem: what the friend list shows of one entry.
struct FriendListItem {
  std::string username;
  records::Key32 identity{};
  FriendState state = FriendState::kOutgoing;
  bool operator==(const FriendListItem&) const = default;
};

// to_stored_entry / from_stored_entry map between the engine's entry and the
// stored layout (key = x25519_key, token_a = send_token, token_b =
// receive_token, time_ms = updated_ms).
records::FriendEntry to_stored_entry(const FriendEntry& entry);
FriendEntry from_stored_entry(const records::Key32& identity, const records::FriendEntry& stored);

// load_friend reads the entry of identity: none when there is no entry;
// Storage for a failed read or a value that does not decode.
Result<std::optional<FriendEntry>, records::EngineError> load_friend(
    storage::Store& store, const records::Key32& identity);

// put_friend writes the entry under its identity with no token bookkeeping
// (device linking writes received entries this way). Storage on a failed
// write.
Result<void, records::EngineError> put_friend(storage::Store& store, const FriendEntry& entry);

// save_friend puts the stored entry's receive_token on the withdrawn list
// when the new entry drops or changes it, then put_friend. A stored entry
// that is damaged is written over (nothing of it can be withdrawn). On any
// other error nothing is written.
Result<void, records::EngineError> save_friend(storage::Store& store, const FriendEntry& entry);

// delete_friend withdraws the stored entry's receive_token, then deletes
// the entry; deleting an identity with no entry succeeds and withdraws
// nothing. An entry that holds the other side's request (incoming or
// friends) first leaves its time in "friends-closed" (the later of it and
// what is kept). A removal (removed_at_ms given: when it was made) first
// leaves its removal mark (note_friend_removal, with the later of that time
// and the entry's updated_ms); none is for putting back a step nobody else
// heard of, which leaves no mark. On any error the entry stays.
Result<void, records::EngineError> delete_friend(storage::Store& store,
                                                 const records::Key32& identity,
                                                 std::optional<uint64_t> removed_at_ms = std::nullopt);

// note_friend_removal keeps at_ms as identity's removal mark unless the
// mark kept is later already. Storage on a failed read or write, or a kept
// mark that is not 8 bytes.
Result<void, records::EngineError> note_friend_removal(storage::Store& store, const records::Key32& identity,
                                                       uint64_t at_ms);

// friend_removal_time is identity's removal mark, or none; a value that is
// not 8 bytes is Storage.
Result<std::optional<uint64_t>, records::EngineError> friend_removal_time(storage::Store& store,
                                                                          const records::Key32& identity);

// removed_after is whether a copy of an entry last changed at updated_ms
// is one the removal mark `removed_ms` (if any) has seen removed: no newer
// than the mark.
bool removed_after(const std::optional<uint64_t>& removed_ms, uint64_t updated_ms);

// closed_request_time is the time kept in "friends-closed" for identity, or
// none; a value that is not 8 bytes is Storage.
Result<std::optional<uint64_t>, records::EngineError> closed_request_time(storage::Store& store,
                                                                          const records::Key32& identity);

// decode_friend_entries decodes a listing of "friends" in the listing's
// order; one bad key or value fails the whole call with StoreDamaged. The
// listing's buffers wipe themselves.
Result<std::vector<FriendEntry>, records::EngineError> decode_friend_entries(
    const std::vector<storage::KvEntry>& listing);

// list_friend_entries lists and decodes every entry that reads (store
// order). An entry that does not open or decode is left out and counted as
// the store's damage (storage::Store::damage_met), so one damaged friend
// costs only that friend; only a failure of the database fails it.
Result<std::vector<FriendEntry>, records::EngineError> list_friend_entries(storage::Store& store);

// sort_friend_list sorts stably by the username's bytes, a prefix first.
void sort_friend_list(std::vector<FriendListItem>& items);

// friend_list takes the session lock itself and answers the sorted list of
// every entry (requests either way included); NoAccount or Locked without
// an unlocked session, Storage when an entry cannot be read.
Result<std::vector<FriendListItem>, records::EngineError> friend_list(Engine& engine);

// FriendsAndTrustBook: what a device link hands a new device.
struct FriendsAndTrustBook {
  std::vector<FriendEntry> friends;
  // trust_book: the stored "trust"/"book" bytes as they are, version byte
  // included; none when there is no book.
  std::optional<Bytes> trust_book;
};

// collect_friends_and_trust_book reads every entry and the raw trust book;
// a damaged book (one that does not open or is no book) is counted and
// carried as none; any other failure is Storage. The entries come sorted by identity so that a
// bundle is the same on every run.
Result<FriendsAndTrustBook, records::EngineError> collect_friends_and_trust_book(
    storage::Store& store);

// withdrawn_mailbox_tokens reads the withdrawn list (empty when there is
// none); StoreDamaged for a damaged row or a value that does not decode
// (counted as damage), Storage for another failed read.
Result<std::vector<records::Key32>, records::EngineError> withdrawn_mailbox_tokens(
    storage::Store& store);

// encode_withdrawn_tokens is the stored form of a withdrawn list.
Bytes encode_withdrawn_tokens(const std::vector<records::Key32>& tokens);

// withdraw_mailbox_token appends token to the withdrawn list unless it is
// there, and writes the list back either way.
Result<void, records::EngineError> withdraw_mailbox_token(storage::Store& store,
                                                          const records::Key32& token);

// mailbox_tokens_out_of_date: whether the flag is present. Never fails: an
// unreadable flag counts as absent.
bool mailbox_tokens_out_of_date(storage::Store& store);

// mark_mailbox_tokens_out_of_date writes the flag (0x01); Storage on a
// failed write.
Result<void, records::EngineError> mark_mailbox_tokens_out_of_date(storage::Store& store);

}  // namespace orv::engine
