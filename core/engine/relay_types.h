// Conversions between the core record types and the types the relay
// interface carries.
//
// The relay interface still names its own stand-ins for the signed bodies
// (device lists, profile cards, the auth answer); their wire layouts are the
// core records' exactly. Until the relay interface takes the core types, a
// record crosses by its compact encoding, which also re-applies the
// receiving type's rules. When both sides name the same type the
// conversion is a plain copy.
#pragma once

#include <type_traits>

#include "core/base/result.h"
#include "core/records/versioned.h"
#include "core/relay/records_error.h"

namespace orv::engine {

// to_relay_record converts a record the engine made for sending. A failure
// means the two layouts disagree: a record fault of kind encode.
template <typename To, typename From>
Result<To, records::RecordError> to_relay_record(const From& v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else {
    const Bytes bytes = records::encode_compact(v);
    return records::decode_whole<To>(bytes).transform_error(
        [](records::RecordError) { return records::RecordError::encode(); });
  }
}

// from_relay_record converts a record the relay sent. A value the core rules
// refuse is a malformed reply.
template <typename To, typename From>
relay::RelayResult<To> from_relay_record(const From& v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else {
    const Bytes bytes = records::encode_compact(v);
    auto out = records::decode_whole<To>(bytes);
    if (!out) return Err(relay::RelayFailure::from_record(records::RecordError::malformed()));
    return std::move(out).value();
  }
}

}  // namespace orv::engine
