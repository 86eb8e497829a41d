/*
 * Round-trips the input after its first byte as one of six device records, chosen by that byte.
 */
#include "core/records/devices.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<SignedDeviceList, CachedDeviceList, SignedMlsLeafBinding, OlmKey, FriendEntry,
                 DeviceLinkBundle>(data, size);
  return 0;
}
