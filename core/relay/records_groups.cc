#include "core/relay/records_groups.h"

#include <type_traits>
#include <utility>

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

ORV_FIELD_CODEC(GroupCommit)
ORV_FIELD_CODEC(GroupPostReceipt)

// A stream item has MailboxItem's layout, so that both pages read alike:
// the two field lists hold the same forms in the same order.
static_assert(std::is_same_v<decltype(std::declval<GroupStreamItem&>().fields()),
                             decltype(std::declval<MailboxItem&>().fields())>);
ORV_FIELD_CODEC(GroupStreamItem)
ORV_FIELD_CODEC(GroupStreamPage)
ORV_FIELD_CODEC(GroupIdReply)

// Not a plain list: two layouts told apart by the length left, a range
// check on the retention byte and a trailing byte that must be 0.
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

ORV_FIELD_CODEC(BlobCreated)
ORV_FIELD_CODEC(LinkMessage)
ORV_FIELD_CODEC(LinkPage)
ORV_FIELD_CODEC(AdminStats)
ORV_FIELD_CODEC(SuspendRequest)
ORV_FIELD_CODEC(SuspendedAccount)
ORV_FIELD_CODEC(SuspendedPage)
ORV_FIELD_CODEC(AnnouncementRequest)

}  // namespace orv::relay
