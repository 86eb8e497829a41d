#include "core/relay/records_groups.h"

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

void GroupCommit::encode(CompactWriter& w) const {
  w.u64(epoch);
  w.fixed(post_token);
  w.fixed(read_token);
  w.bytes(commit);
}
CompactResult<GroupCommit> GroupCommit::decode(CompactReader& r) {
  GroupCommit v;
  v.epoch = ORV_TRY(r.u64());
  v.post_token = ORV_TRY(r.fixed_array<32>());
  v.read_token = ORV_TRY(r.fixed_array<32>());
  v.commit = ORV_TRY(r.bytes());
  return v;
}

void GroupPostReceipt::encode(CompactWriter& w) const {
  w.u64(first);
  w.u64(second);
}
CompactResult<GroupPostReceipt> GroupPostReceipt::decode(CompactReader& r) {
  GroupPostReceipt v;
  v.first = ORV_TRY(r.u64());
  v.second = ORV_TRY(r.u64());
  return v;
}

// A stream item shares MailboxItem's layout and codec; only the field names
// differ.
void GroupStreamItem::encode(CompactWriter& w) const {
  MailboxItem{sequence, epoch, commit, message}.encode(w);
}
CompactResult<GroupStreamItem> GroupStreamItem::decode(CompactReader& r) {
  MailboxItem m = ORV_TRY(MailboxItem::decode(r));
  return GroupStreamItem{m.sequence, m.received_at_ms, m.trust_envelope, std::move(m.body)};
}

void GroupStreamPage::encode(CompactWriter& w) const { records::write_sequence(w, items); }
CompactResult<GroupStreamPage> GroupStreamPage::decode(CompactReader& r) {
  GroupStreamPage v;
  v.items = ORV_TRY(read_page<GroupStreamItem>(r));
  return v;
}

void GroupIdReply::encode(CompactWriter& w) const { w.fixed(group_id); }
CompactResult<GroupIdReply> GroupIdReply::decode(CompactReader& r) {
  GroupIdReply v;
  v.group_id = ORV_TRY(r.fixed_array<16>());
  return v;
}

void BlobCreate::encode(CompactWriter& w) const {
  w.u64(size);
  w.u8(static_cast<uint8_t>(retention));
  w.fixed(key_token);
  w.u8(0);
}
CompactResult<BlobCreate> BlobCreate::decode(CompactReader& r) {
  BlobCreate v;
  v.size = ORV_TRY(r.u64());
  if (r.remaining() == v.key_token.size()) {
    v.key_token = ORV_TRY(r.fixed_array<32>());  // the older layout
    return v;
  }
  const uint8_t retention = ORV_TRY(r.u8());
  if (retention > static_cast<uint8_t>(BlobRetention::kDeleteAfterRead)) return Err(records::CompactError::kInvalidValue);
  v.retention = static_cast<BlobRetention>(retention);
  v.key_token = ORV_TRY(r.fixed_array<32>());
  if (ORV_TRY(r.u8()) != 0) return Err(records::CompactError::kInvalidValue);
  return v;
}

void BlobCreated::encode(CompactWriter& w) const {
  w.fixed(blob_id);
  w.u64(number);
}
CompactResult<BlobCreated> BlobCreated::decode(CompactReader& r) {
  BlobCreated v;
  v.blob_id = ORV_TRY(r.fixed_array<16>());
  v.number = ORV_TRY(r.u64());
  return v;
}

void LinkMessage::encode(CompactWriter& w) const {
  w.u64(sequence);
  w.bytes(body);
}
CompactResult<LinkMessage> LinkMessage::decode(CompactReader& r) {
  LinkMessage v;
  v.sequence = ORV_TRY(r.u64());
  v.body = ORV_TRY(r.bytes());
  return v;
}

void LinkPage::encode(CompactWriter& w) const { records::write_sequence(w, messages); }
CompactResult<LinkPage> LinkPage::decode(CompactReader& r) {
  LinkPage v;
  v.messages = ORV_TRY(read_page<LinkMessage>(r));
  return v;
}

void AdminStats::encode(CompactWriter& w) const {
  w.text(relay_version);
  w.u64(uptime_ms);
  w.u64(accounts);
  w.u64(signed_in_now);
  w.u64(suspended);
  w.u64(blobs);
  w.u64(blob_bytes);
  w.u64(mailbox_messages);
  w.u64(groups);
  records::write_optional(w, sfu_addr, records::item::text);
  w.boolean(owner_pinned);
}
CompactResult<AdminStats> AdminStats::decode(CompactReader& r) {
  AdminStats v;
  v.relay_version = ORV_TRY(r.text());
  v.uptime_ms = ORV_TRY(r.u64());
  v.accounts = ORV_TRY(r.u64());
  v.signed_in_now = ORV_TRY(r.u64());
  v.suspended = ORV_TRY(r.u64());
  v.blobs = ORV_TRY(r.u64());
  v.blob_bytes = ORV_TRY(r.u64());
  v.mailbox_messages = ORV_TRY(r.u64());
  v.groups = ORV_TRY(r.u64());
  v.sfu_addr = ORV_TRY(records::read_optional(r, records::item::read_text));
  v.owner_pinned = ORV_TRY(r.boolean());
  return v;
}

void SuspendRequest::encode(CompactWriter& w) const {
  w.text(username);
  w.boolean(suspended);
}
CompactResult<SuspendRequest> SuspendRequest::decode(CompactReader& r) {
  SuspendRequest v;
  v.username = ORV_TRY(r.text());
  v.suspended = ORV_TRY(r.boolean());
  return v;
}

void SuspendedAccount::encode(CompactWriter& w) const {
  w.fixed(identity);
  records::write_optional(w, username);
}
CompactResult<SuspendedAccount> SuspendedAccount::decode(CompactReader& r) {
  SuspendedAccount v;
  v.identity = ORV_TRY(r.fixed_array<32>());
  v.username = ORV_TRY(records::read_optional<Username>(r));
  return v;
}

void SuspendedPage::encode(CompactWriter& w) const { records::write_sequence(w, accounts); }
CompactResult<SuspendedPage> SuspendedPage::decode(CompactReader& r) {
  SuspendedPage v;
  v.accounts = ORV_TRY(records::read_sequence<SuspendedAccount>(r));
  return v;
}

void AnnouncementRequest::encode(CompactWriter& w) const {
  w.text(text);
  w.variant(static_cast<uint32_t>(level));
}
CompactResult<AnnouncementRequest> AnnouncementRequest::decode(CompactReader& r) {
  AnnouncementRequest v;
  v.text = ORV_TRY(r.text());
  v.level = static_cast<AnnouncementLevel>(ORV_TRY(r.variant(2)));
  return v;
}

}  // namespace orv::relay
