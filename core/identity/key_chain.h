// The account's key chain: from the recovery phrase's entropy to the master
// seed, from the master seed to each identity's seed, and from an identity
// seed to the identity's keys; plus the device ids an installation uses.
//
// Every derivation is HKDF-SHA256 (extract with the salt, expand to 32
// bytes) so that every installation, the vault and the device link produce
// the same bytes from the same phrase:
//   master seed        salt "orvane/v1/recovery", ikm entropy, info "master-seed"
//   identity seed n    salt "orvane/v1", ikm master seed, info "identity/" || u32be(n)
//   Ed25519 seed       salt "orvane/v1/identity", ikm identity seed, info "ed25519"
//   X25519 secret      ... info "x25519"
//   storage key        ... info "storage"
//   account-state key  ... info "account-state"
// The BIP-39 seed function (PBKDF2 over the words) is deliberately not used:
// two spellings of the same entropy give the same master seed.
//
// All functions are pure (apart from the random source); any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"
#include "core/identity/recovery_phrase.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/storage/vault.h"

namespace orv::identity {

using records::EngineError;
using records::Id16;
using records::Key32;

using MasterSeed = SecretArray<32>;
using IdentitySeed = SecretArray<32>;

// Identity indexes: 0 is the main identity, 1 and 2 are burners.
inline constexpr uint32_t kMainIdentity = 0;

// key_chain_engine_error is the one conversion callers use: a bad phrase is
// InvalidInput "recovery phrase"; the other kinds are Crypto.
EngineError key_chain_engine_error(KeyChainError e);

inline constexpr std::string_view kRecoveryPhraseField = "recovery phrase";

// derive_master_seed is the master seed of a phrase's entropy.
Result<MasterSeed, KeyChainError> derive_master_seed(const RecoveryEntropy& entropy);
inline Result<MasterSeed, KeyChainError> derive_master_seed(const RecoveryPhrase& phrase) {
  return derive_master_seed(phrase.entropy());
}

// derive_identity_seed is identity n's seed on a device holding the master
// seed (the same derivation the vault uses when it is read).
Result<IdentitySeed, KeyChainError> derive_identity_seed(const MasterSeed& master, uint32_t n);

// IdentityKeys: one identity's keys, all derived from its seed and all wiped
// when the value is dropped. The Ed25519 public key is the identity's id
// everywhere (cards, device lists, mailboxes).
//
// Immutable once made; safe to read from several threads. Move-only; clone
// is the one explicit copy.
class IdentityKeys {
 public:
  IdentityKeys(IdentityKeys&&) noexcept = default;
  IdentityKeys& operator=(IdentityKeys&&) noexcept = default;

  const crypto::Ed25519KeyPair& signing() const { return signing_; }
  // identity_key is the identity's id.
  const Key32& identity_key() const { return signing_.public_key(); }
  const crypto::X25519SecretKey& x25519_secret() const { return x25519_; }
  // x25519_public_key is the identity's key-agreement key.
  Key32 x25519_public_key() const { return crypto::x25519_public_key(x25519_); }
  // storage_key is the root key of the identity's encrypted store.
  const SecretArray<32>& storage_key() const { return storage_; }
  // account_state_key seals the identity's account state for the relay.
  const SecretArray<32>& account_state_key() const { return account_state_; }

  IdentityKeys clone() const;

 private:
  friend Result<IdentityKeys, KeyChainError> derive_identity_keys(const IdentitySeed& seed);
  IdentityKeys(crypto::Ed25519KeyPair signing, crypto::X25519SecretKey x25519,
               SecretArray<32> storage, SecretArray<32> account_state)
      : signing_(std::move(signing)),
        x25519_(std::move(x25519)),
        storage_(std::move(storage)),
        account_state_(std::move(account_state)) {}

  crypto::Ed25519KeyPair signing_;
  crypto::X25519SecretKey x25519_;
  SecretArray<32> storage_;
  SecretArray<32> account_state_;
};

// derive_identity_keys runs the four derivations in table order; a failure
// at any step drops (and wipes) what was already derived.
Result<IdentityKeys, KeyChainError> derive_identity_keys(const IdentitySeed& seed);

// identity_keys_of is identity n's keys from the secret this installation
// holds: derived from the master seed, or from the seed a linked device was
// given for n. Every caller goes through it so that one failure reads the
// same everywhere: a seed that is not held, or a derivation that fails, is
// Crypto. Nothing the user typed is wrong then, so no input error is named.
Result<IdentityKeys, EngineError> identity_keys_of(const MasterSeed& master, uint32_t n);
Result<IdentityKeys, EngineError> identity_keys_of(const storage::VaultSecret& secret, uint32_t n);

// identity_x25519_public_key is keys.x25519_public_key(), by its table name.
inline Key32 identity_x25519_public_key(const IdentityKeys& keys) { return keys.x25519_public_key(); }

// new_device_id draws 16 bytes from the system random source; a failing
// source is EngineError Crypto.
Result<Id16, EngineError> new_device_id();

// identity_device_id is the device id identity n uses on this installation:
// the installation's id for n = 0; for a burner the first 16 bytes of BLAKE3
// keyed by the vault sub-key "burner-device-id" over the installation id and
// u32be(n), so burners on two installations, and two burners on one, never
// share an id. The sub-key is wiped after use.
Id16 identity_device_id(const SecretArray<32>& vault_key, const Id16& installation_device_id,
                        uint32_t n);

// checked_username applies the username rule to typed text (trimmed);
// InvalidInput "username" otherwise.
Result<records::Username, EngineError> checked_username(std::string_view typed);
// checked_account_name applies the account-name rule (trimmed, ASCII
// lower-cased); InvalidInput "account name" otherwise.
Result<records::AccountName, EngineError> checked_account_name(std::string_view typed);

}  // namespace orv::identity
