// Message bodies from other devices: reading one never fails and always
// gives valid UTF-8 text, and a body that reads as rich content reads the
// same after being written again.
#include <cstdint>
#include <cstdlib>

#include "core/engine/room_logic/body.h"

using namespace orv;
using namespace orv::engine::rooms;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  const body::MessageContent got = decode_message_body(in);
  if (!records::is_valid_utf8(as_bytes(got.text))) std::abort();
  const body::MessageContent again = decode_message_body(encode_message_body(got));
  if (!(again == got)) std::abort();
  return 0;
}
