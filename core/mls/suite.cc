/*
 * Builds the labelled MLS operations on SHA-256, HKDF, Ed25519 and HPKE. Each one serializes its
 * label and context or content into a single byte string and hands that to the primitive, so a
 * result made under one label does not serve under another. Secret derivations all pass through
 * expand_with_label, while signing and encryption have their own builders, shared by both
 * directions so that the two sides produce identical bytes. No state is kept between calls.
 */
#include "core/mls/suite.h"

#include "core/crypto/hash.h"
#include "core/mls/codec.h"

namespace orv::mls {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

// Writes one length-prefixed vector without joining the strings first: for "joiner" the length is
// 8 + 6 = 14, followed by the prefix and the label.
void write_label(Writer& w, std::string_view label) {
  w.varint(kLabelPrefix.size() + label.size());
  w.raw(as_bytes(kLabelPrefix));
  w.raw(as_bytes(label));
}

}  // namespace

Bytes hash(ByteView data) {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

Bytes mac(ByteView key, ByteView data) {
  auto d = crypto::hmac_sha256(key, data);
  return Bytes(d.begin(), d.end());
}

Secret extract(ByteView salt, ByteView ikm) { return crypto::hkdf_sha256_extract(salt, ikm); }

Result<SecretBuffer, Error> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                              size_t length) {
  // The length is also written into the info as 16 bits, and the cast below would turn 0x10010
  // into 0x0010. The tighter HKDF-SHA256 limit of 255 * 32 = 8160 bytes is left to the expansion,
  // whose error becomes kCrypto too.
  if (length > 0xffff) return Err(Error::kCrypto);
  Writer w;
  w.u16(static_cast<uint16_t>(length));
  write_label(w, label);
  w.opaque(context);
  Bytes info = ORV_TRY(std::move(w).finish());
  return crypto::hkdf_sha256_expand(secret, info, length).transform_error([](crypto::Error) {
    return Error::kCrypto;
  });
}

Secret expand_secret(ByteView secret, std::string_view label, ByteView context) {
  // Nh bytes never exceed the HKDF limit, and the context of every caller fits
  // a vector, so the expansion cannot fail.
  auto out = expand_with_label(secret, label, context, kHashSize);
  if (!out) return Secret();
  return Secret::from(*out);
}

// The empty context is still written, as a vector of length zero.
Secret derive_secret(ByteView secret, std::string_view label) { return expand_secret(secret, label, {}); }

Result<SecretBuffer, Error> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                               size_t length) {
  // The generation is a fixed four-byte big-endian context on every platform: 258 becomes 00 00 01
  // 02.
  const uint8_t ctx[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                          static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, ctx, length);
}

// Unlike write_label this adds no prefix, which is why the two callers below spell out "MLS 1.0 "
// themselves.
Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  w.opaque(as_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

Bytes make_key_package_ref(ByteView key_package) { return ref_hash("MLS 1.0 KeyPackage Reference", key_package); }

Bytes make_proposal_ref(ByteView authenticated_content) {
  return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

static Bytes sign_content(std::string_view label, ByteView content) {
  Writer w;
  write_label(w, label);
  w.opaque(content);
  return std::move(w).release();
}

Bytes sign_with_label(const crypto::Ed25519KeyPair& key, std::string_view label, ByteView content) {
  auto sig = key.sign(sign_content(label, content));
  return Bytes(sig.begin(), sig.end());
}

Result<void, Error> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                      ByteView signature) {
  // The lengths must be checked before the fixed-size spans below are built, since constructing
  // those from a shorter buffer is undefined.
  if (public_key.size() != 32 || signature.size() != 64) return Err(Error::kBadSignature);
  auto ok = crypto::ed25519_verify(std::span<const uint8_t, 32>(public_key.data(), 32), sign_content(label, content),
                                   std::span<const uint8_t, 64>(signature.data(), 64));
  if (!ok) return Err(Error::kBadSignature);
  return Ok();
}

static Bytes encrypt_context(std::string_view label, ByteView context) {
  Writer w;
  write_label(w, label);
  w.opaque(context);
  return std::move(w).release();
}

Result<HpkeCiphertext, Error> encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext,
                                                 const hpke::PrivateKey* ephemeral) {
  // Label and context enter as the HPKE info, which feeds the key schedule, so opening with a
  // different label or context derives another key and fails.
  auto sealed = ORV_TRY(hpke::seal_base(public_key, encrypt_context(label, context), {}, plaintext, ephemeral));
  return HpkeCiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Result<SecretBuffer, Error> decrypt_with_label(const hpke::PrivateKey& private_key, std::string_view label,
                                               ByteView context, const HpkeCiphertext& ct) {
  Bytes pt = ORV_TRY(hpke::open_base(ct.kem_output, private_key, encrypt_context(label, context), {}, ct.ciphertext));
  SecretBuffer out(pt);
  // The opened plaintext arrives in an ordinary buffer, so it is wiped once the secret buffer
  // holds its own copy.
  secure_wipe(pt);
  return out;
}

hpke::KeyPair derive_key_pair(ByteView secret) { return hpke::derive_key_pair(secret); }

}  // namespace orv::mls
