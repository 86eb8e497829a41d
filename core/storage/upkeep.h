// Pure filters the group upkeep rests on, and the key of the
// "own-device-retry" namespace. No locks, no store, any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/bytes.h"

namespace orv::storage {

using IdentityKey = std::array<uint8_t, 32>;
using DeviceId = std::array<uint8_t, 16>;

// LeafBinding is what a leaf credential binds its signature key to: the
// identity and the device its signed leaf binding names.
struct LeafBinding {
  IdentityKey identity{};
  DeviceId device{};
  bool operator==(const LeafBinding&) const = default;
};

// MemberLeafEntry is one occupied leaf of a group, in leaf order.
struct MemberLeafEntry {
  Bytes signature_key;
  uint32_t leaf_index = 0;
  std::optional<LeafBinding> binding;  // absent when the credential is no valid binding
  bool operator==(const MemberLeafEntry&) const = default;
};

// keep_new_member_packages keeps, in input order, the validated key packages
// that may join a group: check_leaf_credential(package) must give a binding
// (the MLS layer checks the credential against the package's own leaf
// signature key), its identity must not be one of member_identities, and
// device_is_active(identity, device) must hold: the device must be active,
// and not revoked, in that identity's verified device list, so a revoked
// device's still-valid package is not admitted. Dropped packages are
// released as they are met; kept ones are moved, not copied.
//
//   check_leaf_credential: (const Package&) -> std::optional<LeafBinding>
//   device_is_active: (const IdentityKey&, const DeviceId&) -> bool
template <typename Package, typename CheckFn, typename ActiveFn>
std::vector<Package> keep_new_member_packages(std::vector<Package> packages,
                                              std::span<const IdentityKey> member_identities,
                                              CheckFn&& check_leaf_credential, ActiveFn&& device_is_active) {
  std::vector<Package> kept;
  for (Package& p : packages) {
    const std::optional<LeafBinding> binding = check_leaf_credential(static_cast<const Package&>(p));
    bool keep = binding.has_value() &&
                std::none_of(member_identities.begin(), member_identities.end(),
                             [&](const IdentityKey& m) { return m == binding->identity; }) &&
                device_is_active(binding->identity, binding->device);
    if (keep) {
      kept.push_back(std::move(p));
    } else {
      Package dropped = std::move(p);  // released now, not at the end
    }
  }
  return kept;
}

// leaving_identity_device_keys gives, in entry order, the signature keys of
// the member leaves that leave along with the leaving members: not a leaving
// leaf themselves, bound, and bound to one of leaving_identities.
std::vector<Bytes> leaving_identity_device_keys(std::vector<MemberLeafEntry> entries,
                                                std::span<const uint32_t> leaving_leaves,
                                                std::span<const IdentityKey> leaving_identities);

// pair_id_bytes is the "own-device-retry" key: room id (16) | device id (16).
std::array<uint8_t, 32> pair_id_bytes(const std::array<uint8_t, 16>& room_id, const DeviceId& device_id);

}  // namespace orv::storage
