/*
 * Derives matching encryption contexts for a sender and a receiver from X25519 key agreement, then
 * seals and opens messages under them. Both setup functions collect the DH output and the public
 * keys involved, turn them into a shared secret with extract_and_expand, and hand that to
 * ContextBuilder::build, which fills the key, base nonce and exporter secret. The two sides agree
 * only when they feed in the same bytes in the same order. After setup only seq_ changes, so
 * messages must be opened in the order they were sealed.
 */
#include "core/mls/hpke.h"

#include <cstring>

#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"

namespace orv::mls::hpke {

// ContextBuilder runs the key schedule and fills a Context.
struct ContextBuilder {
  static Result<Context, Error> build(Mode mode, ByteView shared_secret, ByteView info, ByteView psk,
                                      ByteView psk_id);
};

namespace {

constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
// Spells kKemId, kKdfId and kAeadId big-endian after the tag, so it has to change together with
// them. kKemSuite carries the KEM id alone, which keeps KEM derivations apart from those of the
// key schedule.
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersion = "HPKE-v1";

// Puts version, suite and label in front of ikm before extracting, so the same ikm under another
// label or suite yields an unrelated key.
SecretArray<32> labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBuffer input(kVersion.size() + suite.size() + label.size() + ikm.size());
  uint8_t* p = input.data();
  std::memcpy(p, kVersion.data(), kVersion.size());
  p += kVersion.size();
  std::memcpy(p, suite.data(), suite.size());
  p += suite.size();
  std::memcpy(p, label.data(), label.size());
  p += label.size();
  // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!ikm.empty()) std::memcpy(p, ikm.data(), ikm.size());
  return crypto::hkdf_sha256_extract(salt, input);
}

Result<SecretBuffer, Error> labeled_expand(ByteView suite, ByteView prk, std::string_view label,
                                           ByteView info, size_t length) {
  // The length is written into a two-byte big-endian prefix, so a larger value would be cut off. A
  // length of 32 is encoded as 00 20.
  if (length > 0xffff) return Err(Error::kCrypto);
  Bytes full;
  full.reserve(2 + kVersion.size() + suite.size() + label.size() + info.size());
  full.push_back(static_cast<uint8_t>(length >> 8));
  full.push_back(static_cast<uint8_t>(length));
  append(full, as_bytes(kVersion));
  append(full, suite);
  append(full, as_bytes(label));
  append(full, info);
  return crypto::hkdf_sha256_expand(prk, full, length).transform_error([](crypto::Error) {
    return Error::kCrypto;
  });
}

Result<SecretArray<32>, Error> dh(const PrivateKey& sk, ByteView pk) {
  // Must come before the fixed-size span is formed, since a 32-byte span over a shorter view is
  // undefined behaviour.
  if (pk.size() != kPublicKeySize) return Err(Error::kCrypto);
  return crypto::x25519(sk, std::span<const uint8_t, 32>(pk.data(), 32)).transform_error([](crypto::Error) {
    return Error::kCrypto;
  });
}

Result<SecretArray<32>, Error> extract_and_expand(ByteView dh_bytes, ByteView kem_context) {
  SecretArray<32> prk = labeled_extract(kKemSuite, {}, "eae_prk", dh_bytes);
  SecretBuffer ss = ORV_TRY(labeled_expand(kKemSuite, prk, "shared_secret", kem_context, kHashSize));
  return SecretArray<32>::from(ss);
}

Result<void, Error> check_psk(Mode mode, ByteView psk, ByteView psk_id) {
  const bool got_psk = !psk.empty();
  const bool got_id = !psk_id.empty();
  // A psk without its id, or an id without its psk, is refused before the mode is looked at.
  if (got_psk != got_id) return Err(Error::kCrypto);
  const bool psk_mode = mode == Mode::kPsk || mode == Mode::kAuthPsk;
  if (got_psk != psk_mode) return Err(Error::kCrypto);
  return Ok();
}

Mode mode_of(const SetupOptions& o, bool auth) {
  // Either half alone selects a psk mode, so an incomplete pair reaches check_psk and fails there
  // instead of quietly running as base mode.
  const bool psk = !o.psk.empty() || !o.psk_id.empty();
  if (auth) return psk ? Mode::kAuthPsk : Mode::kAuth;
  return psk ? Mode::kPsk : Mode::kBase;
}

}  // namespace

