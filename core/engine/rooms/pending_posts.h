// Posts this device keeps while the relay has not confirmed them. Every
// room operation but a call signal is stored on the sending device before
// anything carrying it leaves (in the transaction that saves the clock and
// the sessions or group state), with a row saying it is not confirmed yet;
// the room shows it at once. The row goes when the relay takes the post.
// An answer that leaves open whether the relay holds it (none, a cut
// connection, a reply that does not read, a relay that failed or asked to
// wait) keeps the row, and later passes send the same operation again,
// stamp and all, until the relay answers: the other side keeps one
// operation per stamp, so it shows once. A refusal for good marks a
// message failed, with the refusal, for the user to send again or remove;
// any other operation refused for good is taken back.
//
//   kv "room-posts-pending"[op id [28]] = PendingPost (versioned)
//   kv "room-posts-removed"[op id [28]] = room [16]
//
// A removed operation (a failed message the user removed, an operation
// taken back) stays in the store, whose rows are never deleted, but every
// read of its room leaves it out.
//
// Functions here run with the engine's session lock held by their caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/engine.h"
#include "core/engine/message_view.h"
#include "core/engine/rooms/rooms.h"
#include "core/records/engine_error.h"
#include "core/records/room_op.h"
#include "core/records/versioned.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kPendingPostsNs = "room-posts-pending";
inline constexpr std::string_view kRemovedPostsNs = "room-posts-removed";

// PendingPost, the value of kv "room-posts-pending"[op id] (versioned):
//   room [16] | failed bool | error kind u8 | relay code u32 | error field u8
//   | kept_at_ms u64 | op bytes
// op is the encoded room operation, sent again as it is. The error (its
// kind's number, the relay's code, the field by kErrorFields, 0 for none)
// is the refusal of a failed post, all zero otherwise.
struct PendingPost {
  Id16 room{};
  bool failed = false;
  uint8_t error_kind = 0;
  uint32_t relay_code = 0;
  uint8_t error_field = 0;
  uint64_t kept_at_ms = 0;
  Bytes op;
  ORV_RECORD(PendingPost);
};

// The field texts a kept refusal may name, by their number less one.
inline constexpr std::string_view kErrorFields[] = {"room", "friend", "message", "request"};

// pending_post_error is the refusal a failed row holds; none for a row that
// holds none, or one this build cannot read back.
std::optional<records::EngineError> pending_post_error(const PendingPost& row);
// set_pending_post_error writes `error` into the row and marks it failed.
void set_pending_post_error(PendingPost& row, const records::EngineError& error);

// refused_for_good: after a send that ended with `error`, the relay does
// not hold the post and will not take it as it is: any refusal of the relay
// but Internal and RateLimited, and NoDeviceToReach, NotPermitted,
// InvalidInput and Crypto. Every other error (RelayUnreachable, a reply
// that does not verify, Storage) leaves the post to be sent again.
bool refused_for_good(const records::EngineError& error);

// pending_post_row is the unconfirmed row of `op`, kept at now_ms.
PendingPost pending_post_row(const records::RoomOp& op, uint64_t now_ms);

// keep_post adds `op` and its unconfirmed row to the batch that saves the
// state its send advances. Nothing for a call signal, which is never
// stored.
void keep_post(storage::WriteBatch& batch, const records::RoomOp& op, uint64_t now_ms);

// PostKeeping is what a new post stores besides the state its send
// advances, with the first transaction of the send that commits: the clock
// its stamp advanced, and the operation with its unconfirmed row (`keep`,
// never for a call signal). add puts them into the transaction, committed
// notes that it landed (`kept` then says the operation is stored). A resend
// has both stored already and keeps nothing.
struct PostKeeping {
  std::optional<records::HlcState> clock;
  bool keep = false;
  bool kept = false;
  void add(storage::WriteBatch& batch, const records::RoomOp& op, uint64_t now_ms) const;
  void committed();
};

// PostSettled: what one send of a kept operation left. kTaken: the relay
// took it; kOpen: the relay may hold it, it is sent again; kFailed: a
// message the relay refused for good; kTakenBack: any other operation the
// relay refused for good, now left out of its room.
enum class PostSettled : uint8_t { kTaken, kOpen, kFailed, kTakenBack };

// settle_post records how one send of the kept `op` (its row `row`) ended:
// `error` none when the relay took it. The writes are each on their own; a
// failed one leaves the row as it was, to be sent again by the next pass.
PostSettled settle_post(storage::Store& store, const records::RoomOp& op, PendingPost row,
                        const std::optional<records::EngineError>& error);

// post_answer is what a post answers once its operation was kept and its
// first send settled (`error`: none when the relay took it): the operation,
// unless it was taken back, which answers the refusal. A message the relay
// has not confirmed, or refused, raises RoomChanged for its room, so that
// the page reads how it stands.
EngineResult<records::RoomOp> post_answer(Engine& engine, records::RoomOp op, PostSettled settled,
                                          const std::optional<records::EngineError>& error);

// KeptPost is one row with its operation decoded; the operation's bytes are
// wiped when it goes.
struct KeptPost {
  storage::OpId id{};
  PendingPost row;
  records::RoomOp op;
  KeptPost() = default;
  KeptPost(KeptPost&&) = default;
  KeptPost& operator=(KeptPost&&) = default;
  ~KeptPost();
};

// list_kept_posts gives every row, oldest stamp first; a row that does not
// read, or whose operation does not, is deleted (it can never be sent), and
// the rest go on. Storage when the rows cannot be listed.
EngineResult<std::vector<KeptPost>> list_kept_posts(storage::Store& store);

// find_kept_message is the row of this identity's message `message` in
// `room`, or none.
EngineResult<std::optional<KeptPost>> find_kept_message(storage::Store& store, const Id16& room,
                                                        const Id16& message);

// remove_post leaves the kept operation out of its room from now on and
// drops its row. Storage when that cannot be written.
EngineResult<void> remove_post(storage::Store& store, const storage::OpId& id, const Id16& room);

// drop_removed_ops takes the room's removed operations out of `ops`.
// Storage when the removed rows cannot be listed.
EngineResult<void> drop_removed_ops(storage::Store& store, const Id16& room, std::vector<records::RoomOp>& ops);

// note_deliveries fills list.deliveries with the room's messages the relay
// has not confirmed. A row that cannot be read leaves its message shown as
// sent. Storage when the rows cannot be listed.
EngineResult<void> note_deliveries(storage::Store& store, const Id16& room, MessageList& list);

}  // namespace orv::engine
