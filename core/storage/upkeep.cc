/*
 * Picks out the signature keys of further leaves held by leaving identities, and joins a room id
 * and a device id into one fixed-width key, both working from their arguments alone.
 */
#include "core/storage/upkeep.h"

#include <cstring>

namespace orv::storage {

std::vector<Bytes> leaving_identity_device_keys(std::vector<MemberLeafEntry> entries,
                                                std::span<const uint32_t> leaving_leaves,
                                                std::span<const IdentityKey> leaving_identities) {
  std::vector<Bytes> out;
  for (MemberLeafEntry& e : entries) {
    // Taking the entry over frees a skipped one at the end of its pass, not when entries dies.
    MemberLeafEntry entry = std::move(e);
    if (std::find(leaving_leaves.begin(), leaving_leaves.end(), entry.leaf_index) != leaving_leaves.end()) continue;
    if (!entry.binding) continue;
    if (std::find(leaving_identities.begin(), leaving_identities.end(), entry.binding->identity) !=
        leaving_identities.end()) {
      out.push_back(std::move(entry.signature_key));
    }
  }
  return out;
}

std::array<uint8_t, 32> pair_id_bytes(const std::array<uint8_t, 16>& room_id, const DeviceId& device_id) {
  std::array<uint8_t, 32> out;
  // Both halves are exactly 16 bytes, so no separator is needed.
  std::memcpy(out.data(), room_id.data(), 16);
  std::memcpy(out.data() + 16, device_id.data(), 16);
  return out;
}

}  // namespace orv::storage
