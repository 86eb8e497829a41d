/*
 * Encodes and decodes server operations, log entries and invites, and turns signed invites into
 * text tokens and back. The records take their codecs from their field lists, but an operation's
 * kind and seen heads are coded by hand because one number carries both the kind and whether heads
 * follow. Token reading checks the text, then the Base64, then the record, and stops at the first
 * failure.
 */
#include "core/records/server_op.h"

#include "core/records/base64.h"

namespace orv::records {

namespace server_op {
ORV_FIELD_CODEC(Create)
ORV_FIELD_CODEC(CreateChannel)
ORV_FIELD_CODEC(RenameChannel)
ORV_FIELD_CODEC(DeleteChannel)
ORV_FIELD_CODEC(CreateRole)
ORV_FIELD_CODEC(SetRolePermissions)
ORV_FIELD_CODEC(AssignRole)
ORV_FIELD_CODEC(UnassignRole)
ORV_FIELD_CODEC(SetOverride)
ORV_FIELD_CODEC(Kick)
ORV_FIELD_CODEC(Ban)
ORV_FIELD_CODEC(Unban)
ORV_FIELD_CODEC(Pin)
ORV_FIELD_CODEC(Unpin)
ORV_FIELD_CODEC(Admit)
ORV_FIELD_CODEC(AddEmoji)
ORV_FIELD_CODEC(RemoveEmoji)
}  // namespace server_op

void KindAndSeen::put(CompactWriter& w) const {
  const uint32_t index = static_cast<uint32_t>(ck->index());
  // The mark tells the reader that heads follow the fields: a CreateChannel is written as 1 alone
  // and as 33 with heads.
  w.variant(cs->empty() ? index : index + kSeenMark);
  std::visit([&](const auto& alt) { fields::put(w, alt); }, *ck);
  if (cs->empty()) return;
  w.length(cs->size());
  // The heads go out as given, so the caller must keep them strictly ascending and within
  // kMaxAlsoSeen, or get refuses the result.
  for (const Key32& head : *cs) fields::put(w, head);
}

CompactResult<void> KindAndSeen::get(CompactReader& r) const {
  constexpr uint32_t kKinds = static_cast<uint32_t>(std::variant_size_v<ServerOpKind>);
  uint32_t index = ORV_TRY(r.u32());
  const bool seen = index >= kSeenMark;
  // 33 becomes kind 1 with heads; 49 becomes 17, one past the last kind, and is refused below.
  if (seen) index -= kSeenMark;
  // Index 0 is the Create, which has nothing else to have seen.
  if (index >= kKinds || (seen && index == 0)) return Err(CompactError::kInvalidValue);
  ORV_TRY((fields::get_alternative<ServerOpKind, 0>(r, index, *k)));
  s->clear();
  if (!seen) return Ok();
  const uint64_t count = ORV_TRY(r.length());
  // A marked count of zero would give an operation without heads a second encoding.
  if (count == 0 || count > server_caps::kMaxAlsoSeen) return Err(CompactError::kInvalidValue);
  for (uint64_t i = 0; i < count; ++i) {
    Key32 head{};
    ORV_TRY(fields::get(r, head));
    if (!s->empty() && !(s->back() < head)) return Err(CompactError::kInvalidValue);
    s->push_back(head);
  }
  return Ok();
}

ORV_FIELD_CODEC(ServerOp)
ORV_FIELD_CODEC(ServerLogEntry)

void write_log_entries(CompactWriter& w, const std::vector<ServerLogEntry>& entries) {
  write_sequence(w, entries);
}

CompactResult<std::vector<ServerLogEntry>> read_log_entries(CompactReader& r) {
  return read_sequence<ServerLogEntry>(r);
}

ORV_FIELD_CODEC(ServerInvite)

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
  // The text bound counts whole groups of four: 1368 characters without padding decode to 1026
  // bytes, so 1025 and 1026 are still refused here.
  if (bytes->size() > kMaxInviteTokenBytes) {
    return Err(InviteTokenFailure{InviteTokenError::kTooLong, {}});
  }
  auto invite = decode_invite_token_bytes(*bytes);
  if (!invite.has_value()) return Err(InviteTokenFailure{InviteTokenError::kRecord, invite.error()});
  return std::move(invite).value();
}

}  // namespace orv::records
