/*
 * Turns signed content into the public or private message of an epoch, and back. Public content
 * stays readable and, for member senders, carries a MAC under the membership key. Private content
 * is sealed with a key from the sender's ratchet in the secret tree; the leaf, generation and
 * reuse guard that identify this key are sealed apart, under a key derived from the ciphertext. A
 * receiver therefore opens the sender data first and uses it to find the content key. Both
 * directions build their associated data with the same helpers, so the two sides cannot drift
 * apart.
 */
#include "core/mls/framing.h"

#include <cstring>

#include "core/crypto/aead.h"
#include "core/crypto/random.h"

namespace orv::mls {
namespace {

// The auth data follows the signed bytes, so the tag also covers the signature and, for a commit,
// the confirmation tag. Both must be in place before membership_tag is called.
Bytes content_tbm(const AuthenticatedContent& content, const GroupContext& context) {
  Writer w;
  w.raw(content.to_be_signed(context));
  content.auth.encode(w, content.content.content_type());
  return w.bytes();
}

// These fields travel unencrypted in a PrivateMessage. Binding them here makes the sender data
// fail to open if one of them is altered.
Bytes sender_data_aad(ByteView group_id, uint64_t epoch, ContentType type) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  return w.bytes();
}

// Adds the authenticated data to the fields of sender_data_aad. It is sent unencrypted, so a
// changed byte in it has to make the content fail to open.
Bytes content_aad(ByteView group_id, uint64_t epoch, ContentType type, ByteView authenticated_data) {
  Writer w;
  w.opaque(group_id);
  w.u64(epoch);
  w.u8(static_cast<uint8_t>(type));
  w.opaque(authenticated_data);
  return w.bytes();
}

// XORs the guard into the first four nonce bytes and leaves the others: 0x10 with guard byte 0x03
// gives 0x13. If a generation is ever sealed twice, different guards still give different nonces.
std::array<uint8_t, kAeadNonceSize> guarded_nonce(const AeadNonce& nonce, const std::array<uint8_t, 4>& guard) {
  std::array<uint8_t, kAeadNonceSize> n;
  std::memcpy(n.data(), nonce.data(), kAeadNonceSize);
  for (int i = 0; i < 4; ++i) n[i] ^= guard[i];
  return n;
}

}  // namespace

Bytes membership_tag(const Secret& membership_key, const AuthenticatedContent& content, const GroupContext& context) {
  return mac(membership_key, content_tbm(content, context));
}

Result<PublicMessage, Error> protect_public(const AuthenticatedContent& content, const GroupContext& context,
                                            const Secret& membership_key) {
  if (content.wire_format != WireFormat::kPublicMessage) return Err(Error::kInvalid);
  PublicMessage m;
  m.content = content.content;
  m.auth = content.auth;
  // A sender outside the group does not hold the membership key, so its message carries no tag and
  // unprotect_public asks for none.
  if (content.content.sender.type == SenderType::kMember) m.membership_tag = membership_tag(membership_key, content, context);
  return m;
}

Result<AuthenticatedContent, Error> unprotect_public(const PublicMessage& message, const GroupContext& context,
                                                     const Secret& membership_key) {
  if (message.content.group_id != context.group_id || message.content.epoch != context.epoch) {
    return Err(Error::kWrongEpoch);
  }
  AuthenticatedContent c{WireFormat::kPublicMessage, message.content, message.auth};
  if (message.content.sender.type == SenderType::kMember) {
    Bytes want = membership_tag(membership_key, c, context);
    if (!constant_time_equal(want, message.membership_tag)) return Err(Error::kBadSignature);
  }
  return c;
}

