// The three reply rules every relay operation applies to a 2xx body.
//
// record: a versioned record (Empty, UnsupportedVersion, Malformed);
// unit:   exactly the single byte 0x01 (Empty, UnsupportedVersion, Malformed);
// empty:  no bytes at all; any byte is UnexpectedStatus 200.
// The unit and empty rules each refuse the other's reply.
#pragma once

#include "core/base/bytes.h"
#include "core/records/versioned.h"
#include "core/relay/records_error.h"

namespace orv::relay {

template <typename T>
RelayResult<T> decode_record_reply(ByteView body) {
  auto v = records::decode_versioned<T>(body);
  if (!v) return Err(RelayFailure::from_record(v.error()));
  return std::move(v).value();
}

inline RelayResult<void> check_unit_reply(ByteView body) {
  if (body.empty()) return Err(RelayFailure::from_record(records::RecordError::empty()));
  if (body[0] != records::kRecordVersion) {
    return Err(RelayFailure::from_record(records::RecordError::unsupported_version(body[0])));
  }
  if (body.size() != 1) return Err(RelayFailure::from_record(records::RecordError::malformed()));
  return Ok();
}

inline RelayResult<void> check_empty_reply(ByteView body) {
  if (!body.empty()) return Err(RelayFailure::unexpected_status(200));
  return Ok();
}

// kUnitReply is the whole body of a unit reply.
inline const Bytes& unit_reply_body() {
  static const Bytes kBody{records::kRecordVersion};
  return kBody;
}

}  // namespace orv::relay
