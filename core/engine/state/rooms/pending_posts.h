// Posts this device keeps while the relay has not confirmed them. Every
// room operation but a call signal is stored on the sending device before
// anything carrying it leaves (in the transaction that saves the clock and
// the sessions or group state), with a row saying it is not confirmed yet;
// the room shows it at once. The row goes when the relay takes the post.
// An answer that leaves open whether the relay holds it (none, a cut
// connection, a reply that does not read, a relay that failed or asked to
// wait) keeps the row, marks the post as one others may have once a
// request carrying it was made (a try that ended before, say on fetching
// the friend's device list, marks nothing), and later
// passes send the same operation again, stamp and all, with growing waits
// between tries: the other side keeps one operation per stamp, so it shows
// once. A post still open kKeptPostGiveUpMs after its tries began ends
// failed with the error of its last try. A refusal for good marks a
// message failed, with the refusal, for the user to send again or remove;
// any other operation refused for good is taken back, unless an earlier
// try may have reached the relay: then it stays as sent, since taking it
// back on this side alone would leave the two sides apart for good.
//
// A group or channel post is only ever sealed to the people who were in
// the group when it was kept (its audience): a resend under a group that
// gained a member since then would hand the newcomer a post made before
// they joined. Such a post ends failed instead, for the user to send again
// to the group as it is now, or remove.
//
//   kv "room-posts-pending"[op id [28]] = PendingPost (versioned)
//   kv "room-posts-removed"[op id [28]] = room [16]
//
// A removed operation (a failed message the user removed, an operation
// taken back) is one nobody else holds: it is deleted from the store, its
// room's row and count with it, so that what it said leaves this device
// as the user was told. Its "room-posts-removed" row, which holds only its
// id and room, stays as the mark that keeps a copy arriving later (a
// replay, a note) out of every read of its room.
//
// Functions here run with the engine's session lock held by their caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/engine/room_logic/message_view.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/records/compact.h"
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
//   | tries u32 | trying_since_ms u64 | next_try_ms u64
//   | maybe_delivered bool | audience opt seq key32
//   | delete_refused bool
// op is the encoded room operation, sent again as it is. The error (its
// kind's number, the relay's code, the field by kErrorFields, 0 for none)
// is why a failed post failed, all zero otherwise. The second line is
// absent from rows written before it; such a row reads as one never tried,
// trying since it was kept, with no audience.
//   tries: the tries since trying_since_ms that ended open.
//   trying_since_ms: when the tries began: the keep, or the user's last
//     "Send again"; the bound on open tries counts from here.
//   next_try_ms: the passes leave the post alone before this time.
//   maybe_delivered: a request carrying the post was made and no answer
//     showed that the relay refused it, so the relay may hold the post and
//     others may have it. A path that knows which of its requests carry the
//     post (a direct message's delivery) writes it before such a request
//     leaves (CarryMark), and puts it back as it stood when the relay
//     refuses that request for good; on the other paths a try that ended
//     unclear sets it. Never cleared otherwise.
//   audience: the sorted, distinct identities of the group that seals a
//     group or channel post, as it stood when the post was kept (or sent
//     again by hand); none for a direct message.
//   delete_refused: a failed message others may have whose deletion for
//     everyone was refused for good: it can only be removed from this
//     device. Absent from rows written before it (false).
struct PendingPost {
  Id16 room{};
  bool failed = false;
  uint8_t error_kind = 0;
  uint32_t relay_code = 0;
  uint8_t error_field = 0;
  uint64_t kept_at_ms = 0;
  Bytes op;
  uint32_t tries = 0;
  uint64_t trying_since_ms = 0;
  uint64_t next_try_ms = 0;
  bool maybe_delivered = false;
  std::optional<std::vector<records::Key32>> audience;
  bool delete_refused = false;
  ORV_RECORD(PendingPost);
};

