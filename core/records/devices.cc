/*
 * Decides whether a device on a list may be used, and invokes the field codec macro for the
 * device, friend and link records.
 */
#include "core/records/devices.h"

#include <algorithm>

namespace orv::records {

bool DeviceList::is_valid_device(const Id16& device) const {
  // Revocation wins over an active listing.
  return std::find(active.begin(), active.end(), device) != active.end() &&
         std::find(revoked.begin(), revoked.end(), device) == revoked.end();
}

ORV_FIELD_CODEC(DeviceList)
ORV_FIELD_CODEC(CachedDeviceList)
ORV_FIELD_CODEC(MlsLeafBinding)
ORV_FIELD_CODEC(OlmKey)
ORV_FIELD_CODEC(FriendEntry)
ORV_FIELD_CODEC(FriendRecord)
ORV_FIELD_CODEC(LinkedIdentity)
ORV_FIELD_CODEC(DeviceLinkBundle)

}  // namespace orv::records
