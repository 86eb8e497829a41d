// Server operations, log entries and invites. These layouts are what
// signatures cover and what every member decodes, so field order and widths
// are protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/names.h"
#include "core/records/server_caps.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::records {

// ChannelKind: 0 Text, 1 Voice, 2 Screen.
enum class ChannelKind : uint32_t { kText = 0, kVoice = 1, kScreen = 2 };
inline constexpr uint32_t kChannelKindCount = 3;
constexpr uint32_t compact_enum_count(ChannelKind) { return kChannelKindCount; }

// ServerOpKind (enumeration, 0-16), each variant's fields in wire order.
namespace server_op {
struct Create {  // 0
  std::string name;
  Id16 nonce{};
  ORV_FIELDS(name, nonce);
  ORV_CODEC(Create);
};
struct CreateChannel {  // 1
  Id16 seed{};  // the channel's id is derived from the server id and this
  std::optional<Id16> parent;
  std::string name;
  ChannelKind kind = ChannelKind::kText;
  bool is_private = false;
  ORV_FIELDS(seed, parent, name, kind, is_private);
  ORV_CODEC(CreateChannel);
};
struct RenameChannel {  // 2
  Id16 channel{};
  std::string name;
  ORV_FIELDS(channel, name);
  ORV_CODEC(RenameChannel);
};
struct DeleteChannel {  // 3
  Id16 channel{};
  ORV_FIELDS(channel);
  ORV_CODEC(DeleteChannel);
};
struct CreateRole {  // 4
  Id16 role{};
  std::string name;
  uint32_t permissions = 0;
  ORV_FIELDS(role, name, permissions);
  ORV_CODEC(CreateRole);
};
struct SetRolePermissions {  // 5
  Id16 role{};
  uint32_t permissions = 0;
  ORV_FIELDS(role, permissions);
  ORV_CODEC(SetRolePermissions);
};
struct AssignRole {  // 6
  Key32 member{};
  Id16 role{};
  ORV_FIELDS(member, role);
  ORV_CODEC(AssignRole);
};
struct UnassignRole {  // 7
  Key32 member{};
  Id16 role{};
  ORV_FIELDS(member, role);
  ORV_CODEC(UnassignRole);
};
struct SetOverride {  // 8
  Id16 channel{};
  Id16 role{};
  uint32_t allow = 0;
  uint32_t deny = 0;
  ORV_FIELDS(channel, role, allow, deny);
  ORV_CODEC(SetOverride);
};
struct Kick {  // 9
  Key32 member{};
  ORV_FIELDS(member);
  ORV_CODEC(Kick);
};
struct Ban {  // 10
  Key32 member{};
  ORV_FIELDS(member);
  ORV_CODEC(Ban);
};
struct Unban {  // 11
  Key32 member{};
  ORV_FIELDS(member);
  ORV_CODEC(Unban);
};
struct Pin {  // 12
  Id16 channel{};
  Id16 message{};
  ORV_FIELDS(channel, message);
  ORV_CODEC(Pin);
};
struct Unpin {  // 13
  Id16 channel{};
  Id16 message{};
  ORV_FIELDS(channel, message);
  ORV_CODEC(Unpin);
};
struct Admit {  // 14
  Key32 invite{};
  Key32 member{};
  std::optional<uint32_t> max_uses;
  ORV_FIELDS(invite, member, max_uses);
  ORV_CODEC(Admit);
};
struct AddEmoji {  // 15
  Id16 emoji{};
  std::string shortcode;
  bool animated = false;
  bool sticker = false;
  Key32 blob{};
  ORV_FIELDS(emoji, shortcode, animated, sticker, blob);
  ORV_CODEC(AddEmoji);
};
struct RemoveEmoji {  // 16
  Id16 emoji{};
  ORV_FIELDS(emoji);
  ORV_CODEC(RemoveEmoji);
};
}  // namespace server_op

using ServerOpKind =
    std::variant<server_op::Create, server_op::CreateChannel, server_op::RenameChannel,
                 server_op::DeleteChannel, server_op::CreateRole, server_op::SetRolePermissions,
                 server_op::AssignRole, server_op::UnassignRole, server_op::SetOverride,
                 server_op::Kick, server_op::Ban, server_op::Unban, server_op::Pin,
                 server_op::Unpin, server_op::Admit, server_op::AddEmoji, server_op::RemoveEmoji>;