// kv "room-posts-sealed"[op id [28]] = SealedPost: the message the last
// try of a kept group post sealed, with the epoch it was sealed in. A
// later try in the same epoch sends these very bytes again rather than
// sealing anew: each sealing spends one of the sender's generations, and
// one the relay never took would show the others a gap that nothing ever
// fills, as if the relay had withheld a message. It goes with the
// post's row.
inline constexpr std::string_view kSealedPostsNs = "room-posts-sealed";

// SealedPost, the value of kv "room-posts-sealed"[op id] (versioned):
//   epoch u64 | message bytes | generation u32
// generation: the sender's generation the message took in its epoch, which
// the group's tail record keeps once the relay takes these bytes. A row of
// an earlier version ends after message (none).
struct SealedPost {
  uint64_t epoch = 0;
  Bytes message;
  std::optional<uint32_t> generation;
  ORV_RECORD(SealedPost);
};

// sealed_post reads what the last try of the kept post `id` sealed; none
// when there is none, or the row does not read. Storage when the store
// fails.
EngineResult<std::optional<SealedPost>> sealed_post(storage::Store& store, const storage::OpId& id);

// kKeptPostFirstWaitMs is the wait after the first try that ended open;
// each further one doubles it, up to kKeptPostLongestWaitMs.
inline constexpr uint64_t kKeptPostFirstWaitMs = 5'000;
inline constexpr uint64_t kKeptPostLongestWaitMs = 15 * 60'000;
// kKeptPostGiveUpMs: a post whose tries still end open this long after
// they began ends failed, with the last try's error. Long enough to ride
// out a relay that is restarted or overloaded for a while; short enough
// that a post nobody will take does not sit as "Sending…" for a day. A
// relay that cannot be reached at all does not end a post (the window
// says it is not connected, and the post goes when the relay answers).
inline constexpr uint64_t kKeptPostGiveUpMs = 4 * 60 * 60'000;

// kept_post_wait is the wait after the `tries`-th try that ended open
// (tries >= 1).
uint64_t kept_post_wait(uint32_t tries);

// The field texts a kept refusal may name, by their number less one.
// Numbers are stored: new texts go at the end.
inline constexpr std::string_view kErrorFields[] = {"room", "friend", "message", "request", "members"};
// kRequestField is the number of "request", which a field the table lacks
// is kept as.
inline constexpr uint8_t kRequestField = 4;

// kAudienceGrew is why a group or channel post was not sealed: someone
// joined the group after it was kept.
inline constexpr records::EngineError kAudienceGrew = records::EngineError::invalid_input("members");

// pending_post_error is why a failed row failed; none for a row that
// holds none, or one this build cannot read back.
std::optional<records::EngineError> pending_post_error(const PendingPost& row);
// set_pending_post_error writes `error` into the row and marks it failed.
void set_pending_post_error(PendingPost& row, const records::EngineError& error);

// refused_for_good: after a send that ended with `error`, the relay does
// not hold the post from this send and will not take it as it is: any
// refusal of the relay but Internal and RateLimited, and NoDeviceToReach,
// NotPermitted, InvalidInput (kAudienceGrew among them) and Crypto. Every
// other error (RelayUnreachable, a reply that does not verify, Storage)
// leaves the post to be sent again.
bool refused_for_good(const records::EngineError& error);

// pending_post_row is the unconfirmed row of `op`, kept at now_ms, sealed
// only to `audience` (none for a direct message).
PendingPost pending_post_row(const records::RoomOp& op, uint64_t now_ms,
                             std::optional<std::vector<records::Key32>> audience = std::nullopt);

// keep_post adds `op` and its unconfirmed row to the batch that saves the
// state its send advances. Nothing for a call signal, which is never
// stored.
void keep_post(storage::WriteBatch& batch, const records::RoomOp& op, uint64_t now_ms,
               std::optional<std::vector<records::Key32>> audience = std::nullopt);

