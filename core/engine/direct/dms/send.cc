#include "core/engine/direct/dms/send.h"

#include <optional>
#include <utility>

#include "core/base/secret.h"
#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/state/sealing/seal.h"
#include "core/engine/direct/dms/own_copies.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/hub/unlocked_session.h"

namespace orv::engine {

using records::EngineError;
using records::Id16;
using records::Key32;

EngineResult<std::optional<FriendEntry>> friend_of_dm_room(UnlockedSession& session, const Id16& room) {
  auto entries = list_friend_entries(*session.identity().store);
  if (!entries) return Err(EngineError::storage());
  const Key32& own = session.identity().keys.identity_key();
  for (FriendEntry& entry : *entries) {
    if (entry.state != FriendState::kFriends) continue;
    if (rooms::dm_room_id(own, entry.identity) == room) return std::optional<FriendEntry>(std::move(entry));
  }
  return std::optional<FriendEntry>();
}

namespace {

// deliver_direct_op seals the encoded operation `plaintext` (its stamp and
// clock stored already) for every active and unrevoked device of the
// friend's verified list, fetched now, and delivers the copies. The
// transaction that saves the sessions also keeps the verified list when it
// raises the floor or the kept copy's fetch time has aged (needs_keeping),
// and, with `carry`, the kept row marked as one others may have, since the
// delivery that follows carries the post; a send that ends before it
// keeps such a list on its own and leaves the mark as it was. A run of
// posts to a friend whose list stays as kept writes nothing for it.
EngineResult<void> deliver_direct_op(Engine& engine, UnlockedSession& session, const FriendEntry& friend_entry,
                                     ByteView plaintext, std::stop_token stop, CarryMark* carry) {
  storage::Store& store = *session.identity().store;
  const Key32& friend_identity = friend_entry.identity;

  auto fetched = engine.relay().get_device_list(stop, friend_identity);
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));
  if (!*fetched) return Err(EngineError::no_device_to_reach());
  const CheckedDeviceList checked = ORV_TRY(check_device_list_with_floor(store, **fetched, friend_identity));
  const records::DeviceList& list = checked.list;
  const uint64_t fetched_at = engine.now_ms();
  const bool keep_list = needs_keeping(checked, fetched_at);

  storage::WriteBatch saves;
  if (keep_list) saves.add_put(kDeviceListsNamespace, friend_identity, kept_device_list_value(list, fetched_at));
  auto sealed = seal_copies(engine, session, friend_identity, list, plaintext, saves, stop);
  if (!sealed) {
    if (keep_list) keep_verified_device_list(store, list, fetched_at);
    return Err(sealed.error());
  }
  if (carry != nullptr) carry->add(saves);
  if (!store.commit_batch(saves)) {
    if (carry != nullptr) carry->not_landed();
    return Err(EngineError::storage());
  }

  if (auto delivered = deliver_to_friend(engine, session, friend_entry, std::move(*sealed), stop); !delivered) {
    return Err(delivery_refusal_for_user(delivered.error()));
  }
  return Ok();
}

// copy_to_own_devices gives the account's other devices, which show what
// any of them sent, their copy of an operation the friend's relay took.
// The friend has the operation already: a copy that cannot be made or
// delivered does not fail the post, which would invite a second send, but
// waits in the own-copy queue for a later pass. The copies are sealed for
// the own device list this device keeps (brought up to date by every
// pass), so a send costs no list fetch; a copy sealed that way is checked
// by the next pass against the relay's list, and sent again when a device
// was added since.
//
// `settling` holds what settles the post this copies (none for a resend,
// which the passes settle): under the kept list it goes with the step's
// first write; with no kept list it is committed by itself before the list
// is fetched.
void copy_to_own_devices(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, ByteView plaintext,
                         std::stop_token stop, storage::WriteBatch* settling = nullptr) {
  storage::Store& store = *session.identity().store;
  const std::optional<records::DeviceList> kept = kept_own_device_list(session);
  if (!kept) {
    // The own list is fetched first: the post is settled before that.
    if (settling != nullptr) (void)store.commit_batch(*settling);
    if (send_to_own_devices(engine, session, plaintext, stop) == OwnCopySent::kFailed) {
      queue_own_copy(engine, session, stamp, plaintext);
    }
    return;
  }
  // Under the kept list the step's first write is the sessions' save
  // before the copies leave, or, when no copy is made, the note or queue
  // row below.
  const OwnCopySent own = send_to_own_devices_under(engine, session, *kept, std::nullopt, plaintext, stop, settling);
  if (own == OwnCopySent::kFailed) {
    queue_own_copy(engine, session, stamp, plaintext, settling);
  } else {
    note_own_copy_sealed(engine, session, stamp, kept->version, plaintext, settling);
  }
}

}  // namespace

