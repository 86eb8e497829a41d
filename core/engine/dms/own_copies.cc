/*
 * Queues copies of operations for the account's own devices and sends them later. queue_own_copy
 * stores a copy and starts a wait if none is running; retry_own_copies does nothing until that
 * wait is over, then works through the queue and stops at the first failure. One wait row serves
 * the whole queue: it grows with failures in a row and goes when a pass reaches the end.
 */
#include "core/engine/dms/own_copies.h"

#include <limits>
#include <optional>

#include "core/base/secret.h"
#include "core/engine/dms/send.h"
#include "core/engine/engine.h"
#include "core/engine/inbox/own_device_retry.h"
#include "core/engine/unlocked_session.h"
#include "core/storage/store.h"

namespace orv::engine {

// decode reads the fields in this same order, so the two must change together.
void OwnCopy::encode(records::CompactWriter& w) const {
  w.u64(queued_at_ms);
  w.bytes(op);
}

records::CompactResult<OwnCopy> OwnCopy::decode(records::CompactReader& r) {
  OwnCopy copy;
  copy.queued_at_ms = ORV_TRY(r.u64());
  copy.op = ORV_TRY(r.bytes());
  return copy;
}

namespace {

ByteView own_copies_wait_key() { return as_bytes(kOwnCopiesWaitKey); }

// read_own_copies_wait is the queue's wait, or none when there is no
// readable one (a row that does not read counts as no wait).
std::optional<OwnDeviceRetry> read_own_copies_wait(storage::Store& store) {
  auto value = store.kv_get(kOwnCopiesWaitNs, own_copies_wait_key());
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnDeviceRetry::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

// note_own_copies_failure counts one more failure in a row and waits for
// it.
void note_own_copies_failure(storage::Store& store, uint64_t now_ms) {
  const std::optional<OwnDeviceRetry> old = read_own_copies_wait(store);
  const uint32_t before = old ? old->attempts : 0;
  OwnDeviceRetry row;
  // Stays at the largest value: wrapping to 0 would make a long row of failures look like none.
  // The sum below is capped for the same reason, as a wrapped time would already be past.
  row.attempts = before == std::numeric_limits<uint32_t>::max() ? before : before + 1;
  const uint64_t wait = own_device_retry_wait_ms(row.attempts);
  row.next_at_ms =
      now_ms > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max() : now_ms + wait;
  (void)store.kv_put(kOwnCopiesWaitNs, own_copies_wait_key(), row.to_versioned());
}

// WipedCopy holds a queued copy while it is sent and overwrites the
// operation's bytes when it goes.
struct WipedCopy {
  OwnCopy copy;
  ~WipedCopy() { secure_wipe(copy.op.data(), copy.op.size()); }
};

}  // namespace

void queue_own_copy(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, ByteView op) {
  storage::Store& store = *session.identity().store;
  const uint64_t now = engine.now_ms();
  WipedCopy held{OwnCopy{now, Bytes(op.begin(), op.end())}};
  Bytes value = held.copy.to_versioned();
  const storage::OpId id = storage::make_op_id(stamp.wall_ms, stamp.counter, stamp.device);
  const bool kept = store.kv_put(kOwnCopiesNs, id, value).has_value();
  // The encoded value holds the operation's bytes as well, and WipedCopy wipes just its own.
  secure_wipe(value.data(), value.size());
  // A running wait is left alone, so queuing more copies does not push the next try back.
  if (kept && !read_own_copies_wait(store)) note_own_copies_failure(store, now);
}

void retry_own_copies(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  const std::optional<OwnDeviceRetry> wait = read_own_copies_wait(store);
  if (wait && wait->next_at_ms > engine.now_ms()) return;
  auto listed = store.kv_list(kOwnCopiesNs);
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
    const uint64_t now = engine.now_ms();
    // The first comparison guards the subtraction: queued at 1000 with the clock set back to 900,
    // the unsigned difference would wrap to a huge age and drop a fresh copy.
    const bool too_old = now > held.copy.queued_at_ms && now - held.copy.queued_at_ms > kOwnCopyKeepMs;
    // A copy that is too old is not sent but still reaches the delete below.
    if (!too_old && send_to_own_devices(engine, session, held.copy.op, stop) == OwnCopySent::kFailed) {
      note_own_copies_failure(store, engine.now_ms());
      return;
    }
    if (!store.kv_delete(kOwnCopiesNs, entry.key.span())) return;
    // Looked at after the delete, so a copy that was dealt with is not sent again even when the
    // pass ends here.
    if (relay_counter_moved(engine, mark)) {
      note_own_copies_failure(store, engine.now_ms());
      return;
    }
  }
  if (wait) (void)store.kv_delete(kOwnCopiesWaitNs, own_copies_wait_key());
}

}  // namespace orv::engine