// check_audience is Ok when a kept group or channel post may be sealed to
// a group whose members are `members` (sorted, distinct identities, as
// group_member_identities gives them): every one of them was in the kept
// `audience`. kAudienceGrew when someone joined since, or when the row
// recorded no audience (it cannot tell who could read it).
EngineResult<void> check_audience(const std::optional<std::vector<records::Key32>>& audience,
                                  const std::vector<records::Key32>& members);

// PostKeeping is what a new post stores besides the state its send
// advances, with the first transaction of the send that commits: the clock
// its stamp advanced, and the operation with its unconfirmed row (`keep`,
// never for a call signal). add puts them into the transaction, committed
// notes that it landed (`kept` then says the operation is stored). A resend
// has both stored already and keeps nothing; it starts `kept`, with the
// row's audience.
struct PostKeeping {
  PostKeeping() = default;
  PostKeeping(const PostKeeping&) = delete;
  PostKeeping& operator=(const PostKeeping&) = delete;
  ~PostKeeping();
  std::optional<records::HlcState> clock;
  bool keep = false;
  bool kept = false;
  // audience: who may read the post, recorded by seal_to when the post is
  // kept; none for a direct message.
  std::optional<std::vector<records::Key32>> audience;
  // row: the unconfirmed row as add wrote it, which the first send settles
  // (settle_post) without reading it back; its operation bytes are wiped
  // when the keeping goes.
  PendingPost row;
  // unheld: every try of this send was refused in a way that shows the
  // relay took nothing (refused_unstored), and the row says no earlier
  // send may have reached anyone; nobody holds the post.
  bool unheld = false;
  // audience_unsaved: seal_to recorded a new audience that the stored row
  // does not hold yet (save_audience writes it).
  bool audience_unsaved = false;
  // taken_writes: what the relay taking the post has this device write
  // besides the row's leaving; the first send's settle_post commits them
  // with it, in one transaction.
  storage::WriteBatch taken_writes;
  // seal_to is called by every path that seals a group or channel post,
  // with the members of the group it is about to seal under: for a post
  // being kept it records them as its audience; for a stored one it is
  // check_audience, except that a post nobody holds (unheld, and not
  // maybe_delivered) goes to the group as it stands, recorded as its new
  // audience. Nothing to check for a call signal, which is never kept.
  EngineResult<void> seal_to(const std::vector<records::Key32>& members);
  // refused_unstored notes that this send's try was refused as
  // Unauthorized: the relay stores nothing under a post key it does not
  // take.
  void refused_unstored() { unheld = true; }
  // save_audience writes the stored row with the audience seal_to has just
  // recorded, before the post it seals leaves; nothing when it holds it.
  // Storage when the row cannot be written.
  EngineResult<void> save_audience(storage::Store& store, const records::RoomOp& op);
  void add(storage::WriteBatch& batch, const records::RoomOp& op, uint64_t now_ms);
  void committed();
};

// FirstSend is what a new post's first send runs under. stop() fires when
// the caller's stop does or, with a budget, once the budget has passed,
// whichever is first. It covers what follows the send as well (the copy
// for the own devices, the key top-up), so that the post answers within
// its budget whatever the relay does; but only the send itself says
// whether the relay is holding posts. The branch calls send_ended() as
// soon as the relay requests that carry the post are over; held() is then
// whether the budget ran out before that. A step after a send that went
// out may still be cut by the budget: it marks nothing, and the passes do
// that work again (a cut own-device copy waits in its queue, the passes
// top the keys up).
//
// Thread contract: one thread uses it. With a budget, the budget's timer
// runs on the process's one shared timer thread (a thread of its own for
// every post cost each send a thread's start and join), where it only
// fires stop(); going cancels it, and a timer already firing then touches
// only the state it shares, never the FirstSend.
class FirstSend {
 public:
  // Without a budget, only the caller's stop: a call signal, which is not
  // kept, and a post left to the passes.
  FirstSend(std::stop_token outer, std::optional<std::chrono::milliseconds> budget);
  ~FirstSend();
  FirstSend(const FirstSend&) = delete;
  FirstSend& operator=(const FirstSend&) = delete;
  std::stop_token stop() const { return shared_->cut.get_token(); }
  // send_ended: the send is over, however it ended. Later calls do nothing.
  void send_ended();
  // held: the budget, not the caller, cut the send before it ended.
  bool held() const { return shared_->phase.load(std::memory_order_acquire) == kCut; }