// kind_and_seen(kind, also_seen) stores an operation's kind and the other
// heads its author held. With no other head it is the kind alone: its index
// and fields. Otherwise the index is written plus kSeenMark and the kind's
// fields are followed by the heads: count (1 to kMaxAlsoSeen), then each
// head [32], in strictly ascending byte order, so that one set of heads has
// one encoding. A Create names no other head. A reader that does not know
// the mark finds an index past the last kind and reads the whole
// operation as malformed.
inline constexpr uint32_t kSeenMark = 32;
struct KindAndSeen {
  using is_field_form = void;
  ServerOpKind* k;
  std::vector<Key32>* s;
  const ServerOpKind* ck;
  const std::vector<Key32>* cs;
  void put(CompactWriter& w) const;
  CompactResult<void> get(CompactReader& r) const;
};
inline KindAndSeen kind_and_seen(ServerOpKind& k, std::vector<Key32>& s) { return {&k, &s, &k, &s}; }
inline KindAndSeen kind_and_seen(const ServerOpKind& k, const std::vector<Key32>& s) {
  return {nullptr, nullptr, &k, &s};
}

// ServerOp: server [16] (zero in Create) | prev_head [32] (zero in Create)
//   | kind (ServerOpKind) | also_seen (see kind_and_seen)
// also_seen names the heads, besides prev_head, that no other entry its
// author held built on when it signed: what it saw on other branches. It
// is usually empty, and an operation without it encodes as it always has.
struct ServerOp {
  Id16 server{};
  Key32 prev_head{};
  ServerOpKind kind;
  std::vector<Key32> also_seen{};
  ORV_FIELDS(server, prev_head, kind_and_seen(kind, also_seen));
  ORV_RECORD(ServerOp);
};

// SignedServerOp: op, author key [32], signature [64] over
// "orvane/v1/server-op" 0x00 op.
using SignedServerOp = SignedRecord<ServerOp>;

// ServerLogEntry: seq u64 | op (SignedServerOp). The seq is the relay
// sequence number of the group message that carried the operation (0 for
// the Create); it is covered neither by the signature nor by the head.
struct ServerLogEntry {
  uint64_t seq = 0;
  SignedServerOp op;
  ORV_FIELDS(seq, op);
  ORV_RECORD(ServerLogEntry);
};

// write_log_entries / read_log_entries: a list of log entries (count, then
// each entry).
void write_log_entries(CompactWriter& w, const std::vector<ServerLogEntry>& entries);
CompactResult<std::vector<ServerLogEntry>> read_log_entries(CompactReader& r);

// ServerInvite: server [16] | relay_id [32] | relay_url text
//   | expires_at_ms u64 | max_uses opt u32 | nonce [16] | issuer_x25519 [32]
struct ServerInvite {
  Id16 server{};
  Key32 relay_id{};
  std::string relay_url;
  uint64_t expires_at_ms = 0;
  std::optional<uint32_t> max_uses;
  Id16 nonce{};
  Key32 issuer_x25519{};
  ORV_FIELDS(server, relay_id, relay_url, expires_at_ms, max_uses, nonce, issuer_x25519);
  ORV_RECORD(ServerInvite);
};
using SignedServerInvite = SignedRecord<ServerInvite>;

// Invite tokens: padded standard Base64 of 0x01 and a SignedServerInvite;
// at most 1024 bytes before Base64.
inline constexpr size_t kMaxInviteTokenBytes = 1024;

enum class InviteTokenError : uint8_t {
  kEmpty,        // no text
  kTooLong,      // more than 1024 bytes once decoded (checked on the text first)
  kBadBase64,    // not strict padded standard Base64
  kRecord,       // the bytes are not a whole versioned signed invite; see `record`
};

struct InviteTokenFailure {
  InviteTokenError kind = InviteTokenError::kBadBase64;
  RecordError record{};  // meaningful for kRecord
  bool operator==(const InviteTokenFailure&) const = default;
};

// decode_invite_token_bytes reads a token's byte form, in this order: over
// 1024 bytes is kMalformed without looking further, no byte kEmpty, a first
// byte other than 1 kUnsupportedVersion, then kMalformed for a body that
// does not decode or leaves a byte over.
Result<SignedServerInvite, RecordError> decode_invite_token_bytes(ByteView bytes);

// encode_invite_token writes the token text of a signed invite.
std::string encode_invite_token(const SignedServerInvite& invite);
// decode_invite_token reads a token; the invite's signature is not checked
// here (verify_server_invite does that).
Result<SignedServerInvite, InviteTokenFailure> decode_invite_token(std::string_view token);

}  // namespace orv::records
