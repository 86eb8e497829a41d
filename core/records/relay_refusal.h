// RelayErrorBody: the body of a relay reply that refuses a request. The one
// definition both the relay client (which reads it) and the test relay
// (which writes it) use.
#pragma once

#include <string>

#include "core/records/engine_error.h"
#include "core/records/versioned.h"

namespace orv::records {

// The refusal code travels as an enumeration index: every number up to
// kMaxRelayErrorCode is a code, named or not (see relay_error_code_from_number).
constexpr uint32_t compact_enum_count(RelayErrorCode) { return kMaxRelayErrorCode + 1; }

// RelayErrorBody (versioned): code u32 (0-17; above 17 is kInvalidValue)
//   | message text. Nothing may follow the message.
struct RelayErrorBody {
  RelayErrorCode code = RelayErrorCode::kInvalidRequest;
  std::string message;
  ORV_FIELDS(code, message);
  ORV_RECORD(RelayErrorBody);
};

// decode_relay_error_body reads a whole versioned refusal body: the version
// byte, the code, the message and nothing after it.
inline Result<RelayErrorBody, RecordError> decode_relay_error_body(ByteView body) {
  return RelayErrorBody::from_versioned(body);
}

}  // namespace orv::records