 private:
  static constexpr uint8_t kSending = 0;
  static constexpr uint8_t kEnded = 1;
  static constexpr uint8_t kCut = 2;
  // Shared: what the budget's timer touches, kept alive by it as well.
  struct Shared {
    std::stop_source cut;
    std::atomic<uint8_t> phase{kSending};
  };
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::stop_callback<std::function<void()>> forward_;
  std::optional<uint64_t> timer_;  // the budget's timer, while it may fire
};

// PostSettled: what one send of a kept operation left. kTaken: the relay
// took it; kOpen: the relay may hold it, it is sent again when due;
// kFailed: a message refused for good, or whose tries ran past the bound;
// kTakenBack: any other operation the relay refused for good, now left out
// of its room; kEnded: any other operation that will not be sent again but
// may have reached the relay: it stays in its room as sent.
//
// A Delete of a failed message of this device's (a deletion for everyone
// of one others may have) leaves the message's row until the Delete is
// settled: the room shows the message deleted meanwhile. Taken, or ended
// as sent, the message's row goes with it; taken back, the message is
// back as it was before, failed and marked, and its row records that the
// deletion was refused.
enum class PostSettled : uint8_t { kTaken, kOpen, kFailed, kTakenBack, kEnded };

// CarryMark is how one send of a kept post stands with the requests that
// carry the post: before such a request leaves, add marks the row as one
// others may have and puts it into the transaction that lands right before
// the request (write before you ask), so that a process stopped in between
// still shows the mark; not_landed takes the mark back when that
// transaction failed, and no request followed. A send that made no such
// request (the friend's device list could not be fetched, say) leaves the
// mark as it was: nothing of it can have reached anyone.
struct CarryMark {
  CarryMark(const records::RoomOp& op, PendingPost& row);
  void add(storage::WriteBatch& batch);
  void not_landed();
  storage::OpId id{};
  PendingPost* row = nullptr;
  // carried: a request carrying the post followed the mark in this send;
  // before: the row's mark as it stood before this send marked it.
  bool carried = false;
  bool before = false;
};

// settle_post records how one send of the kept `op` ended at now_ms:
// `error` none when the relay took it. `row` is the op's row as the caller
// holds it, which is what is stored (the one the keep wrote, or the one a
// resend read); it is brought to how the send left it and written. The
// writes are each on their own; a failed one leaves the stored row as it
// was, to be sent again by the next pass. With `carry` (the send marked the
// row before each request that carried the post) an unclear answer leaves
// the mark as the send wrote it, and a refusal for good of a request that
// carried the post puts it back as it stood before; without it an unclear
// answer marks the row. With `taken_writes`, a post the relay took leaves
// its row in the transaction that commits them.
PostSettled settle_post(storage::Store& store, const records::RoomOp& op, PendingPost& row,
                        const std::optional<records::EngineError>& error, uint64_t now_ms,
                        const CarryMark* carry = nullptr, storage::WriteBatch* taken_writes = nullptr);

// add_taken_post adds to `batch` what settle_post writes for a first send
// the relay took (the row and what its last try sealed leave), for a
// sender that commits it with its next write rather than on its own.
void add_taken_post(storage::WriteBatch& batch, const records::RoomOp& op);

// settle_taken_deletion does the rest of what settle_post does for a post
// the relay took: a Delete that went brings the failed message it targets
// to its end (the row of that message leaves). A sender that settles with
// add_taken_post calls it once that write is made.
void settle_taken_deletion(storage::Store& store, const records::RoomOp& op);

