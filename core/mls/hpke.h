// HPKE (RFC 9180) for one suite: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, in all four modes, with the secret exporter.
//
// Nothing here knows about MLS. Contexts are single-owner values: a sender
// context seals with increasing sequence numbers and a receiver context opens
// them; neither may be shared between threads without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/mls/error.h"

namespace orv::mls::hpke {

inline constexpr uint16_t kKemId = 0x0020;
inline constexpr uint16_t kKdfId = 0x0001;
inline constexpr uint16_t kAeadId = 0x0001;
inline constexpr size_t kPublicKeySize = 32;  // Npk = Nenc
inline constexpr size_t kSecretKeySize = 32;  // Nsk
inline constexpr size_t kKeySize = 16;        // Nk
inline constexpr size_t kNonceSize = 12;      // Nn
inline constexpr size_t kHashSize = 32;       // Nh

enum class Mode : uint8_t { kBase = 0, kPsk = 1, kAuth = 2, kAuthPsk = 3 };

using PrivateKey = SecretArray<kSecretKeySize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;

struct KeyPair {
  PrivateKey private_key;
  PublicKey public_key{};
};

// derive_key_pair is DeriveKeyPair(ikm): deterministic, any ikm length.
KeyPair derive_key_pair(ByteView ikm);
// generate_key_pair draws a fresh pair, or kCrypto when randomness fails.
Result<KeyPair, Error> generate_key_pair();
// public_key_of computes the public key of a private key.
PublicKey public_key_of(const PrivateKey& sk);
// parse_public_key checks the length of a serialized public key.
Result<PublicKey, Error> parse_public_key(ByteView bytes);

// Context is an HPKE encryption context after setup.
class Context {
 public:
  // seal encrypts under the next sequence number.
  Result<Bytes, Error> seal(ByteView aad, ByteView plaintext);
  // open decrypts under the next sequence number; a failed tag is kCrypto and
  // does not advance the sequence.
  Result<Bytes, Error> open(ByteView aad, ByteView ciphertext);
  // export_secret is Export(exporter_context, length), length up to 255*Nh.
  Result<SecretBuffer, Error> export_secret(ByteView exporter_context, size_t length) const;

  // For known-answer tests only.
  ByteView key() const { return key_; }
  ByteView base_nonce() const { return base_nonce_; }
  ByteView exporter_secret() const { return exporter_secret_; }

 private:
  friend struct ContextBuilder;
  Context() = default;
  std::array<uint8_t, kNonceSize> nonce() const;
  SecretArray<kKeySize> key_;
  SecretArray<kNonceSize> base_nonce_;
  SecretArray<kHashSize> exporter_secret_;
  uint64_t seq_ = 0;
};

// SetupOptions selects the mode: a psk (with its id) and/or a sender key pair
// (auth). Both psk and psk_id must be given together.
struct SetupOptions {
  ByteView psk;
  ByteView psk_id;
  const PrivateKey* sender_private = nullptr;  // auth modes, sender side
  std::optional<PublicKey> sender_public;      // auth modes, receiver side
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// setup_sender encapsulates to pk_r. With ephemeral set, that key pair is used
// instead of a fresh one (known-answer tests); otherwise a fresh one is drawn.
Result<SenderSetup, Error> setup_sender(ByteView pk_r, ByteView info, const SetupOptions& options = {},
                                        const PrivateKey* ephemeral = nullptr);
// setup_receiver decapsulates enc with sk_r.
Result<Context, Error> setup_receiver(ByteView enc, const PrivateKey& sk_r, ByteView info,
                                      const SetupOptions& options = {});

// seal_base / open_base are the single-shot base-mode forms.
struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
Result<Sealed, Error> seal_base(ByteView pk_r, ByteView info, ByteView aad, ByteView plaintext,
                                const PrivateKey* ephemeral = nullptr);
Result<Bytes, Error> open_base(ByteView enc, const PrivateKey& sk_r, ByteView info, ByteView aad,
                               ByteView ciphertext);

}  // namespace orv::mls::hpke
