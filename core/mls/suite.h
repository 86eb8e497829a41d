// The cipher suite MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 (0x0001) and
// the labelled functions built on it.
//
// Every label is prefixed with "MLS 1.0 " inside these functions; callers pass
// the bare label ("joiner", "UpdatePathNode", ...). All functions are pure and
// safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/ed25519.h"
#include "core/mls/error.h"
#include "core/mls/hpke.h"

namespace orv::mls {

inline constexpr uint16_t kProtocolVersion = 1;  // mls10
inline constexpr uint16_t kCipherSuite = 0x0001;
inline constexpr uint16_t kSignatureScheme = 0x0807;  // ed25519
inline constexpr size_t kHashSize = 32;                // Nh
inline constexpr size_t kAeadKeySize = 16;             // Nk
inline constexpr size_t kAeadNonceSize = 12;           // Nn

// Secret is every Nh-sized secret of the key schedule and the trees.
using Secret = SecretArray<kHashSize>;
using AeadKey = SecretArray<kAeadKeySize>;
using AeadNonce = SecretArray<kAeadNonceSize>;

// hash is SHA-256.
Bytes hash(ByteView data);
// mac is HMAC-SHA256.
Bytes mac(ByteView key, ByteView data);
// extract is HKDF-Extract(salt, ikm).
Secret extract(ByteView salt, ByteView ikm);

// expand_with_label is ExpandWithLabel(secret, label, context, length); kCrypto
// past the HKDF output limit.
Result<SecretBuffer, Error> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                              size_t length);
// expand_secret is ExpandWithLabel with length Nh.
Secret expand_secret(ByteView secret, std::string_view label, ByteView context);
// derive_secret is DeriveSecret(secret, label).
Secret derive_secret(ByteView secret, std::string_view label);
// derive_tree_secret is DeriveTreeSecret(secret, label, generation, length).
Result<SecretBuffer, Error> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                               size_t length);

// ref_hash is RefHash(label, value); the label is used as given.
Bytes ref_hash(std::string_view label, ByteView value);
// make_key_package_ref and make_proposal_ref hash a serialized KeyPackage or
// AuthenticatedContent into its reference.
Bytes make_key_package_ref(ByteView key_package);
Bytes make_proposal_ref(ByteView authenticated_content);

// sign_with_label signs SignContent{label, content} with Ed25519.
Bytes sign_with_label(const crypto::Ed25519KeyPair& key, std::string_view label, ByteView content);
// verify_with_label checks such a signature; a key or signature of the wrong
// length, or one that does not verify, is kBadSignature.
Result<void, Error> verify_with_label(ByteView public_key, std::string_view label, ByteView content,
                                      ByteView signature);

// HpkeCiphertext on the wire: kem_output<V> ciphertext<V>.
struct HpkeCiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  bool operator==(const HpkeCiphertext&) const = default;
};

// encrypt_with_label seals plaintext to public_key with info
// EncryptContext{label, context} and empty aad. ephemeral fixes the
// encapsulation key for known-answer tests.
Result<HpkeCiphertext, Error> encrypt_with_label(ByteView public_key, std::string_view label,
                                                 ByteView context, ByteView plaintext,
                                                 const hpke::PrivateKey* ephemeral = nullptr);
// decrypt_with_label opens it; a wrong key or tampered input is kCrypto.
Result<SecretBuffer, Error> decrypt_with_label(const hpke::PrivateKey& private_key, std::string_view label,
                                               ByteView context, const HpkeCiphertext& ct);

// derive_key_pair is the HPKE DeriveKeyPair of a node secret.
hpke::KeyPair derive_key_pair(ByteView secret);

}  // namespace orv::mls
