// The own device list on the relay (fetch and publish) and the two device
// commands, list_devices and revoke_device.
//
// Both commands hold the session lock while they fetch (and, for a
// revocation, publish) the list, so a revocation and an account sync never
// interleave their read-modify-publish of the same list.
#pragma once

#include <map>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/identity/device_records.h"

namespace orv::engine {

// fetch_device_list fetches the active identity's list and merges it with
// the cached copy in its account state (merge_own_device_list): none on the
// relay is an empty list of version 0 while nothing is cached; none with a
// cached copy, a list that does not verify, names another identity or is
// older than the cached copy is RelayUntrusted.
EngineResult<identity::OwnDeviceList> fetch_device_list(Engine& engine, UnlockedSession& session,
                                                        std::stop_token stop);

// sync_own_device_list publishes list with a version above both its own and
// the cached copy's (retry rule), then replaces the cached copy when it
// differs and saves the state file. On failure nothing is cached. A list
// that drops a device active in the cached copy without revoking it is
// RelayUntrusted and nothing is published.
EngineResult<void> sync_own_device_list(Engine& engine, UnlockedSession& session,
                                        const records::DeviceList& list, std::stop_token stop);

// cache_own_device_list keeps list as the cached copy of the own list and
// saves the state file, unless the cached copy equals it (same version,
// identity and ids in the same order), when nothing is written. After a
// failed save the cached copy is as it was.
EngineResult<void> cache_own_device_list(Engine& engine, UnlockedSession& session, const records::DeviceList& list);

// follow_own_device_list brings the cached own list up to the relay's, the
// one rule of the account sync and of every sync pass: it publishes when
// the fetch changed the list or this device is in neither part, and
// otherwise caches the relay's copy. It answers whether the active devices
// (ids and order) now differ from those cached before; on failure nothing
// is cached.
EngineResult<bool> follow_own_device_list(Engine& engine, UnlockedSession& session, std::stop_token stop);

// DeviceView is one active device as the page lists it.
struct DeviceView {
  Id16 id{};
  bool this_device = false;  // the id this installation uses in the active identity
  // created_account: the device that made the account, as this identity
  // learned it from the first entry of a list that never revoked a device
  // (devices join the list at its end). The identity's store keeps it, so
  // later revocations do not take the label away; an identity that never
  // saw such a list labels no entry.
  bool created_account = false;
  // added_at_ms: when this identity's store first found the device in the
  // list (Unix ms, the engine clock): for another device within a sync
  // pass of its joining, for this one when it joined. None for a device
  // already listed when this store first read the list: the list names
  // devices only by id, so nothing here can tell when it joined.
  std::optional<uint64_t> added_at_ms{};
  bool operator==(const DeviceView&) const = default;
};

// list_devices answers the active identity's active devices, in list order.
EngineResult<std::vector<DeviceView>> list_devices(Engine& engine, std::stop_token stop = {});

// revoke_device cuts a device off for good (32 hex digits; InvalidInput
// "device"): it leaves active, joins revoked, and the list is published
// with a higher version. An id the list does not hold active is
// InvalidInput "device" and publishes nothing.
EngineResult<void> revoke_device(Engine& engine, std::string_view device_hex, std::stop_token stop = {});

inline constexpr std::string_view kDeviceField = "device";

// FirstSeenRow, the value of kv "own-devices"["first-seen"] (versioned):
// when this store first found each device in the identity's own list (Unix
// ms, the engine clock), 0 for one already listed when it first read the
// list:
//   seen map(device [16] -> seen_ms u64)
struct FirstSeenRow {
  std::map<Id16, uint64_t> seen;
  ORV_FIELDS(seen);
  ORV_RECORD(FirstSeenRow);
};

}  // namespace orv::engine
