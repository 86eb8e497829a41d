/*
 * Reads the relay's signed self-description in two versions and reduces both to one RelayInfo. A
 * caller decodes the reply first and then verifies the record; the expected key plays a part only
 * in that second step.
 */
#include "core/relay/records_info.h"

#include "core/records/versioned.h"

namespace orv::relay {

using records::RecordError;

ORV_FIELD_CODEC(SfuEntry)
ORV_FIELD_CODEC(Announcement)
ORV_FIELD_CODEC(RelayInfoV1)
ORV_FIELD_CODEC(RelayInfoV2)

Result<SignedRelayInfoV1, RecordError> decode_relay_info_v1(ByteView reply) {
  return records::decode_versioned<SignedRelayInfoV1>(reply);
}
Result<SignedRelayInfoV2, RecordError> decode_relay_info_v2(ByteView reply) {
  return records::decode_versioned<SignedRelayInfoV2>(reply);
}

Result<RelayInfo, RecordError> verify_relay_info_v1(const SignedRelayInfoV1& record,
                                                    const Key32& expected) {
  // A failed check returns from here, so no field of an unverified body reaches the RelayInfo,
  // which takes copies of the fields.
  const RelayInfoV1* body = ORV_TRY(records::verify_record(records::label::kRelayInfo, record, expected));
  return RelayInfo{body->relay_key, body->sfu, std::nullopt};
}
Result<RelayInfo, RecordError> verify_relay_info_v2(const SignedRelayInfoV2& record,
                                                    const Key32& expected) {
  // Version 2 has its own label, so a signature made for version 1 does not pass here.
  const RelayInfoV2* body =
      ORV_TRY(records::verify_record(records::label::kRelayInfoV2, record, expected));
  return RelayInfo{body->relay_key, body->sfu, body->announcement};
}

}  // namespace orv::relay