EngineResult<records::RoomOp> post_direct_op(Engine& engine, UnlockedSession& session,
                                             const FriendEntry& friend_entry, records::RoomOp op,
                                             FirstSend& first, bool first_try) {
  identity::IdentityContext& id = session.identity();

  // The stamp is spent from here on, whatever happens to the post: the
  // clock and the operation with its unconfirmed row are stored before any
  // relay request, so the post is kept whatever state the relay is in, and
  // its first send is sent as every resend is.
  PostKeeping keeping;
  records::HlcState clock = ORV_TRY(load_hlc(session));
  op.stamp = ORV_TRY(rooms::tick_hlc(clock, engine.now_ms()));
  keeping.clock = clock;
  keeping.keep = !op.is_call_signal();
  {
    storage::WriteBatch batch;
    keeping.add(batch, op, engine.now_ms());
    if (!id.store->commit_batch(batch)) return Err(EngineError::storage());
    keeping.committed();
  }
  if (keeping.kept && !first_try) return post_answer(engine, std::move(op), PostSettled::kOpen, std::nullopt);
  // The encoded operation, overwritten when the post ends, however it ends.
  const SecretBuffer plaintext = SecretBuffer::take(records::encode_room_op(op));

  std::optional<CarryMark> carry;
  if (keeping.kept) carry.emplace(op, keeping.row);
  auto delivered =
      deliver_direct_op(engine, session, friend_entry, plaintext.span(), first.stop(), carry ? &*carry : nullptr);
  first.send_ended();
  if (!keeping.kept) {
    // A call signal, which is never kept: its error is the answer.
    if (!delivered) return Err(delivered.error());
    top_up_device_keys(engine, session, first.stop());
    return op;
  }
  if (delivered) {
    // The relay took it: the kept row leaves with the own-copy step's first
    // write, not in a transaction of its own. Until then the row stands,
    // and a post cut off there is sent again, which the friend takes as a
    // replay.
    storage::WriteBatch settling;
    add_taken_post(settling, op);
    copy_to_own_devices(engine, session, op.stamp, plaintext.span(), first.stop(), &settling);
    settle_taken_deletion(*id.store, op);
    top_up_device_keys(engine, session, first.stop());
    return post_answer(engine, std::move(op), PostSettled::kTaken, std::nullopt);
  }
  const std::optional<EngineError> error(delivered.error());
  const PostSettled settled = settle_post(*id.store, op, keeping.row, error, engine.now_ms(), &*carry);
  return post_answer(engine, std::move(op), settled, error);
}

EngineResult<void> resend_direct_op(Engine& engine, UnlockedSession& session, const FriendEntry& friend_entry,
                                    const records::RoomOp& op, std::stop_token stop, CarryMark* carry) {
  const SecretBuffer plaintext = SecretBuffer::take(records::encode_room_op(op));
  ORV_TRY(deliver_direct_op(engine, session, friend_entry, plaintext.span(), stop, carry));
  copy_to_own_devices(engine, session, op.stamp, plaintext.span(), stop);
  return Ok();
}

}  // namespace orv::engine
