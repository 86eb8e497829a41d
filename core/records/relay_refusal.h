// RelayRefusal: the body of a relay reply that refuses a request.
#pragma once

#include <string>

#include "core/records/engine_error.h"
#include "core/records/versioned.h"

namespace orv::records {

// RelayRefusal (versioned): code u32 (0-17; above 17 is kInvalidValue)
//   | message text. Nothing may follow the message.
struct RelayRefusal {
  RelayErrorCode code = RelayErrorCode::kInvalidRequest;
  std::string message;
  ORV_RECORD(RelayRefusal);
};

// decode_relay_refusal reads a whole refusal body.
inline Result<RelayRefusal, RecordError> decode_relay_refusal(ByteView body) {
  return RelayRefusal::from_versioned(body);
}

}  // namespace orv::records
