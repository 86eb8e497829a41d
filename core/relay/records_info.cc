#include "core/relay/records_info.h"

#include "core/records/versioned.h"

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;
using records::RecordError;

void SfuEntry::encode(CompactWriter& w) const {
  w.text(addr);
  w.bytes(cert_der);
}
CompactResult<SfuEntry> SfuEntry::decode(CompactReader& r) {
  SfuEntry v;
  v.addr = ORV_TRY(r.text());
  v.cert_der = ORV_TRY(r.bytes());
  return v;
}

void Announcement::encode(CompactWriter& w) const {
  w.u64(id);
  w.text(text);
  w.variant(static_cast<uint32_t>(level));
  w.u64(posted_at_ms);
}
CompactResult<Announcement> Announcement::decode(CompactReader& r) {
  Announcement v;
  v.id = ORV_TRY(r.u64());
  v.text = ORV_TRY(r.text());
  v.level = static_cast<AnnouncementLevel>(ORV_TRY(r.variant(2)));
  v.posted_at_ms = ORV_TRY(r.u64());
  return v;
}

void RelayInfoV1::encode(CompactWriter& w) const {
  w.fixed(relay_key);
  records::write_optional(w, sfu);
}
CompactResult<RelayInfoV1> RelayInfoV1::decode(CompactReader& r) {
  RelayInfoV1 v;
  v.relay_key = ORV_TRY(r.fixed_array<32>());
  v.sfu = ORV_TRY(records::read_optional<SfuEntry>(r));
  return v;
}

void RelayInfoV2::encode(CompactWriter& w) const {
  w.fixed(relay_key);
  records::write_optional(w, sfu);
  records::write_optional(w, announcement);
}
CompactResult<RelayInfoV2> RelayInfoV2::decode(CompactReader& r) {
  RelayInfoV2 v;
  v.relay_key = ORV_TRY(r.fixed_array<32>());
  v.sfu = ORV_TRY(records::read_optional<SfuEntry>(r));
  v.announcement = ORV_TRY(records::read_optional<Announcement>(r));
  return v;
}

Result<SignedRelayInfoV1, RecordError> decode_relay_info_v1(ByteView reply) {
  return records::decode_versioned<SignedRelayInfoV1>(reply);
}
Result<SignedRelayInfoV2, RecordError> decode_relay_info_v2(ByteView reply) {
  return records::decode_versioned<SignedRelayInfoV2>(reply);
}

Result<RelayInfo, RecordError> verify_relay_info_v1(const SignedRelayInfoV1& record,
                                                    const Key32& expected) {
  const RelayInfoV1* body = ORV_TRY(records::verify_record(records::label::kRelayInfo, record, expected));
  return RelayInfo{body->relay_key, body->sfu, std::nullopt};
}
Result<RelayInfo, RecordError> verify_relay_info_v2(const SignedRelayInfoV2& record,
                                                    const Key32& expected) {
  const RelayInfoV2* body =
      ORV_TRY(records::verify_record(records::label::kRelayInfoV2, record, expected));
  return RelayInfo{body->relay_key, body->sfu, body->announcement};
}

}  // namespace orv::relay