Result<PrivateMessage, Error> protect_private(const AuthenticatedContent& content, const PrivateProtection& p,
                                              const std::array<uint8_t, 4>* reuse_guard) {
  if (content.wire_format != WireFormat::kPrivateMessage || content.content.sender.type != SenderType::kMember) {
    return Err(Error::kInvalid);
  }
  const FramedContent& fc = content.content;
  const ContentType type = fc.content_type();
  std::array<uint8_t, 4> guard{};
  if (reuse_guard != nullptr) {
    guard = *reuse_guard;
  } else if (!crypto::random_fill(guard)) {
    return Err(Error::kCrypto);
  }
  // Drawing the key moves the sender's ratchet on, so the generation is spent even if a later step
  // fails. The guard is drawn earlier so that missing randomness costs no generation.
  KeyAndNonce kn = ORV_TRY(p.secret_tree->next(fc.sender.index, type));

  Writer pt;
  fc.encode_body(pt);
  content.auth.encode(pt, type);
  Bytes plaintext = ORV_TRY(std::move(pt).finish());
  if (p.padding_block > 0) {
    // With a block of 128, 300 encoded bytes leave rem = 44, so 84 zeros bring them to 384; 256
    // bytes stay as they are. The AEAD tag comes on top.
    const size_t rem = plaintext.size() % p.padding_block;
    if (rem != 0) plaintext.resize(plaintext.size() + (p.padding_block - rem), 0);
  }
  auto nonce = guarded_nonce(kn.nonce, guard);
  auto ct = crypto::aes_gcm_seal(kn.key, nonce, content_aad(fc.group_id, fc.epoch, type, fc.authenticated_data),
                                 plaintext);
  secure_wipe(plaintext);
  if (!ct) return Err(Error::kCrypto);

  Writer sd;
  sd.u32(fc.sender.index);
  sd.u32(kn.generation);
  sd.raw(guard);
  AeadKey sd_key;
  AeadNonce sd_nonce;
  // The sender data key depends on the ciphertext, so the content has to be sealed first.
  sender_data_key_nonce(*p.sender_data_secret, *ct, sd_key, sd_nonce);
  auto esd = crypto::aes_gcm_seal(sd_key, sd_nonce, sender_data_aad(fc.group_id, fc.epoch, type), sd.bytes());
  if (!esd) return Err(Error::kCrypto);

  PrivateMessage m;
  m.group_id = fc.group_id;
  m.epoch = fc.epoch;
  m.content_type = type;
  m.authenticated_data = fc.authenticated_data;
  m.encrypted_sender_data = std::move(*esd);
  m.ciphertext = std::move(*ct);
  return m;
}

Result<SenderData, Error> decrypt_sender_data(const PrivateMessage& message, const Secret& sender_data_secret) {
  AeadKey sd_key;
  AeadNonce sd_nonce;
  sender_data_key_nonce(sender_data_secret, message.ciphertext, sd_key, sd_nonce);
  auto sd = crypto::aes_gcm_open(sd_key, sd_nonce, sender_data_aad(message.group_id, message.epoch, message.content_type),
                                 message.encrypted_sender_data);
  if (!sd) return Err(Error::kCrypto);
  Reader r(*sd);
  SenderData out;
  out.leaf = ORV_TRY(r.u32());
  out.generation = ORV_TRY(r.u32());
  ByteView guard = ORV_TRY(r.raw(4));
  // Leaf, generation and guard make 4 + 4 + 4 bytes; one byte more is refused.
  ORV_TRY(r.finish());
  std::memcpy(out.reuse_guard.data(), guard.data(), 4);
  return out;
}

Result<AuthenticatedContent, Error> unprotect_private(const PrivateMessage& message, ByteView expected_group,
                                                      uint64_t expected_epoch, const PrivateProtection& p) {
  // The four-iterator form of equal compares lengths too, so a group id that is only the beginning
  // of the other does not match.
  if (!std::equal(message.group_id.begin(), message.group_id.end(), expected_group.begin(), expected_group.end()) ||
      message.epoch != expected_epoch) {
    return Err(Error::kWrongEpoch);
  }
  const SenderData sd = ORV_TRY(decrypt_sender_data(message, *p.sender_data_secret));
  const uint32_t leaf = sd.leaf;
  const uint32_t generation = sd.generation;
  const std::array<uint8_t, 4> guard = sd.reuse_guard;

  // The generation is consumed only once the whole message checked out, so a
  // forged message cannot burn a key that the real one needs.
  SecretTree::Peeked peeked = ORV_TRY(p.secret_tree->peek(leaf, message.content_type, generation, p.ratchet));
  const KeyAndNonce& kn = peeked.key;
  auto nonce = guarded_nonce(kn.nonce, guard);
  auto pt = crypto::aes_gcm_open(
      kn.key, nonce, content_aad(message.group_id, message.epoch, message.content_type, message.authenticated_data),
      message.ciphertext);
  if (!pt) return Err(Error::kCrypto);

  Reader r(*pt);
  AuthenticatedContent c;
  c.wire_format = WireFormat::kPrivateMessage;
  c.content.group_id = message.group_id;
  c.content.epoch = message.epoch;
  c.content.sender = Sender::member(leaf);
  c.content.authenticated_data = message.authenticated_data;
  auto body = FramedContent::decode_body(r, message.content_type);
  if (!body) {
    secure_wipe(*pt);
    return Err(body.error());
  }
  c.content.content = std::move(*body);
  auto auth = FramedContentAuthData::decode(r, message.content_type);
  if (!auth) {
    secure_wipe(*pt);
    return Err(auth.error());
  }
  c.auth = std::move(*auth);
  // What the two decoders left unread is padding. It is checked before accept, so a message with
  // bad padding or a malformed body leaves its generation unspent.
  for (uint8_t b : r.rest()) {
    if (b != 0) {
      secure_wipe(*pt);
      return Err(Error::kMalformed);
    }
  }
  // The reader works on *pt in place, so the success path can wipe it only after the padding has
  // been read.
  secure_wipe(*pt);
  p.secret_tree->accept(leaf, message.content_type, std::move(peeked.after));
  return c;
}

}  // namespace orv::mls