KeyPair derive_key_pair(ByteView ikm) {
  SecretArray<32> prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
  // Nsk fits well inside one HKDF block, so the expansion cannot fail.
  auto sk = labeled_expand(kKemSuite, prk, "sk", {}, kSecretKeySize);
  KeyPair kp;
  if (sk) kp.private_key = PrivateKey::from(*sk);
  kp.public_key = public_key_of(kp.private_key);
  return kp;
}

Result<KeyPair, Error> generate_key_pair() {
  auto ikm = crypto::random_secret<32>();
  if (!ikm) return Err(Error::kCrypto);
  return derive_key_pair(*ikm);
}

PublicKey public_key_of(const PrivateKey& sk) { return crypto::x25519_public_key(sk); }

Result<PublicKey, Error> parse_public_key(ByteView bytes) {
  if (bytes.size() != kPublicKeySize) return Err(Error::kCrypto);
  PublicKey pk;
  std::memcpy(pk.data(), bytes.data(), kPublicKeySize);
  return pk;
}

Result<Context, Error> ContextBuilder::build(Mode mode, ByteView shared_secret, ByteView info,
                                             ByteView psk, ByteView psk_id) {
  ORV_TRY(check_psk(mode, psk, psk_id));
  SecretArray<32> psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", psk_id);
  SecretArray<32> info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
  Bytes ksc;
  // The schedule context is 1 + 32 + 32 = 65 bytes. It goes into all three expansions below, so a
  // difference in mode, psk id or info changes the key, the nonce and the exporter secret alike.
  ksc.push_back(static_cast<uint8_t>(mode));
  append(ksc, psk_id_hash);
  append(ksc, info_hash);
  // The shared secret is the salt here and the psk is the input key material; without a psk that
  // input is empty.
  SecretArray<32> secret = labeled_extract(kHpkeSuite, shared_secret, "secret", psk);
  SecretBuffer key = ORV_TRY(labeled_expand(kHpkeSuite, secret, "key", ksc, kKeySize));
  SecretBuffer nonce = ORV_TRY(labeled_expand(kHpkeSuite, secret, "base_nonce", ksc, kNonceSize));
  SecretBuffer exp = ORV_TRY(labeled_expand(kHpkeSuite, secret, "exp", ksc, kHashSize));
  Context c;
  c.key_ = SecretArray<kKeySize>::from(key);
  c.base_nonce_ = SecretArray<kNonceSize>::from(nonce);
  c.exporter_secret_ = SecretArray<kHashSize>::from(exp);
  return c;
}

