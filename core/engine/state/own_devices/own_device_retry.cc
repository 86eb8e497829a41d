/*
 * Keeps a back-off for each pair of room and own device as one versioned row in the session's
 * store, holding the failures so far and the time of the next try. Noting a failure raises the
 * count and moves that time on, the due check compares it with the caller's clock, and forgetting
 * deletes the row, so the next failure starts again from the first wait. Nothing is held in memory
 * between calls.
 */
#include "core/engine/state/own_devices/own_device_retry.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/engine/hub/engine.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

ORV_FIELD_CODEC(OwnDeviceRetry)

namespace {

// read_row is the pair's row, or none when there is no readable one.
std::optional<OwnDeviceRetry> read_row(UnlockedSession& session, const records::Id16& room,
                                       const records::Id16& device) {
  const auto key = storage::pair_id_bytes(room, device);
  auto value = session.identity().store->kv_get(kOwnDeviceRetryNs, key);
  // A failed read counts as no row, as does one that does not decode: the pair is then due at
  // once, and its next failure counts as the first.
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnDeviceRetry::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

}  // namespace

uint64_t own_device_retry_wait_ms(uint32_t attempts) {
  // Attempts 0 and 1 both give the first wait, and attempt 3 shifts by 2 for four times that. The
  // shift is capped before use, since shifting by the type's width or more is undefined.
  const uint32_t shift = std::min(attempts == 0 ? 0 : attempts - 1, kOwnDeviceRetryMaxShift);
  return std::min(kOwnDeviceRetryFirstWaitMs << shift, kOwnDeviceRetryMaxWaitMs);
}

bool own_device_retry_due(Engine&, UnlockedSession& session, const records::Id16& room,
                          const records::Id16& device, uint64_t now_ms) {
  const std::optional<OwnDeviceRetry> row = read_row(session, room, device);
  return !row || row->next_at_ms <= now_ms;
}

bool has_own_device_retry(Engine&, UnlockedSession& session, const records::Id16& room,
                          const records::Id16& device) {
  // True also once the wait is over: this asks whether a failure is on record, not whether a try
  // is due.
  return read_row(session, room, device).has_value();
}

Result<void, records::EngineError> note_own_device_retry(Engine&, UnlockedSession& session,
                                                         const records::Id16& room,
                                                         const records::Id16& device,
                                                         uint64_t now_ms) {
  const std::optional<OwnDeviceRetry> old = read_row(session, room, device);
  const uint32_t before = old ? old->attempts : 0;
  OwnDeviceRetry row;
  // The count stays at its maximum, since wrapping to 0 would bring back the shortest wait.
  row.attempts = before == std::numeric_limits<uint32_t>::max() ? before : before + 1;
  const uint64_t wait = own_device_retry_wait_ms(row.attempts);
  // Tested by subtraction because the sum itself could wrap to a small time, which would make the
  // pair due at once.
  row.next_at_ms = now_ms > std::numeric_limits<uint64_t>::max() - wait
                       ? std::numeric_limits<uint64_t>::max()
                       : now_ms + wait;
  const auto key = storage::pair_id_bytes(room, device);
  if (!session.identity().store->kv_put(kOwnDeviceRetryNs, key, row.to_versioned())) {
    return Err(EngineError::storage());
  }
  return Ok();
}

void forget_own_device_retry(Engine&, UnlockedSession& session, const records::Id16& room,
                             const records::Id16& device) {
  const auto key = storage::pair_id_bytes(room, device);
  (void)session.identity().store->kv_delete(kOwnDeviceRetryNs, key);
}

}  // namespace orv::engine
