#include "core/engine/direct/dms/send.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/secret.h"
#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/state/sealing/olm_sessions.h"
#include "core/engine/direct/dms/own_copies.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/signing.h"

namespace orv::engine {

using records::EngineError;
using records::Id16;
using records::Key32;

namespace {

// claimed_key is the key a claimed device is opened from: its one-time key,
// else its fallback key.
const relay::OlmKey* claimed_key(const relay::ClaimedDevice& claimed) {
  if (claimed.one_time_key) return &*claimed.one_time_key;
  if (claimed.fallback_key) return &*claimed.fallback_key;
  return nullptr;
}

// open_claimed_sessions opens a session for every device of the map that
// has none, from the claimed items that pass the checks, in reply order.
// Items that fail a check, and sessions that cannot be made, are skipped:
// the device stays without a session.
void open_claimed_sessions(std::map<Id16, OlmSessions>& sessions, const olm::Account& account,
                           const Key32& recipient, const std::vector<relay::ClaimedDevice>& claimed) {
  for (const relay::ClaimedDevice& item : claimed) {
    auto cert = records::verify_device_cert(item.device_cert, recipient);
    if (!cert) continue;
    if ((*cert)->identity_key != recipient) continue;
    auto slot = sessions.find((*cert)->device_id);
    if (slot == sessions.end()) continue;
    const relay::OlmKey* key = claimed_key(item);
    if (key == nullptr) continue;
    if (!slot->second.sessions.empty()) continue;
    (void)create_outbound_olm_session(slot->second, account, (*cert)->olm_identity_key, key->key);
  }
}

// seal_copies encrypts the plaintext for every active device of the
// recipient's list (but `skip`), opening sessions from claimed keys for
// devices without one, and adds the advanced sessions to `saves`. No device
// with a session: NoDeviceToReach.
EngineResult<envelope::payload::DirectOp> seal_copies(Engine& engine, UnlockedSession& session,
                                                      const Key32& friend_identity, const records::DeviceList& list,
                                                      ByteView plaintext, storage::WriteBatch& saves,
                                                      std::stop_token stop, std::optional<Id16> skip = std::nullopt) {
  identity::IdentityContext& id = session.identity();
  std::map<Id16, OlmSessions> sessions;
  bool some_without_session = false;
  for (const Id16& device : list.active) {
    if (std::find(list.revoked.begin(), list.revoked.end(), device) != list.revoked.end()) continue;
    if (skip && device == *skip) continue;
    if (sessions.contains(device)) continue;
    OlmSessions loaded = ORV_TRY(load_olm_sessions(*id.store, friend_identity, device));
    if (loaded.sessions.empty()) some_without_session = true;
    sessions.emplace(device, std::move(loaded));
  }

  if (some_without_session) {
    std::vector<relay::ClaimedDevice> claimed = ORV_TRY(claim_device_keys(engine, session, friend_identity, stop));
    open_claimed_sessions(sessions, id.device_state, friend_identity, claimed);
  }

  // The map is ordered by device id, so the copies are too.
  envelope::payload::DirectOp direct;
  std::vector<std::map<Id16, OlmSessions>::iterator> to_save;
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    auto message = olm_encrypt(it->second, plaintext);
    if (!message) continue;
    direct.copies.push_back(envelope::DeviceCiphertext{it->first, std::move(*message)});
    to_save.push_back(it);
  }
  if (direct.copies.empty()) return Err(EngineError::no_device_to_reach());
  for (const auto& it : to_save) ORV_TRY(add_olm_sessions(saves, friend_identity, it->first, it->second));
  return direct;
}

}  // namespace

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

OwnCopySent send_to_own_devices_under(Engine& engine, UnlockedSession& session, const records::DeviceList& list,
                                      std::optional<uint64_t> fetched_at, ByteView plaintext, std::stop_token stop,
                                      storage::WriteBatch* also) {
  identity::IdentityContext& id = session.identity();
  storage::Store& store = *id.store;
  const Key32 own = id.keys.identity_key();
  auto keep_list = [&] {
    if (fetched_at) keep_verified_device_list(store, list, *fetched_at);
  };
  const bool others = std::any_of(list.active.begin(), list.active.end(), [&](const Id16& d) {
    return d != id.device_id && list.is_valid_device(d);
  });
  if (!others) {
    keep_list();
    return OwnCopySent::kNoOtherDevice;
  }
  storage::WriteBatch saves;
  if (fetched_at) saves.add_put(kDeviceListsNamespace, own, kept_device_list_value(list, *fetched_at));
  auto sealed = seal_copies(engine, session, own, list, plaintext, saves, stop, id.device_id);
  if (!sealed) {
    keep_list();
    return OwnCopySent::kFailed;
  }
  if (also != nullptr) saves.take_from(*also);
  if (!store.commit_batch(saves)) return OwnCopySent::kFailed;
  if (!deliver_to_own_devices(engine, session, std::move(*sealed), stop)) return OwnCopySent::kFailed;
  return OwnCopySent::kSent;
}

OwnCopySent send_to_own_devices(Engine& engine, UnlockedSession& session, ByteView plaintext,
                                std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  const Key32 own = id.keys.identity_key();
  auto fetched = engine.relay().get_device_list(stop, own);
  if (!fetched) return OwnCopySent::kFailed;
  if (!*fetched) return OwnCopySent::kNoOtherDevice;
  auto list = check_device_list_at_floor(*id.store, **fetched, own);
  if (!list) return OwnCopySent::kFailed;
  return send_to_own_devices_under(engine, session, *list, engine.now_ms(), plaintext, stop);
}

std::optional<records::DeviceList> kept_own_device_list(UnlockedSession& session) {
  identity::IdentityContext& id = session.identity();
  const std::optional<records::DeviceList>& kept = id.account.own_devices;
  if (!kept || kept->identity_key != id.keys.identity_key()) return std::nullopt;
  // A newer list verified here (by a retry of the queue, say) means the
  // kept copy is behind the relay's.
  auto floor = device_list_floor(*id.store, id.keys.identity_key());
  if (!floor || *floor > kept->version) return std::nullopt;
  return kept;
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
