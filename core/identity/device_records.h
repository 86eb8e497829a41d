// Device certificates, the device's Olm account and its published keys, and
// the rules of an identity's own signed device list.
//
// Invariants of the own list as this system keeps it:
//   - an id in revoked is never in active;
//   - revoked only grows: the relay's and the cached copy's revoked ids are
//     united;
//   - the list never goes backwards: a fetched list whose version is below
//     the cached, verified copy's is refused as untrusted (a relay replaying
//     an old list could otherwise bring a revoked device back), and every
//     publication carries a version above both the fetched and the cached
//     one (saturating at the largest u64).
//
// The functions are pure apart from the account they are given; any thread,
// one caller per account at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/identity/key_chain.h"
#include "core/messaging/olm/account.h"
#include "core/records/account.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"

namespace orv::identity {

using records::DeviceCert;
using records::DeviceList;
using records::SignedDeviceCert;
using records::SignedDeviceList;

// new_olm_account makes a fresh account (random identity keys, no one-time
// or fallback keys); a failed random source is Crypto.
Result<olm::Account, EngineError> new_olm_account();

// issue_device_cert binds the device (its id and the account's Curve25519
// and Ed25519 keys) to the identity, signed by the identity, issued at
// now_ms (the engine clock).
SignedDeviceCert issue_device_cert(const olm::Account& account, const IdentityKeys& keys,
                                   const Id16& device_id, uint64_t now_ms);

// new_one_time_keys makes one-time keys until `count` of them wait
// unpublished (never past the account's unpublished bound) and returns every
// key not yet published, sorted by key id text, bytewise. Nothing is marked:
// keys a relay has not accepted are sent again by the next publication
// rather than replaced, so a failed upload costs no key. Crypto when the
// account refuses (a random failure).
Result<std::vector<records::OlmKey>, EngineError> new_one_time_keys(olm::Account& account, size_t count);

// rotate_fallback_key returns the fallback key to publish: the current one
// while it is still unpublished (a relay never accepted it), else a new one
// made now. Nothing is marked. Crypto when the account refuses.
Result<std::optional<records::OlmKey>, EngineError> rotate_fallback_key(olm::Account& account);

// mark_keys_published marks every key of the account published, once the
// relay has accepted them.
void mark_keys_published(olm::Account& account);

// OwnDeviceList is the identity's own list as fetched and merged, and
// whether the merge changed anything.
struct OwnDeviceList {
  DeviceList list;
  bool changed = false;
  bool operator==(const OwnDeviceList&) const = default;
};

// merge_own_device_list applies the fetch rules to what the relay returned:
// none gives an empty list of version 0 (changed) when nothing is cached,
// and is RelayUntrusted when a list is; a list that does not verify against
// identity, names another identity, or is older than cached is
// RelayUntrusted; the cached copy's revoked ids missing from the list are
// appended in the cached order; revoked ids are removed from active.
Result<OwnDeviceList, EngineError> merge_own_device_list(const std::optional<SignedDeviceList>& fetched,
                                                        const Key32& identity,
                                                        const std::optional<DeviceList>& cached);

// keeps_unrevoked_devices reports whether next still names every device
// active in cached, as active or as revoked: a device leaves the list only
// by a revocation.
bool keeps_unrevoked_devices(const DeviceList& next, const std::optional<DeviceList>& cached);

// publication_version is the version the next publication of list carries:
// one above both list's and cached's versions, staying at the largest u64.
uint64_t publication_version(const DeviceList& list, const std::optional<DeviceList>& cached);

// revoke_device moves an active device to revoked, removing every
// occurrence of it from active, and answers true; a device that is not
// active leaves the list alone and answers false.
bool revoke_device(DeviceList& list, const Id16& device);

// account_creator is the device that made the account when the list can
// tell: the first entry of a list that never revoked a device (devices join
// at the end). Once any device was revoked the list alone cannot tell.
std::optional<Id16> account_creator(const DeviceList& list);

// add_own_device appends this installation's device to active when it is
// neither active nor revoked (a revoked installation never re-enters);
// reports whether it appended.
bool add_own_device(DeviceList& list, const Id16& device);

}  // namespace orv::identity