// XORs seq_ big-endian into the last eight of the twelve bytes; the first four stay as in the base
// nonce. With seq_ = 258 (0x0102), byte 11 is XORed with 0x02 and byte 10 with 0x01.
std::array<uint8_t, kNonceSize> Context::nonce() const {
  std::array<uint8_t, kNonceSize> n;
  std::memcpy(n.data(), base_nonce_.data(), kNonceSize);
  for (int i = 0; i < 8; ++i) n[kNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

Result<Bytes, Error> Context::seal(ByteView aad, ByteView plaintext) {
  // Stopping at the maximum keeps seq_ from wrapping to 0, which would repeat a nonce under the
  // same key.
  if (seq_ == UINT64_MAX) return Err(Error::kCrypto);
  auto n = nonce();
  auto ct = crypto::aes_gcm_seal(key_, n, aad, plaintext);
  if (!ct) return Err(Error::kCrypto);
  ++seq_;
  return std::move(*ct);
}

Result<Bytes, Error> Context::open(ByteView aad, ByteView ciphertext) {
  if (seq_ == UINT64_MAX) return Err(Error::kCrypto);
  auto n = nonce();
  auto pt = crypto::aes_gcm_open(key_, n, aad, ciphertext);
  if (!pt) return Err(Error::kCrypto);
  // Reached only after the tag verified, so a corrupted message leaves the receiver in place and
  // the genuine one still opens.
  ++seq_;
  return std::move(*pt);
}

Result<SecretBuffer, Error> Context::export_secret(ByteView exporter_context, size_t length) const {
  // HKDF yields at most 255 blocks of hash output, here 255 * 32 = 8160 bytes.
  if (length > 255 * kHashSize) return Err(Error::kCrypto);
  return labeled_expand(kHpkeSuite, exporter_secret_, "sec", exporter_context, length);
}

Result<SenderSetup, Error> setup_sender(ByteView pk_r, ByteView info, const SetupOptions& options,
                                        const PrivateKey* ephemeral) {
  if (pk_r.size() != kPublicKeySize) return Err(Error::kCrypto);
  KeyPair eph;
  if (ephemeral != nullptr) {
    eph.private_key = ephemeral->clone();
    eph.public_key = public_key_of(eph.private_key);
  } else {
    eph = ORV_TRY(generate_key_pair());
  }
  const bool auth = options.sender_private != nullptr;
  SecretBuffer dh_bytes(auth ? 64 : 32);
  {
    SecretArray<32> d = ORV_TRY(dh(eph.private_key, pk_r));
    std::memcpy(dh_bytes.data(), d.data(), 32);
  }
  Bytes kem_context(eph.public_key.begin(), eph.public_key.end());
  append(kem_context, pk_r);
  if (auth) {
    // The sender's static DH fills the second half, after the ephemeral one. setup_receiver uses
    // the same layout, and swapping the halves on one side would give different secrets.
    SecretArray<32> d = ORV_TRY(dh(*options.sender_private, pk_r));
    std::memcpy(dh_bytes.data() + 32, d.data(), 32);
    append(kem_context, public_key_of(*options.sender_private));
  }
  SecretArray<32> ss = ORV_TRY(extract_and_expand(dh_bytes, kem_context));
  Context c = ORV_TRY(ContextBuilder::build(mode_of(options, auth), ss, info, options.psk, options.psk_id));
  return SenderSetup{Bytes(eph.public_key.begin(), eph.public_key.end()), std::move(c)};
}

Result<Context, Error> setup_receiver(ByteView enc, const PrivateKey& sk_r, ByteView info,
                                      const SetupOptions& options) {
  if (enc.size() != kPublicKeySize) return Err(Error::kCrypto);
  // The receiver enters an auth mode through sender_public, the sender through sender_private. If
  // only one side sets its field, the mode byte and DH input differ and nothing opens.
  const bool auth = options.sender_public.has_value();
  SecretBuffer dh_bytes(auth ? 64 : 32);
  {
    SecretArray<32> d = ORV_TRY(dh(sk_r, enc));
    std::memcpy(dh_bytes.data(), d.data(), 32);
  }
  PublicKey pk_r = public_key_of(sk_r);
  // Same order as the sender: ephemeral key, recipient key, then the sender's static key in auth
  // modes.
  Bytes kem_context(enc.begin(), enc.end());
  append(kem_context, pk_r);
  if (auth) {
    SecretArray<32> d = ORV_TRY(dh(sk_r, *options.sender_public));
    std::memcpy(dh_bytes.data() + 32, d.data(), 32);
    append(kem_context, *options.sender_public);
  }
  SecretArray<32> ss = ORV_TRY(extract_and_expand(dh_bytes, kem_context));
  return ContextBuilder::build(mode_of(options, auth), ss, info, options.psk, options.psk_id);
}

Result<Sealed, Error> seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext,
                                const PrivateKey* ephemeral) {
  // Each call sets up its own context, so the message is sealed at sequence 0, which is where the
  // new context in open_base starts.
  SenderSetup s = ORV_TRY(setup_sender(pk_r, info, {}, ephemeral));
  Bytes ct = ORV_TRY(s.context.seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

Result<Bytes, Error> open_base(ByteView enc, const PrivateKey& sk_r, ByteView info, ByteView aad,
                               ByteView ciphertext) {
  Context c = ORV_TRY(setup_receiver(enc, sk_r, info));
  return c.open(aad, ciphertext);
}

}  // namespace orv::mls::hpke
