// Retry rows of the own-device step: one row per (room, device) in kv
// "own-device-retry" while adding that own device to that room keeps
// failing, so a device that cannot be added is tried at most once an hour
// per room.
//
// Functions here run with the engine's session lock held by their caller.
// Rows are written and deleted at once, each by itself, never through a
// write batch.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/versioned.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kOwnDeviceRetryNs = "own-device-retry";

// The first wait is one minute; each failure in a row doubles it, up to an
// hour.
inline constexpr uint64_t kOwnDeviceRetryFirstWaitMs = 60'000;
inline constexpr uint64_t kOwnDeviceRetryMaxWaitMs = 3'600'000;
inline constexpr uint32_t kOwnDeviceRetryMaxShift = 16;

// OwnDeviceRetry, the value of kv "own-device-retry"[room [16] | device [16]]
// (versioned):
//   attempts u32 | next_at_ms u64
// A row written with the two fields the other way round reads as due: its
// millisecond time does not fit an attempt count.
struct OwnDeviceRetry {
  uint32_t attempts = 0;
  uint64_t next_at_ms = 0;
  ORV_FIELDS(attempts, next_at_ms);
  ORV_RECORD(OwnDeviceRetry);
};

// own_device_retry_wait_ms is the wait after the given number of failures
// in a row (at least 1): min(1 minute << min(attempts - 1, 16), 1 hour).
uint64_t own_device_retry_wait_ms(uint32_t attempts);

// own_device_retry_due answers true when the pair has no readable row
// (absent, empty, another version byte, undecodable, bytes left over, or
// the read failed) or when the row's next_at_ms is at or before now_ms.
// Never fails.
bool own_device_retry_due(Engine& engine, UnlockedSession& session, const records::Id16& room,
                          const records::Id16& device, uint64_t now_ms);

// has_own_device_retry answers true when the pair has a readable row.
bool has_own_device_retry(Engine& engine, UnlockedSession& session, const records::Id16& room,
                          const records::Id16& device);

// note_own_device_retry records one more failure for the pair: attempts is
// the stored count plus one (an unreadable row counts as none; it stays at
// the u32 maximum) and next_at_ms is now_ms plus the wait for that count
// (staying at the u64 maximum). Storage when the write fails.
Result<void, records::EngineError> note_own_device_retry(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room,
                                                         const records::Id16& device,
                                                         uint64_t now_ms);

// forget_own_device_retry deletes the pair's row; a failed delete is
// dropped, as the row then only makes the device wait a little longer.
void forget_own_device_retry(Engine& engine, UnlockedSession& session, const records::Id16& room,
                             const records::Id16& device);

}  // namespace orv::engine
