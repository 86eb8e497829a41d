/*
 * Round-trips the input after its first byte as one of five group records.
 */
#include "core/records/group.h"
#include "core/records/room_op.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<OutboxItem, PendingWelcome, GroupTokens, HlcState, RoomOp>(data, size);
  return 0;
}
