// Signature key pairs and key packages, kept in and read back from Storage.
#pragma once

#include <optional>

#include "core/base/result.h"
#include "core/crypto/ed25519.h"
#include "core/mls/messages.h"
#include "core/mls/storage.h"

namespace orv::mls {

// generate_signature_key makes an Ed25519 key pair and stores it under its
// public key; kCrypto when randomness fails.
Result<crypto::Ed25519KeyPair, Error> generate_signature_key(Storage& storage);
void store_signature_key(Storage& storage, const crypto::Ed25519KeyPair& key);
// load_signature_key finds a stored key pair by its public key (kNotFound).
Result<crypto::Ed25519KeyPair, Error> load_signature_key(const Storage& storage, ByteView public_key);

// KeyPackageUse: an ordinary package opens one Welcome; a last-resort one
// carries the last_resort extension (and names it in its leaf's
// capabilities) and stays usable after a Welcome opened with it.
enum class KeyPackageUse : uint8_t { kOnce, kLastResort };

// create_key_package builds and signs a key package with fresh init and leaf
// encryption keys, stores their private keys under its reference, and
// returns the bare KeyPackage encoding.
Result<Bytes, Error> create_key_package(Storage& storage, const crypto::Ed25519KeyPair& signer,
                                        const Credential& credential, const Lifetime& lifetime,
                                        KeyPackageUse use = KeyPackageUse::kOnce);

// is_last_resort: the package carries the last_resort extension.
bool is_last_resort(const KeyPackage& kp);

// validate_key_package parses a bare KeyPackage (nothing may follow it) and
// checks it: mls10, suite 0x0001, a key-package leaf whose capabilities cover
// that version, suite and its credential type, both signatures, an init key
// that differs from the leaf key, and, when now is given, the lifetime.
// Extensions it does not know are passed over; a last_resort extension
// must be empty.
Result<KeyPackage, Error> validate_key_package(ByteView bytes, std::optional<uint64_t> now_seconds);
Result<void, Error> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now_seconds);

// KeyPackagePrivate is what create_key_package stored for one key package.
struct KeyPackagePrivate {
  hpke::PrivateKey init_key;
  hpke::PrivateKey encryption_key;
  KeyPackage key_package;
};
Result<KeyPackagePrivate, Error> load_key_package_private(const Storage& storage, ByteView ref);
// store_key_package_private records the private keys of a key package made
// elsewhere (tests with published keys).
void store_key_package_private(Storage& storage, const KeyPackagePrivate& priv);

}  // namespace orv::mls
