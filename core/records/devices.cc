#include "core/records/devices.h"

#include <algorithm>

namespace orv::records {

bool DeviceList::is_valid_device(const Id16& device) const {
  return std::find(active.begin(), active.end(), device) != active.end() &&
         std::find(revoked.begin(), revoked.end(), device) == revoked.end();
}

void DeviceList::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.u64(version);
  write_sequence(w, active, item::id16);
  write_sequence(w, revoked, item::id16);
}

CompactResult<DeviceList> DeviceList::decode(CompactReader& r) {
  DeviceList d;
  d.identity_key = ORV_TRY(r.fixed_array<32>());
  d.version = ORV_TRY(r.u64());
  d.active = ORV_TRY(read_sequence(r, item::read_id16));
  d.revoked = ORV_TRY(read_sequence(r, item::read_id16));
  return d;
}

void CachedDeviceList::encode(CompactWriter& w) const {
  w.u64(fetched_at_ms);
  list.encode(w);
}

CompactResult<CachedDeviceList> CachedDeviceList::decode(CompactReader& r) {
  CachedDeviceList c;
  c.fetched_at_ms = ORV_TRY(r.u64());
  c.list = ORV_TRY(DeviceList::decode(r));
  return c;
}

void MlsLeafBinding::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(device_id);
  w.bytes(mls_signature_key);
}

CompactResult<MlsLeafBinding> MlsLeafBinding::decode(CompactReader& r) {
  MlsLeafBinding b;
  b.identity_key = ORV_TRY(r.fixed_array<32>());
  b.device_id = ORV_TRY(r.fixed_array<16>());
  b.mls_signature_key = ORV_TRY(r.bytes());
  return b;
}

void OlmKey::encode(CompactWriter& w) const {
  w.text(key_id);
  w.fixed(key);
}

CompactResult<OlmKey> OlmKey::decode(CompactReader& r) {
  OlmKey k;
  ByteView id = ORV_TRY(r.bytes_view());
  k.key_id.assign(reinterpret_cast<const char*>(id.data()), id.size());
  k.key = ORV_TRY(r.fixed_array<32>());
  return k;
}

void FriendEntry::encode(CompactWriter& w) const {
  write_optional(w, key, item::key32);
  w.text(username);
  write_enum(w, state);
  write_optional(w, token_a, item::key32);
  write_optional(w, token_b, item::key32);
  w.u64(time_ms);
}

CompactResult<FriendEntry> FriendEntry::decode(CompactReader& r) {
  FriendEntry f;
  f.key = ORV_TRY(read_optional(r, item::read_key32));
  f.username = ORV_TRY(r.text());
  f.state = ORV_TRY(read_enum<FriendshipState>(r, 3));
  f.token_a = ORV_TRY(read_optional(r, item::read_key32));
  f.token_b = ORV_TRY(read_optional(r, item::read_key32));
  f.time_ms = ORV_TRY(r.u64());
  return f;
}

void FriendRecord::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  entry.encode(w);
}

CompactResult<FriendRecord> FriendRecord::decode(CompactReader& r) {
  FriendRecord f;
  f.identity_key = ORV_TRY(r.fixed_array<32>());
  f.entry = ORV_TRY(FriendEntry::decode(r));
  return f;
}

void LinkedIdentity::encode(CompactWriter& w) const {
  w.u32(index);
  w.fixed(seed);
  username.encode(w);
  write_sequence(w, friends);
  write_optional(w, trust_book, item::bytes);
}

CompactResult<LinkedIdentity> LinkedIdentity::decode(CompactReader& r) {
  LinkedIdentity l;
  l.index = ORV_TRY(r.u32());
  ByteView seed = ORV_TRY(r.fixed(32));
  l.seed = SecretArray<32>::from(seed);
  l.username = ORV_TRY(Username::decode(r));
  l.friends = ORV_TRY(read_sequence<FriendRecord>(r));
  l.trust_book = ORV_TRY(read_optional(r, item::read_bytes));
  return l;
}

void DeviceLinkBundle::encode(CompactWriter& w) const {
  account_name.encode(w);
  write_sequence(w, identities);
  w.fixed(relay_id);
}

CompactResult<DeviceLinkBundle> DeviceLinkBundle::decode(CompactReader& r) {
  DeviceLinkBundle b;
  b.account_name = ORV_TRY(AccountName::decode(r));
  b.identities = ORV_TRY(read_sequence<LinkedIdentity>(r));
  b.relay_id = ORV_TRY(r.fixed_array<32>());
  return b;
}

}  // namespace orv::records
