/*
 * Ids and log heads come from hashing fields in a fixed order under a context string of their own,
 * while store keys are plain concatenations at fixed offsets. The record overloads encode the body
 * and pass it to the payload overloads, so both routes give equal results. Changing a field's
 * order or width changes the derived values and no longer matches rows already stored.
 */
#include "core/servers/derive.h"

#include "core/crypto/blake3.h"
#include "core/records/signing.h"
#include "core/servers/internal/hasher.h"

namespace orv::servers {

namespace {
// The body's offset in a signing payload: the label and its zero byte.
constexpr size_t kOpPayloadPrefix = records::label::kServerOp.size() + 1;
}  // namespace

// The payload must be the encoding of op.body, label included, since nothing here compares the
// two. With the label "orvane/v1/server-op" the first 20 bytes are skipped, and a shorter payload
// would put subspan out of range.
Key32 next_server_log_head_from_payload(const Key32& prev, ByteView payload, const SignedServerOp& op) {
  internal::DeriveKeyHasher h(context::kServerLog);
  h.update(prev);
  h.update_byte(records::kRecordVersion);
  h.update(payload.subspan(kOpPayloadPrefix));
  h.update(op.signer);
  h.update(op.signature);
  Key32 out{};
  h.finalize(out);
  return out;
}

Key32 next_server_log_head(const Key32& prev, const SignedServerOp& op) {
  const Bytes payload = records::server_op_payload(op.body);
  return next_server_log_head_from_payload(prev, payload, op);
}

// Unlike the log head, this hashes the whole payload, label included, and leaves the signature
// out.
Id16 derive_server_id_from_payload(const Key32& author, ByteView payload) {
  internal::DeriveKeyHasher h(context::kServerId);
  h.update(author);
  h.update(payload);
  Id16 out{};
  h.finalize(out);
  return out;
}

Id16 derive_server_id(const SignedServerOp& create) {
  const Bytes payload = records::server_op_payload(create.body);
  return derive_server_id_from_payload(create.signer, payload);
}

Id16 channel_room_id(const Id16& server, const Id16& seed) {
  internal::DeriveKeyHasher h(context::kChannelRoom);
  h.update(server);
  h.update(seed);
  Id16 out{};
  h.finalize(out);
  return out;
}

Key32 derive_invite_id(const SignedServerInvite& invite) {
  internal::DeriveKeyHasher h(context::kInviteId);
  h.update(invite.signer);
  h.update(records::server_invite_payload(invite.body));
  Key32 out{};
  h.finalize(out);
  return out;
}

// The highest byte goes first: n = 256 puts 1 in k[22] and 0 in k[23], so it sorts after n = 1.
std::array<uint8_t, 24> id_seq_key(const Id16& id, uint64_t n) {
  std::array<uint8_t, 24> k{};
  std::copy(id.begin(), id.end(), k.begin());
  for (size_t i = 0; i < 8; ++i) k[16 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return k;
}

// Layout: id in bytes 0 to 15, seq in 16 to 23, head in 24 to 55.
std::array<uint8_t, 56> server_log_entry_key(const Id16& server, uint64_t seq, const Key32& made) {
  std::array<uint8_t, 56> k{};
  const auto prefix = id_seq_key(server, seq);
  std::copy(prefix.begin(), prefix.end(), k.begin());
  std::copy(made.begin(), made.end(), k.begin() + 24);
  return k;
}

std::array<uint8_t, 48> id_digest_key(const Id16& id, ByteView bytes) {
  std::array<uint8_t, 48> k{};
  std::copy(id.begin(), id.end(), k.begin());
  const crypto::Blake3Digest d = crypto::blake3(bytes);
  std::copy(d.begin(), d.end(), k.begin() + 16);
  return k;
}

std::array<uint8_t, 48> server_member_key(const Id16& server, const Key32& identity) {
  std::array<uint8_t, 48> k{};
  std::copy(server.begin(), server.end(), k.begin());
  std::copy(identity.begin(), identity.end(), k.begin() + 16);
  return k;
}

}  // namespace orv::servers
