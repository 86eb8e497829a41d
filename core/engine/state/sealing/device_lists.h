// The device lists this store has verified, one per identity, and the
// floor they set: a signed list older than the newest one verified here
// for the same identity is a rollback (a relay replaying a list from before
// a revocation) and fails verification like a bad signature.
//
// Storage: kv "mls-device-lists", key = identity key (32), value = a
// versioned CachedDeviceList (fetched_at ms | list body). The entry is only
// ever replaced by a list of the same or a newer version.
//
// Thread contract: called under the engine's session lock; takes no lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kDeviceListsNamespace = "mls-device-lists";

// device_list_floor is the version of the newest list kept for identity, 0
// when none is kept. Storage when the read fails. A kept entry that the
// file's damage makes unreadable (it does not open, or is not one whole
// version-1 record) reads as no floor, and is counted as the store's
// damage: the relay's list, checked as any list is, is kept in its place.
Result<uint64_t, records::EngineError> device_list_floor(storage::Store& store, const records::Key32& identity);

// keep_verified_device_list keeps a list the caller verified as the
// identity's newest, unless a newer one is kept already. A failed read or
// write is not reported: the floor then stays where it was, which still
// refuses everything it refused before.
void keep_verified_device_list(storage::Store& store, const records::DeviceList& list, uint64_t now_ms);

// verify_device_list_at_floor checks a relay's list for identity: signed by
// identity, naming identity, and not older than the floor. On success the
// list is kept as the newest verified (when it is at least as new as the
// kept one; a failed write is not reported: the floor stays where it was)
// and returned. RelayUntrusted when any check fails; Storage when the floor
// cannot be read.
Result<records::DeviceList, records::EngineError> verify_device_list_at_floor(storage::Store& store,
                                                                              const records::SignedDeviceList& list,
                                                                              const records::Key32& identity,
                                                                              uint64_t now_ms);

// check_device_list_at_floor makes the checks of verify_device_list_at_floor
// and keeps nothing: a caller that writes a batch anyway keeps the list in
// it, as the value kept_device_list_value makes.
Result<records::DeviceList, records::EngineError> check_device_list_at_floor(storage::Store& store,
                                                                             const records::SignedDeviceList& list,
                                                                             const records::Key32& identity);

// CheckedDeviceList is a list that passed check_device_list_at_floor, the
// floor it passed (0: no list was kept) and when the kept list was fetched
// (0: none kept).
struct CheckedDeviceList {
  records::DeviceList list;
  uint64_t floor = 0;
  uint64_t kept_fetched_at_ms = 0;
};

// check_device_list_with_floor is check_device_list_at_floor answering the
// floor it read as well, so that a caller deciding whether the list raises
// the floor need not read the entry again.
Result<CheckedDeviceList, records::EngineError> check_device_list_with_floor(storage::Store& store,
                                                                            const records::SignedDeviceList& list,
                                                                            const records::Key32& identity);

// kKeptFetchTimeSlackMs: a kept list whose fetch time is younger than this
// is not dated again by a fetch that found the same version, so a pass
// over a friend who writes steadily, or a run of posts to one, writes
// nothing to the store for the list. The kept time then lags the last
// fetch by less than this, which makes the list look older than it is,
// never newer.
inline constexpr uint64_t kKeptFetchTimeSlackMs = 600'000;

// kept_fetch_time_aged: a list kept at fetched_at_ms was fetched long
// enough ago (kKeptFetchTimeSlackMs) that a fetch at now_ms should date it
// again; also when its time is ahead of now_ms.
bool kept_fetch_time_aged(uint64_t fetched_at_ms, uint64_t now_ms);

// raises_floor: whether a list that passed the checks is newer than the
// kept one, or nothing was kept.
bool raises_floor(const CheckedDeviceList& checked);

// needs_keeping: whether a list that passed the checks at now_ms is to be
// written as the kept one: it raises the floor, or it stands at the floor
// and the kept fetch time has aged.
bool needs_keeping(const CheckedDeviceList& checked, uint64_t now_ms);

// kept_device_list_value is the stored value of a list verified at now_ms.
Bytes kept_device_list_value(const records::DeviceList& list, uint64_t now_ms);

}  // namespace orv::engine
