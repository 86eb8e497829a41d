/*
 * Round-trips the input after its first byte as one of four call records.
 */
#include "core/records/call.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<SfuFrame, SfuReply, CallSignal, SignedRoomToken>(data, size);
  return 0;
}
