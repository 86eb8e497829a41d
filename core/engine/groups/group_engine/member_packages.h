// Other identities' devices as a group change needs them: one MLS key
// package claimed per device that the identity's signed list, the device's
// certificate and the package's own leaf credential all vouch for, and the
// identity's verified device list fetched and kept in kv "mls-device-lists".
//
// Functions here run with the engine's session lock held by their caller,
// relay requests included.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/relay/records_keys.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// claim_member_key_packages fetches and verifies identity's device list,
// then claims (one forced re-authentication after Unauthorized, nothing
// else retried) and keeps, in the relay's order, each package whose device
// certificate is the identity's, whose device is active and not revoked on
// that list, and whose package validates at the engine clock with a leaf
// credential binding this identity and that device. No list or nothing
// kept is NoDeviceToReach; a list that does not verify or names another
// identity is RelayUntrusted, with nothing claimed; relay failures are
// converted. Nothing is stored.
Result<std::vector<Bytes>, records::EngineError> claim_member_key_packages(Engine& engine, UnlockedSession& session,
                                                                           const records::Key32& identity,
                                                                           std::stop_token stop = {});

// MemberClaims: the packages claimed for several identities, in their
// order, and the identities none of whose devices offered a usable one.
struct MemberClaims {
  std::vector<ClaimedPackage> packages;
  std::vector<records::Key32> reached;
  std::vector<records::Key32> unreachable;
};

// claim_reachable_members runs claim_member_key_packages for each identity
// in order. An identity it finds NoDeviceToReach for is left out and
// named in `unreachable`, so that one member who cannot be reached yet
// does not keep the others out of a group; any other failure ends the
// claim with that error. Every identity unreachable is NoDeviceToReach.
Result<MemberClaims, records::EngineError> claim_reachable_members(Engine& engine, UnlockedSession& session,
                                                                   const std::vector<records::Key32>& identities,
                                                                   std::stop_token stop = {});

// usable_claimed_packages is the keeping rule of claim_member_key_packages
// over one claim reply and the verified list.
std::vector<Bytes> usable_claimed_packages(const records::Key32& identity, const records::DeviceList& list,
                                           const std::vector<relay::ClaimedDevice>& claimed, uint64_t now_seconds);

// refresh_device_list fetches identity's list, verifies it against the
// identity, requires it to name the identity, and keeps it with the engine
// clock's time in kv "mls-device-lists" (a failed write is ignored: the
// list is still returned). Every failure yields none.
std::optional<records::DeviceList> refresh_device_list(Engine& engine, UnlockedSession& session,
                                                       const records::Key32& identity, std::stop_token stop = {});

// own_devices_to_add is which of this account's other devices belong in
// each of its rooms, by its own verified list `own` and the copy of that
// list this device keeps (`kept`): every device `own` names active besides
// this_device that neither list revokes. A relay's copy alone cannot be
// trusted to name every revocation (one that replays an old list would get
// a revoked device added everywhere), so a list older than the kept copy
// names none.
std::vector<records::Id16> own_devices_to_add(const records::DeviceList& own,
                                              const std::optional<records::DeviceList>& kept,
                                              const records::Id16& this_device);

// own_device_packages claims one key package for each of the devices
// own_devices_to_add names under the account's freshly fetched list, for a
// room being made to take them in with its first members. A list that
// cannot be had, a failed claim or a device offering no usable package
// gives nothing for it (the own-device upkeep adds such a device on a
// later pass, as for any room); nothing here fails.
std::vector<ClaimedPackage> own_device_packages(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

// note_own_devices_added records, for each own device whose package `own`
// holds, that room's commit leading to the group's current epoch added it,
// as the own-device upkeep does for the devices it adds.
void note_own_devices_added(Engine& engine, UnlockedSession& session, const records::Id16& room,
                            const std::vector<ClaimedPackage>& own);

}  // namespace orv::engine
