#include <string_view>

#include "core/records/server_records.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::dispatch<ServerRecord, PendingJoin, ServerMessage, ServerState, SignedServerOp,
                 ServerLogEntry, SignedServerInvite>(data, size);
  auto token = decode_invite_token(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (token.has_value() && decode_invite_token(encode_invite_token(token.value())).has_value() ==
                               false) {
    std::abort();
  }
  return 0;
}
