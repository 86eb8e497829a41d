// Request and reply records of the group-stream, blob, device-link and
// administration endpoints. Each travels versioned (0x01, the fields in
// order, nothing after). Group messages, blob chunks and link messages are
// raw bytes, not records.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/relay/bodies.h"
#include "core/relay/records_info.h"
#include "core/relay/records_keys.h"

namespace orv::relay {

// GroupCommit: epoch u64 | post_token [32] | read_token [32] | commit bytes
struct GroupCommit {
  uint64_t epoch = 0;
  Key32 post_token{};
  Key32 read_token{};
  Bytes commit;
  ORV_FIELDS(epoch, post_token, read_token, commit);
  ORV_RECORD(GroupCommit);
};

// GroupPostReceipt: two u64 values, unused by callers.
struct GroupPostReceipt {
  uint64_t first = 0;
  uint64_t second = 0;
  ORV_FIELDS(first, second);
  ORV_RECORD(GroupPostReceipt);
};

// GroupStreamItem: sequence u64 | epoch u64 | commit bool | message bytes.
// The wire layout is MailboxItem's: both field lists hold the same forms in
// the same order (checked where the codec is defined).
struct GroupStreamItem {
  uint64_t sequence = 0;
  uint64_t epoch = 0;
  bool commit = false;
  Bytes message;
  ORV_FIELDS(sequence, epoch, commit, message);
  ORV_RECORD(GroupStreamItem);
};

// GroupStreamPage (reply of the stream read): seq GroupStreamItem, at most
// kMaxPageItems of them
struct GroupStreamPage {
  std::vector<GroupStreamItem> items;
  ORV_FIELDS(page_items(items));
  ORV_RECORD(GroupStreamPage);
};

// GroupIdReply (reply of the group registration): group_id [16], exactly.
struct GroupIdReply {
  Id16 group_id{};
  ORV_FIELDS(group_id);
  ORV_RECORD(GroupIdReply);
};

// BlobRetention, how long the relay keeps a blob: kKeep until its uploader
// deletes it, kDeleteAfterRead also until a reader presenting its read key
// deletes it (having read it whole).
enum class BlobRetention : uint8_t { kKeep = 0, kDeleteAfterRead = 1 };

// BlobCreate: size u64 | retention u8 | key_token [32] | 0x00
// A request in the older layout, size u64 | key_token [32], reads as
// retention kKeep, so a relay keeps taking uploads from clients that sent
// it (and their blobs stay until the uploader deletes them).
struct BlobCreate {
  uint64_t size = 0;
  Key32 key_token{};
  BlobRetention retention = BlobRetention::kKeep;
  ORV_RECORD(BlobCreate);
};

// BlobCreated: blob_id [16] | number u64 (the relay's; not relied on)
struct BlobCreated {
  Id16 blob_id{};
  uint64_t number = 0;
  ORV_FIELDS(blob_id, number);
  ORV_RECORD(BlobCreated);
};

// LinkMessage: sequence u64 | body bytes. The one type of a device-link
// lane's message; the linking code reads these too.
struct LinkMessage {
  uint64_t sequence = 0;
  Bytes body;
  ORV_FIELDS(sequence, body);
  ORV_RECORD(LinkMessage);
};

// LinkPage (reply of the link read): seq LinkMessage, at most kMaxPageItems
// of them
struct LinkPage {
  std::vector<LinkMessage> messages;
  ORV_FIELDS(page_items(messages));
  ORV_RECORD(LinkPage);
};

// AdminStats: relay_version text | uptime_ms u64 | accounts u64
//   | signed_in_now u64 | suspended u64 | blobs u64 | blob_bytes u64
//   | mailbox_messages u64 | groups u64 | sfu_addr opt text
//   | owner_pinned bool
// The page receives this record as it is, each field under its member name
// in this order: renaming, adding or moving a field changes what the page
// sees too.
struct AdminStats {
  std::string relay_version;
  uint64_t uptime_ms = 0;
  uint64_t accounts = 0;
  uint64_t signed_in_now = 0;
  uint64_t suspended = 0;
  uint64_t blobs = 0;
  uint64_t blob_bytes = 0;
  uint64_t mailbox_messages = 0;
  uint64_t groups = 0;
  std::optional<std::string> sfu_addr;
  bool owner_pinned = false;
  ORV_FIELDS(relay_version, uptime_ms, accounts, signed_in_now, suspended, blobs, blob_bytes,
             mailbox_messages, groups, sfu_addr, owner_pinned);
  ORV_RECORD(AdminStats);
};

// SuspendRequest: username text | suspended bool. The username is plain
// text here: the caller checked it with the username rule before sending.
struct SuspendRequest {
  std::string username;
  bool suspended = false;
  ORV_FIELDS(username, suspended);
  ORV_RECORD(SuspendRequest);
};

// SuspendedAccount: identity [32] | username opt text (Username)
struct SuspendedAccount {
  Key32 identity{};
  std::optional<Username> username;
  ORV_FIELDS(identity, username);
  ORV_RECORD(SuspendedAccount);
};

// SuspendedPage (reply of the suspended list): seq SuspendedAccount
struct SuspendedPage {
  std::vector<SuspendedAccount> accounts;
  ORV_FIELDS(accounts);
  ORV_RECORD(SuspendedPage);
};

// AnnouncementRequest: text text | level enum index (0 info, 1 warning)
struct AnnouncementRequest {
  std::string text;
  AnnouncementLevel level = AnnouncementLevel::kInfo;
  ORV_FIELDS(text, level);
  ORV_RECORD(AnnouncementRequest);
};

}  // namespace orv::relay
