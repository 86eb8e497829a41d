// The refusal parser and the three reply rules: every non-2xx body either
// is a refusal with a code or is not, consistently with the record reader;
// a parsed refusal re-encodes to one that parses the same; the two
// empty rules accept exactly their one body.
#include <cstdlib>

#include "core/relay/reply_rules.h"
#include "fuzz/records/roundtrip.h"

using namespace orv;
using namespace orv::relay;
namespace fuzz = orv::records::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  fuzz::versioned_round_trip<RelayErrorBody>(in);

  auto code = parse_refusal(in);
  auto body = RelayErrorBody::from_versioned(in);
  if (code.has_value() != body.has_value()) std::abort();
  if (code.has_value()) {
    if (*code != body.value().code) std::abort();
    if (parse_refusal(encode_refusal(*code, body.value().message)) != code) std::abort();
    if (to_engine_error(RelayFailure::refused(*code)).display().empty()) std::abort();
  }

  const bool version_only = size == 1 && data[0] == 0x01;
  if (check_empty_versioned_reply(in).has_value() != version_only) std::abort();
  if (check_empty_body_reply(in).has_value() != (size == 0)) std::abort();
  // A record reply's failure is always a record error.
  auto rec = decode_record_reply<RelayErrorBody>(in);
  if (!rec.has_value() && rec.error().kind != RelayFailureKind::kRecord) std::abort();
  if (!rec.has_value() && to_string(rec.error()).empty()) std::abort();
  return 0;
}
