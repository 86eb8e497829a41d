#include "core/records/server_op.h"

#include "core/records/base64.h"

namespace orv::records {

namespace {
void opt_u32(CompactWriter& w, const std::optional<uint32_t>& v) {
  write_optional(w, v, item::u32);
}
CompactResult<std::optional<uint32_t>> read_opt_u32(CompactReader& r) {
  return read_optional(r, item::read_u32);
}
}  // namespace

namespace server_op {
void Create::encode(CompactWriter& w) const {
  w.text(name);
  w.fixed(nonce);
}
CompactResult<Create> Create::decode(CompactReader& r) {
  Create x;
  x.name = ORV_TRY(r.text());
  x.nonce = ORV_TRY(r.fixed_array<16>());
  return x;
}
void CreateChannel::encode(CompactWriter& w) const {
  w.fixed(seed);
  write_optional(w, parent, item::id16);
  w.text(name);
  write_enum(w, kind);
  w.boolean(is_private);
}
CompactResult<CreateChannel> CreateChannel::decode(CompactReader& r) {
  CreateChannel x;
  x.seed = ORV_TRY(r.fixed_array<16>());
  x.parent = ORV_TRY(read_optional(r, item::read_id16));
  x.name = ORV_TRY(r.text());
  x.kind = ORV_TRY(read_enum<ChannelKind>(r, kChannelKindCount));
  x.is_private = ORV_TRY(r.boolean());
  return x;
}
void RenameChannel::encode(CompactWriter& w) const {
  w.fixed(channel);
  w.text(name);
}
CompactResult<RenameChannel> RenameChannel::decode(CompactReader& r) {
  RenameChannel x;
  x.channel = ORV_TRY(r.fixed_array<16>());
  x.name = ORV_TRY(r.text());
  return x;
}
void DeleteChannel::encode(CompactWriter& w) const { w.fixed(channel); }
CompactResult<DeleteChannel> DeleteChannel::decode(CompactReader& r) {
  DeleteChannel x;
  x.channel = ORV_TRY(r.fixed_array<16>());
  return x;
}
void CreateRole::encode(CompactWriter& w) const {
  w.fixed(role);
  w.text(name);
  w.u32(permissions);
}
CompactResult<CreateRole> CreateRole::decode(CompactReader& r) {
  CreateRole x;
  x.role = ORV_TRY(r.fixed_array<16>());
  x.name = ORV_TRY(r.text());
  x.permissions = ORV_TRY(r.u32());
  return x;
}
void SetRolePermissions::encode(CompactWriter& w) const {
  w.fixed(role);
  w.u32(permissions);
}
CompactResult<SetRolePermissions> SetRolePermissions::decode(CompactReader& r) {
  SetRolePermissions x;
  x.role = ORV_TRY(r.fixed_array<16>());
  x.permissions = ORV_TRY(r.u32());
  return x;
}
void AssignRole::encode(CompactWriter& w) const {
  w.fixed(member);
  w.fixed(role);
}
CompactResult<AssignRole> AssignRole::decode(CompactReader& r) {
  AssignRole x;
  x.member = ORV_TRY(r.fixed_array<32>());
  x.role = ORV_TRY(r.fixed_array<16>());
  return x;
}
void UnassignRole::encode(CompactWriter& w) const {
  w.fixed(member);
  w.fixed(role);
}
CompactResult<UnassignRole> UnassignRole::decode(CompactReader& r) {
  UnassignRole x;
  x.member = ORV_TRY(r.fixed_array<32>());
  x.role = ORV_TRY(r.fixed_array<16>());
  return x;
}
void SetOverride::encode(CompactWriter& w) const {
  w.fixed(channel);
  w.fixed(role);
  w.u32(allow);
  w.u32(deny);
}
CompactResult<SetOverride> SetOverride::decode(CompactReader& r) {
  SetOverride x;
  x.channel = ORV_TRY(r.fixed_array<16>());
  x.role = ORV_TRY(r.fixed_array<16>());
  x.allow = ORV_TRY(r.u32());
  x.deny = ORV_TRY(r.u32());
  return x;
}
#define ORV_MEMBER_ONLY(T)                                 \
  void T::encode(CompactWriter& w) const { w.fixed(member); } \
  CompactResult<T> T::decode(CompactReader& r) {           \
    T x;                                                   \
    x.member = ORV_TRY(r.fixed_array<32>());               \
    return x;                                              \
  }
ORV_MEMBER_ONLY(Kick)
ORV_MEMBER_ONLY(Ban)
ORV_MEMBER_ONLY(Unban)
#undef ORV_MEMBER_ONLY
void Pin::encode(CompactWriter& w) const {
  w.fixed(channel);
  w.fixed(message);
}
CompactResult<Pin> Pin::decode(CompactReader& r) {
  Pin x;
  x.channel = ORV_TRY(r.fixed_array<16>());
  x.message = ORV_TRY(r.fixed_array<16>());
  return x;
}
void Unpin::encode(CompactWriter& w) const {
  w.fixed(channel);
  w.fixed(message);
}
CompactResult<Unpin> Unpin::decode(CompactReader& r) {
  Unpin x;
  x.channel = ORV_TRY(r.fixed_array<16>());
  x.message = ORV_TRY(r.fixed_array<16>());
  return x;
}
void Admit::encode(CompactWriter& w) const {
  w.fixed(invite);
  w.fixed(member);
  opt_u32(w, max_uses);
}
CompactResult<Admit> Admit::decode(CompactReader& r) {
  Admit x;
  x.invite = ORV_TRY(r.fixed_array<32>());
  x.member = ORV_TRY(r.fixed_array<32>());
  x.max_uses = ORV_TRY(read_opt_u32(r));
  return x;
}
void AddEmoji::encode(CompactWriter& w) const {
  w.fixed(emoji);
  w.text(shortcode);
  w.boolean(animated);
  w.boolean(sticker);
  w.fixed(blob);
}
CompactResult<AddEmoji> AddEmoji::decode(CompactReader& r) {
  AddEmoji x;
  x.emoji = ORV_TRY(r.fixed_array<16>());
  x.shortcode = ORV_TRY(r.text());
  x.animated = ORV_TRY(r.boolean());
  x.sticker = ORV_TRY(r.boolean());
  x.blob = ORV_TRY(r.fixed_array<32>());
  return x;
}
void RemoveEmoji::encode(CompactWriter& w) const { w.fixed(emoji); }
CompactResult<RemoveEmoji> RemoveEmoji::decode(CompactReader& r) {
  RemoveEmoji x;
  x.emoji = ORV_TRY(r.fixed_array<16>());
  return x;
}
}  // namespace server_op

void ServerOp::encode(CompactWriter& w) const {
  w.fixed(server);
  w.fixed(prev_head);
  write_variant(w, kind);
}

CompactResult<ServerOp> ServerOp::decode(CompactReader& r) {
  ServerOp op;
  op.server = ORV_TRY(r.fixed_array<16>());
  op.prev_head = ORV_TRY(r.fixed_array<32>());
  ORV_TRY(read_variant_into(r, op.kind));
  return op;
}

void ServerLogEntry::encode(CompactWriter& w) const {
  w.u64(seq);
  op.encode(w);
}

CompactResult<ServerLogEntry> ServerLogEntry::decode(CompactReader& r) {
  ServerLogEntry e;
  e.seq = ORV_TRY(r.u64());
  e.op = ORV_TRY(SignedServerOp::decode(r));
  return e;
}

void write_log_entries(CompactWriter& w, const std::vector<ServerLogEntry>& entries) {
  write_sequence(w, entries);
}

CompactResult<std::vector<ServerLogEntry>> read_log_entries(CompactReader& r) {
  return read_sequence<ServerLogEntry>(r);
}

void ServerInvite::encode(CompactWriter& w) const {
  w.fixed(server);
  w.fixed(relay_id);
  w.text(relay_url);
  w.u64(expires_at_ms);
  opt_u32(w, max_uses);
  w.fixed(nonce);
  w.fixed(issuer_x25519);
}

CompactResult<ServerInvite> ServerInvite::decode(CompactReader& r) {
  ServerInvite i;
  i.server = ORV_TRY(r.fixed_array<16>());
  i.relay_id = ORV_TRY(r.fixed_array<32>());
  i.relay_url = ORV_TRY(r.text());
  i.expires_at_ms = ORV_TRY(r.u64());
  i.max_uses = ORV_TRY(read_opt_u32(r));
  i.nonce = ORV_TRY(r.fixed_array<16>());
  i.issuer_x25519 = ORV_TRY(r.fixed_array<32>());
  return i;
}

std::string encode_invite_token(const SignedServerInvite& invite) {
  return base64_encode(invite.to_versioned());
}

Result<SignedServerInvite, RecordError> decode_invite_token_bytes(ByteView bytes) {
  if (bytes.size() > kMaxInviteTokenBytes) return Err(RecordError::malformed());
  return SignedServerInvite::from_versioned(bytes);
}

Result<SignedServerInvite, InviteTokenFailure> decode_invite_token(std::string_view token) {
  if (token.empty()) return Err(InviteTokenFailure{InviteTokenError::kEmpty, {}});
  // Refuse an over-long text before decoding it: 1024 bytes take at most
  // 1368 Base64 characters.
  if (token.size() > (kMaxInviteTokenBytes + 2) / 3 * 4) {
    return Err(InviteTokenFailure{InviteTokenError::kTooLong, {}});
  }
  auto bytes = base64_decode(token);
  if (!bytes) return Err(InviteTokenFailure{InviteTokenError::kBadBase64, {}});
  if (bytes->size() > kMaxInviteTokenBytes) {
    return Err(InviteTokenFailure{InviteTokenError::kTooLong, {}});
  }
  auto invite = decode_invite_token_bytes(*bytes);
  if (!invite.has_value()) return Err(InviteTokenFailure{InviteTokenError::kRecord, invite.error()});
  return std::move(invite).value();
}

}  // namespace orv::records
