/*
 * An even first byte round-trips the rest as a trust envelope, an odd one as a capability.
 */
#include "core/records/trust.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<SignedTrustEnvelope, SignedCapability>(data, size);
  return 0;
}
