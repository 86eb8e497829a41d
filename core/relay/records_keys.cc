#include "core/relay/records_keys.h"

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;
namespace item = records::item;

void KeyClaimRequest::encode(CompactWriter& w) const { w.fixed(identity); }
CompactResult<KeyClaimRequest> KeyClaimRequest::decode(CompactReader& r) {
  KeyClaimRequest v;
  v.identity = ORV_TRY(r.fixed_array<32>());
  return v;
}

void ClaimedDevice::encode(CompactWriter& w) const {
  device_cert.encode(w);
  records::write_optional(w, one_time_key);
  records::write_optional(w, fallback_key);
  records::write_optional(w, key_package, item::bytes);
}
CompactResult<ClaimedDevice> ClaimedDevice::decode(CompactReader& r) {
  ClaimedDevice v;
  v.device_cert = ORV_TRY(SignedDeviceCert::decode(r));
  v.one_time_key = ORV_TRY(records::read_optional<OlmKey>(r));
  v.fallback_key = ORV_TRY(records::read_optional<OlmKey>(r));
  v.key_package = ORV_TRY(records::read_optional(r, item::read_bytes));
  return v;
}

void KeyUpload::encode(CompactWriter& w) const {
  records::write_sequence(w, one_time_keys);
  records::write_sequence(w, key_packages, item::bytes);
  w.boolean(replace_key_packages);
  records::write_optional(w, fallback_key);
  if (last_resort_key_package) records::write_optional(w, last_resort_key_package, item::bytes);
}
CompactResult<KeyUpload> KeyUpload::decode(CompactReader& r) {
  KeyUpload v;
  v.one_time_keys = ORV_TRY(records::read_sequence<OlmKey>(r));
  v.key_packages = ORV_TRY(records::read_sequence(r, item::read_bytes));
  v.replace_key_packages = ORV_TRY(r.boolean());
  v.fallback_key = ORV_TRY(records::read_optional<OlmKey>(r));
  if (!r.at_end()) v.last_resort_key_package = ORV_TRY(records::read_optional(r, item::read_bytes));
  return v;
}

void KeyCounts::encode(CompactWriter& w) const {
  w.u32(one_time_keys);
  w.u32(key_packages);
}
CompactResult<KeyCounts> KeyCounts::decode(CompactReader& r) {
  KeyCounts v;
  v.one_time_keys = ORV_TRY(r.u32());
  v.key_packages = ORV_TRY(r.u32());
  return v;
}

void AccountStateBlob::encode(CompactWriter& w) const {
  w.u64(revision);
  w.bytes(sealed);
}
CompactResult<AccountStateBlob> AccountStateBlob::decode(CompactReader& r) {
  AccountStateBlob v;
  v.revision = ORV_TRY(r.u64());
  v.sealed = ORV_TRY(r.bytes());
  return v;
}

void MailboxTokens::encode(CompactWriter& w) const {
  records::write_sequence(w, tokens, item::fixed<32>);
  records::write_sequence(w, withdrawn, item::fixed<32>);
}
CompactResult<MailboxTokens> MailboxTokens::decode(CompactReader& r) {
  MailboxTokens v;
  v.tokens = ORV_TRY(records::read_sequence(r, item::read_fixed<32>));
  v.withdrawn = ORV_TRY(records::read_sequence(r, item::read_fixed<32>));
  return v;
}

void MailboxItem::encode(CompactWriter& w) const {
  w.u64(sequence);
  w.u64(received_at_ms);
  w.boolean(trust_envelope);
  w.bytes(body);
}
CompactResult<MailboxItem> MailboxItem::decode(CompactReader& r) {
  MailboxItem v;
  v.sequence = ORV_TRY(r.u64());
  v.received_at_ms = ORV_TRY(r.u64());
  v.trust_envelope = ORV_TRY(r.boolean());
  v.body = ORV_TRY(r.bytes());
  return v;
}

void MailboxAck::encode(CompactWriter& w) const {
  records::write_sequence(w, sequences, item::u64);
}
CompactResult<MailboxAck> MailboxAck::decode(CompactReader& r) {
  MailboxAck v;
  v.sequences = ORV_TRY(records::read_sequence(r, item::read_u64));
  return v;
}

void RoomTokenRequest::encode(CompactWriter& w) const {
  w.fixed(room);
  w.u8(reserved);
}
CompactResult<RoomTokenRequest> RoomTokenRequest::decode(CompactReader& r) {
  RoomTokenRequest v;
  v.room = ORV_TRY(r.fixed_array<16>());
  v.reserved = ORV_TRY(r.u8());
  return v;
}

void PublicUser::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(x25519_key);
  profile.encode(w);
}
CompactResult<PublicUser> PublicUser::decode(CompactReader& r) {
  PublicUser v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.x25519_key = ORV_TRY(r.fixed_array<32>());
  v.profile = ORV_TRY(decode_signed_profile(r));
  return v;
}

void ClaimedDevices::encode(CompactWriter& w) const { records::write_sequence(w, devices); }
CompactResult<ClaimedDevices> ClaimedDevices::decode(CompactReader& r) {
  ClaimedDevices v;
  v.devices = ORV_TRY(records::read_sequence<ClaimedDevice>(r));
  return v;
}

void DeviceListReply::encode(CompactWriter& w) const { records::write_optional(w, list); }
CompactResult<DeviceListReply> DeviceListReply::decode(CompactReader& r) {
  DeviceListReply v;
  v.list = ORV_TRY(records::read_optional<SignedDeviceList>(r));
  return v;
}

void AccountStateRevision::encode(CompactWriter& w) const { w.u64(revision); }
CompactResult<AccountStateRevision> AccountStateRevision::decode(CompactReader& r) {
  AccountStateRevision v;
  v.revision = ORV_TRY(r.u64());
  return v;
}

void AccountStateReply::encode(CompactWriter& w) const { records::write_optional(w, state); }
CompactResult<AccountStateReply> AccountStateReply::decode(CompactReader& r) {
  AccountStateReply v;
  v.state = ORV_TRY(records::read_optional<AccountStateBlob>(r));
  return v;
}

void MailboxPage::encode(CompactWriter& w) const { records::write_sequence(w, items); }
CompactResult<MailboxPage> MailboxPage::decode(CompactReader& r) {
  MailboxPage v;
  v.items = ORV_TRY(read_page<MailboxItem>(r));
  return v;
}

MailboxPageRead read_mailbox_page(ByteView reply) {
  MailboxPageRead read;
  read.whole = false;
  if (reply.empty() || reply[0] != records::kRecordVersion) return read;
  CompactReader r(reply.subspan(1));
  auto count = r.length();
  if (!count || *count > kMaxPageItems) return read;
  // Items are not reserved by the count: a reply that claims many and holds
  // few must not allocate for the claim.
  for (uint64_t i = 0; i < *count; ++i) {
    CompactReader at_item = r;
    auto item = MailboxItem::decode(r);
    if (!item) {
      if (auto sequence = at_item.u64()) read.unreadable_sequence = *sequence;
      return read;
    }
    read.items.push_back(std::move(item).value());
  }
  read.whole = r.at_end();
  return read;
}

}  // namespace orv::relay
