#include "core/engine/direct/dms/own_copies.h"

#include <limits>
#include <optional>

#include "core/base/secret.h"
#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/state/sealing/seal.h"
#include "core/engine/hub/engine.h"
#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/storage/store.h"

namespace orv::engine {

ORV_FIELD_CODEC(OwnCopy)

std::optional<OwnDeviceRetry> read_own_queue_wait(storage::Store& store, std::string_view wait_ns) {
  auto value = store.kv_get(wait_ns, as_bytes(kOwnCopiesWaitKey));
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnDeviceRetry::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

void note_own_queue_failure(storage::Store& store, std::string_view wait_ns, uint64_t now_ms) {
  const std::optional<OwnDeviceRetry> old = read_own_queue_wait(store, wait_ns);
  const uint32_t before = old ? old->attempts : 0;
  OwnDeviceRetry row;
  row.attempts = before == std::numeric_limits<uint32_t>::max() ? before : before + 1;
  const uint64_t wait = own_device_retry_wait_ms(row.attempts);
  row.next_at_ms =
      now_ms > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max() : now_ms + wait;
  (void)store.kv_put(wait_ns, as_bytes(kOwnCopiesWaitKey), row.to_versioned());
}

void wait_own_queue_unreached(storage::Store& store, std::string_view wait_ns, uint64_t now_ms) {
  const std::optional<OwnDeviceRetry> old = read_own_queue_wait(store, wait_ns);
  OwnDeviceRetry row;
  row.attempts = old ? old->attempts : 0;
  const uint64_t wait = own_device_retry_wait_ms(row.attempts == 0 ? 1 : row.attempts);
  row.next_at_ms =
      now_ms > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max() : now_ms + wait;
  (void)store.kv_put(wait_ns, as_bytes(kOwnCopiesWaitKey), row.to_versioned());
}

void end_own_queue_wait(storage::Store& store, std::string_view wait_ns) {
  (void)store.kv_delete(wait_ns, as_bytes(kOwnCopiesWaitKey));
}

ORV_FIELD_CODEC(SealedOwnCopy)

namespace {

// WipedCopy holds a queued copy while it is sent and overwrites the
// operation's bytes when it goes.
struct WipedCopy {
  OwnCopy copy;
  ~WipedCopy() { secure_wipe(copy.op.data(), copy.op.size()); }
};

// WipedSealed holds a noted copy while it is checked and overwrites the
// operation's bytes when it goes.
struct WipedSealed {
  SealedOwnCopy copy;
  ~WipedSealed() { secure_wipe(copy.op.data(), copy.op.size()); }
};

// confirm_sealed_own_copies is the first step of retry_own_copies.
void confirm_sealed_own_copies(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  storage::Store& store = *id.store;
  auto listed = store.kv_list_dropping_damaged(kSealedOwnCopiesNs, storage::LostKind::kOwnDevices);
  if (!listed || listed->empty()) return;
  const Key32 own = id.keys.identity_key();
  auto fetched = engine.relay().get_device_list(stop, own);
  if (!fetched) return;
  std::optional<records::DeviceList> list;
  if (*fetched) {
    auto checked = check_device_list_at_floor(store, **fetched, own);
    if (!checked) return;
    list = std::move(checked).value();
    keep_verified_device_list(store, *list, engine.now_ms());
  }
  for (const storage::KvEntry& entry : *listed) {
    if (stop.stop_requested()) return;
    auto read = SealedOwnCopy::from_versioned(entry.value.span());
    if (read && list && list->version > read->sealed_under) {
      const WipedSealed held{std::move(read).value()};
      // However old the note, the copy is sent before anything is given
      // up: one that fails goes into the queue, whose tries the relay
      // answered are what gives a copy up.
      const uint64_t before_try = relay_counter(engine);
      if (send_to_own_devices_under(engine, session, *list, engine.now_ms(), held.copy.op, stop) ==
          OwnCopySent::kFailed) {
        const uint64_t now = engine.now_ms();
        const WipedCopy moved{OwnCopy{held.copy.queued_at_ms, held.copy.op}};
        Bytes value = moved.copy.to_versioned();
        const bool kept = store.kv_put(kOwnCopiesNs, entry.key.span(), value).has_value();
        secure_wipe(value.data(), value.size());
        if (!kept) return;
        if (relay_counter_moved(engine, before_try)) {
          if (!read_own_queue_wait(store, kOwnCopiesWaitNs)) wait_own_queue_unreached(store, kOwnCopiesWaitNs, now);
        } else if (!read_own_queue_wait(store, kOwnCopiesWaitNs)) {
          note_own_queue_failure(store, kOwnCopiesWaitNs, now);
        }
      }
    }
    // Sealed under the relay's current list, sent again, or moved into the
    // queue: the note has done its work. One that does not read never can.
    (void)store.kv_delete(kSealedOwnCopiesNs, entry.key.span());
  }
}

// tell_copy_given_up tells of a queued copy given up: its room, and the
// friend this device holds for that room (none when the operation does not
// read or the friend is gone).
void tell_copy_given_up(UnlockedSession& session, ByteView op, std::vector<EngineEvent>& events) {
  auto read = records::decode_room_op(op);
  if (!read) return;
  event::StepGivenUp told;
  told.step = GivenUpStep::kOwnCopy;
  told.room = read->room;
  wipe_room_op(*read);
  const Key32 own = session.identity().keys.identity_key();
  if (auto entries = list_friend_entries(*session.identity().store)) {
    for (const FriendEntry& e : *entries) {
      if (rooms::dm_room_id(own, e.identity) != told.room) continue;
      told.identity = e.identity;
      told.username = e.username;
      break;
    }
  }
  events.push_back(std::move(told));
}

}  // namespace

void note_own_copy_sealed(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, uint64_t version,
                          ByteView op, storage::WriteBatch* also) {
  const WipedSealed held{SealedOwnCopy{version, engine.now_ms(), Bytes(op.begin(), op.end())}};
  Bytes value = held.copy.to_versioned();
  const storage::OpId id = storage::make_op_id(stamp.wall_ms, stamp.counter, stamp.device);
  storage::WriteBatch batch;
  if (also != nullptr) batch.take_from(*also);
  batch.add_put(kSealedOwnCopiesNs, id, SecretBuffer(value));
  secure_wipe(value.data(), value.size());
  (void)session.identity().store->commit_batch(batch);
}

void queue_own_copy(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, ByteView op,
                    storage::WriteBatch* also) {
  storage::Store& store = *session.identity().store;
  const uint64_t now = engine.now_ms();
  WipedCopy held{OwnCopy{now, Bytes(op.begin(), op.end())}};
  Bytes value = held.copy.to_versioned();
  const storage::OpId id = storage::make_op_id(stamp.wall_ms, stamp.counter, stamp.device);
  storage::WriteBatch batch;
  if (also != nullptr) batch.take_from(*also);
  batch.add_put(kOwnCopiesNs, id, SecretBuffer(value));
  secure_wipe(value.data(), value.size());
  const bool kept = store.commit_batch(batch).has_value();
  if (kept && !read_own_queue_wait(store, kOwnCopiesWaitNs)) note_own_queue_failure(store, kOwnCopiesWaitNs, now);
}

void retry_own_copies(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                      std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  confirm_sealed_own_copies(engine, session, stop);
  const std::optional<OwnDeviceRetry> wait = read_own_queue_wait(store, kOwnCopiesWaitNs);
  if (wait && wait->next_at_ms > engine.now_ms()) return;
  auto listed = store.kv_list_dropping_damaged(kOwnCopiesNs, storage::LostKind::kOwnDevices);
  if (!listed) return;
  const uint64_t mark = relay_counter(engine);
  for (const storage::KvEntry& entry : *listed) {
    if (stop.stop_requested()) return;
    auto read = OwnCopy::from_versioned(entry.value.span());
    if (!read) {
      // A copy that does not read can never go out.
      (void)store.kv_delete(kOwnCopiesNs, entry.key.span());
      continue;
    }
    const WipedCopy held{std::move(read).value()};
    // Every copy is tried before its age is looked at: a device closed for
    // longer than the bound would otherwise drop, at its first pass, copies
    // the relay takes now. Only failures the relay answered count toward
    // giving a copy up.
    const uint64_t before_try = relay_counter(engine);
    if (send_to_own_devices(engine, session, held.copy.op, stop) == OwnCopySent::kFailed) {
      const uint64_t now = engine.now_ms();
      if (relay_counter_moved(engine, before_try)) {
        wait_own_queue_unreached(store, kOwnCopiesWaitNs, now);
        return;
      }
      const std::optional<OwnDeviceRetry> failed = read_own_queue_wait(store, kOwnCopiesWaitNs);
      const uint32_t failures = (failed ? failed->attempts : 0) + 1;
      const bool too_old = now > held.copy.queued_at_ms && now - held.copy.queued_at_ms > kOwnCopyKeepMs;
      if (!too_old || failures < kOwnCopyFewestTries) {
        note_own_queue_failure(store, kOwnCopiesWaitNs, now);
        return;
      }
      if (!store.kv_delete(kOwnCopiesNs, entry.key.span())) return;
      tell_copy_given_up(session, held.copy.op, events);
    } else if (!store.kv_delete(kOwnCopiesNs, entry.key.span())) {
      return;
    }
    if (relay_counter_moved(engine, mark)) {
      note_own_queue_failure(store, kOwnCopiesWaitNs, engine.now_ms());
      return;
    }
  }
  if (wait) end_own_queue_wait(store, kOwnCopiesWaitNs);
}

}  // namespace orv::engine
