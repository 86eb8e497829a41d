// The envelope decoders: the first byte picks the sealed plaintext form (a
// versioned, signed envelope) or a bare body. Every input either fails to
// decode or decodes to a value that encodes and decodes back to itself.
#include <cstdlib>

#include "core/messaging/envelope/envelope.h"
#include "core/records/versioned.h"

using namespace orv;
using namespace orv::envelope;

namespace {

void signed_round_trip(ByteView in) {
  auto v = Envelope::from_versioned(in);
  if (!v.has_value()) return;
  Bytes enc = v.value().to_versioned();
  auto again = Envelope::from_versioned(enc);
  if (!again.has_value() || !(again.value() == v.value())) std::abort();
  if (again.value().to_versioned() != enc) std::abort();
}

void body_round_trip(ByteView in) {
  auto v = records::decode_whole<EnvelopeBody>(in);
  if (!v.has_value()) return;
  Bytes enc = records::encode_compact(v.value());
  auto again = records::decode_whole<EnvelopeBody>(enc);
  if (!again.has_value() || !(again.value() == v.value())) std::abort();
  if (records::encode_compact(again.value()) != enc) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    signed_round_trip(rest);
  } else {
    body_round_trip(rest);
  }
  return 0;
}
