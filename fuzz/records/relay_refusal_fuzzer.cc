#include "core/records/relay_refusal.h"
#include "fuzz/records/roundtrip.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::ByteView in(data, size);
  fuzz::versioned_round_trip<RelayErrorBody>(in);
  auto r = decode_relay_error_body(in);
  // Every code that decodes displays without reading outside a table.
  if (r.has_value() && EngineError::relay(r.value().code).display().empty()) std::abort();
  return 0;
}