// kept_post_due: whether the passes send the row again at now_ms: an open
// row whose wait is over.
bool kept_post_due(const PendingPost& row, uint64_t now_ms);

// put_kept_row stores the row under `id`. Storage when it cannot be
// written.
EngineResult<void> put_kept_row(storage::Store& store, const storage::OpId& id, const PendingPost& row);

// drop_kept_row drops the row under `id` and leaves its operation in its
// room as it stands. Storage when it cannot be written.
EngineResult<void> drop_kept_row(storage::Store& store, const storage::OpId& id);

// post_answer is what a post answers once its operation was kept and its
// first send settled (`error`: none when the relay took it): the operation,
// unless it was taken back, which answers the refusal. A message the relay
// has not confirmed, or refused, raises RoomChanged for its room, so that
// the page reads how it stands.
EngineResult<records::RoomOp> post_answer(Engine& engine, records::RoomOp op, PostSettled settled,
                                          const std::optional<records::EngineError>& error);

// KeptPost is one row with its operation decoded; the encoded operation
// and the decoded one's text are wiped when it goes, and when it is
// assigned over.
struct KeptPost {
  storage::OpId id{};
  PendingPost row;
  records::RoomOp op;
  KeptPost() = default;
  KeptPost(KeptPost&&) = default;
  KeptPost& operator=(KeptPost&& other) noexcept;
  KeptPost(const KeptPost&) = delete;
  KeptPost& operator=(const KeptPost&) = delete;
  ~KeptPost();
};

// wipe_room_op overwrites the text an operation holds (a message's or an
// edit's body, a reaction's emoji) with zeros.
void wipe_room_op(records::RoomOp& op);

// list_kept_posts gives every row, oldest stamp first. A row that does not
// open is left out and counted by the store (Store::kv_list); one that
// opens but whose row or operation does not decode is counted and deleted
// (it can never be sent); the rest go on. Storage when the rows cannot be
// listed (StoreDamaged when the file's damage is why). *unopened, when
// given, is how many rows did not open.
EngineResult<std::vector<KeptPost>> list_kept_posts(storage::Store& store, size_t* unopened = nullptr);

// damaged_kept_message finds this device's message `message` of `room`
// whose kept row is there but damaged, and gives it rebuilt from its stored
// operation: failed with StoreDamaged, and marked as one others may have
// (the row that told whether a try reached the relay is gone), for the
// user to send again or remove. None when the message has a sound row, or
// none. Reads the whole room: for the user's own request only.
EngineResult<std::optional<KeptPost>> damaged_kept_message(storage::Store& store, const Id16& own_device,
                                                           const Id16& room, const Id16& message);

// find_kept_message is the row of this identity's message `message` in
// `room`, or none.
EngineResult<std::optional<KeptPost>> find_kept_message(storage::Store& store, const Id16& room,
                                                        const Id16& message);

// remove_post deletes the kept operation, which nobody else holds, from the
// store (its room's row and count) with its kept row, and marks it removed
// so that no later copy brings it back. Storage when that cannot be
// written.
EngineResult<void> remove_post(storage::Store& store, const storage::OpId& id, const Id16& room);

// drop_removed_ops takes the room's removed operations out of `ops`.
// Storage when the removed rows cannot be listed.
EngineResult<void> drop_removed_ops(storage::Store& store, const Id16& room, std::vector<records::RoomOp>& ops);

// note_deliveries fills list.deliveries with the room's messages the relay
// has not confirmed, each with whether others may have it and whether its
// deletion for everyone was refused (a message shown deleted, its Delete
// being sent, has none). A message of
// own_device's whose kept row is damaged shows failed with StoreDamaged
// (and as one others may have), never as sent: nothing sends it again
// until the user does. Storage when the rows cannot be listed.
EngineResult<void> note_deliveries(storage::Store& store, const Id16& own_device, const Id16& room,
                                   MessageList& list);

}  // namespace orv::engine
