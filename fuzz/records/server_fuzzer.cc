// Server records, ops, state, messages and invite tokens. A first byte of
// 0xF0 or more picks the invite-token reader: the rest is taken as token text
// (bit 0 clear) or as token bytes that are Base64-encoded first (bit 0 set),
// so the fuzzer can work on the invite's fields. A token that decodes must
// encode to a token that decodes to the same invite; strict padded Base64 has
// one text per byte string, so a token of canonical bytes comes back
// unchanged.
#include <string>
#include <string_view>

#include "core/records/base64.h"
#include "core/records/server_records.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

namespace {

void token_round_trip(std::string_view text) {
  auto token = decode_invite_token(text);
  if (!token.has_value()) return;
  const std::string again = encode_invite_token(token.value());
  auto back = decode_invite_token(again);
  if (!back.has_value() || !(back.value() == token.value())) std::abort();
  if (encode_invite_token(back.value()) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] < 0xF0) {
    fuzz::dispatch<ServerRecord, PendingJoin, ServerMessage, ServerState, SignedServerOp,
                   ServerLogEntry, SignedServerInvite>(data, size);
    return 0;
  }
  const orv::ByteView rest(data + 1, size - 1);
  if (data[0] & 1) {
    token_round_trip(base64_encode(rest));
  } else {
    token_round_trip(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
