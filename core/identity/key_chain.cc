/*
 * Derives an account's keys in steps: recovery entropy gives a master seed, the master seed and an
 * index give an identity seed, and that seed gives four separate keys. identity_keys_of runs the
 * later steps from a master seed or from a vault secret that holds identity seeds instead. The
 * derivations are deterministic, so the same input gives the same keys again; new_device_id is the
 * one function here that draws random bytes. Device ids for further identities are computed from
 * the vault key, and typed names go to the records parsers.
 */
#include "core/identity/key_chain.h"

#include <cstring>

#include "core/crypto/blake3.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/storage/keys.h"

namespace orv::identity {
namespace {

// These labels are inputs to the derivation. Changing one byte changes each key derived from it,
// and data sealed under the old keys would no longer open.
constexpr std::string_view kRecoverySalt = "orvane/v1/recovery";
constexpr std::string_view kMasterSeedInfo = "master-seed";
constexpr std::string_view kIdentitySalt = "orvane/v1/identity";

// hkdf32 is HKDF-SHA256 to exactly 32 bytes; crypto's extract step keeps the
// pseudo-random key in wiped storage.
Result<SecretArray<32>, KeyChainError> hkdf32(std::string_view salt, ByteView ikm,
                                              std::string_view info) {
  auto out = crypto::hkdf_sha256(as_bytes(salt), ikm, as_bytes(info), 32);
  if (!out || out->size() != 32) return Err(KeyChainError::kCrypto);
  return SecretArray<32>::from(out->span());
}

}  // namespace

EngineError key_chain_engine_error(KeyChainError e) {
  // A bad phrase is something the user can correct, so it is reported against the input field; the
  // other errors become Crypto.
  if (e == KeyChainError::kBadPhrase) return EngineError::invalid_input(kRecoveryPhraseField);
  return EngineError::crypto();
}

Result<MasterSeed, KeyChainError> derive_master_seed(const RecoveryEntropy& entropy) {
  return hkdf32(kRecoverySalt, entropy, kMasterSeedInfo);
}

Result<IdentitySeed, KeyChainError> derive_identity_seed(const MasterSeed& master, uint32_t n) {
  auto seed = storage::derive_identity_seed(master, n);
  if (!seed) return Err(KeyChainError::kCrypto);
  return std::move(seed).value();
}

IdentityKeys IdentityKeys::clone() const {
  // Each secret is cloned by name, so a key added to the class has to be added here as well.
  return IdentityKeys(signing_.clone(), x25519_.clone(), storage_.clone(), account_state_.clone());
}

Result<IdentityKeys, KeyChainError> derive_identity_keys(const IdentitySeed& seed) {
  // The four calls share the salt and the seed, and the last argument alone keeps their results
  // apart. Two uses with the same label would get the same key.
  SecretArray<32> ed_seed = ORV_TRY(hkdf32(kIdentitySalt, seed, "ed25519"));
  SecretArray<32> x25519 = ORV_TRY(hkdf32(kIdentitySalt, seed, "x25519"));
  SecretArray<32> storage = ORV_TRY(hkdf32(kIdentitySalt, seed, "storage"));
  SecretArray<32> account_state = ORV_TRY(hkdf32(kIdentitySalt, seed, "account-state"));
  return IdentityKeys(crypto::Ed25519KeyPair::from_seed(ed_seed), std::move(x25519),
                      std::move(storage), std::move(account_state));
}

Result<IdentityKeys, EngineError> identity_keys_of(const MasterSeed& master, uint32_t n) {
  auto seed = derive_identity_seed(master, n);
  if (!seed) return Err(EngineError::crypto());
  auto keys = derive_identity_keys(*seed);
  if (!keys) return Err(EngineError::crypto());
  return std::move(keys).value();
}

Result<IdentityKeys, EngineError> identity_keys_of(const storage::VaultSecret& secret, uint32_t n) {
  // A master seed can derive a seed for index n, while the other form holds a fixed set. With
  // seeds for 0 and 2 only, index 1 fails as Crypto.
  if (const auto* master = std::get_if<storage::MasterSeed>(&secret)) return identity_keys_of(master->seed, n);
  auto seed = storage::identity_seed(secret, n);
  if (!seed) return Err(EngineError::crypto());
  auto keys = derive_identity_keys(*seed);
  if (!keys) return Err(EngineError::crypto());
  return std::move(keys).value();
}

Result<Id16, EngineError> new_device_id() {
  auto id = crypto::random_array<16>();
  if (!id) return Err(EngineError::crypto());
  return *id;
}

Id16 identity_device_id(const SecretArray<32>& vault_key, const Id16& installation_device_id,
                        uint32_t n) {
  if (n == kMainIdentity) return installation_device_id;
  const SecretArray<32> subkey = storage::burner_device_id_key(vault_key);
  // The 20 bytes are the installation's id (16) followed by n (4).
  std::array<uint8_t, 20> input{};
  std::memcpy(input.data(), installation_device_id.data(), 16);
  // Shifting writes n with its high byte first whatever the host's byte order, so the id is the
  // same on each platform: n = 258 gives 0, 0, 1, 2.
  input[16] = static_cast<uint8_t>(n >> 24);
  input[17] = static_cast<uint8_t>(n >> 16);
  input[18] = static_cast<uint8_t>(n >> 8);
  input[19] = static_cast<uint8_t>(n);
  const crypto::Blake3Digest digest = crypto::blake3_keyed(subkey.span(), input);
  Id16 out{};
  // The id is the first 16 bytes of the digest. The same vault key, installation id and n give it
  // again, so open_identity can recompute it on each open.
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

Result<records::Username, EngineError> checked_username(std::string_view typed) {
  return records::parse_username(typed);
}

Result<records::AccountName, EngineError> checked_account_name(std::string_view typed) {
  return records::normalize_account_name(typed);
}

}  // namespace orv::identity
