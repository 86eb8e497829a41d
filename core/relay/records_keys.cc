#include "core/relay/records_keys.h"

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;
namespace item = records::item;

ORV_FIELD_CODEC(KeyClaimRequest)
ORV_FIELD_CODEC(ClaimedDevice)

// Not a plain list: the last field is written only when present and read
// only when bytes are left (uploads made before it end at fallback_key).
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

ORV_FIELD_CODEC(KeyCounts)
ORV_FIELD_CODEC(AccountStateBlob)
ORV_FIELD_CODEC(MailboxTokens)
ORV_FIELD_CODEC(MailboxItem)
ORV_FIELD_CODEC(MailboxAck)
ORV_FIELD_CODEC(RoomTokenRequest)
ORV_FIELD_CODEC(PublicUser)
ORV_FIELD_CODEC(ClaimedDevices)
ORV_FIELD_CODEC(DeviceListReply)
ORV_FIELD_CODEC(AccountStateRevision)
ORV_FIELD_CODEC(AccountStateReply)
ORV_FIELD_CODEC(MailboxPage)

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
