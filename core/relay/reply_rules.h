// The three reply rules every relay operation applies to a 2xx body.
//
// record:           a versioned record (Empty, UnsupportedVersion, Malformed);
// empty versioned:  exactly the single byte 0x01, a versioned record with no
//                   fields (Empty, UnsupportedVersion, Malformed);
// empty body:       no bytes at all; any byte is UnexpectedStatus 200.
// The two empty rules each refuse the other's reply.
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

inline RelayResult<void> check_empty_versioned_reply(ByteView body) {
  if (body.empty()) return Err(RelayFailure::from_record(records::RecordError::empty()));
  if (body[0] != records::kRecordVersion) {
    return Err(RelayFailure::from_record(records::RecordError::unsupported_version(body[0])));
  }
  if (body.size() != 1) return Err(RelayFailure::from_record(records::RecordError::malformed()));
  return Ok();
}

inline RelayResult<void> check_empty_body_reply(ByteView body) {
  if (!body.empty()) return Err(RelayFailure::unexpected_status(200));
  return Ok();
}

// empty_versioned_body is the whole body of an empty versioned reply.
inline const Bytes& empty_versioned_body() {
  static const Bytes kBody{records::kRecordVersion};
  return kBody;
}

}  // namespace orv::relay
