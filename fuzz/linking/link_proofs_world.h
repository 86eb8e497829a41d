// The fixed keys of the link proofs target and its seed writer: an
// installation holding identities 0 to 3 of one master seed, the new
// device's signing key and the handshake hash of the link.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/identity/key_chain.h"
#include "core/linking/handshake.h"
#include "core/linking/mailbox.h"
#include "core/records/account.h"
#include "core/storage/vault.h"

namespace orv::fuzz_link {

inline constexpr uint32_t kHeldIdentities = 4;

inline const storage::VaultSecret& vault_secret() {
  static const storage::VaultSecret* s = [] {
    storage::MasterSeed master{SecretArray<32>::from(Bytes(32, 0x4c))};
    return new storage::VaultSecret(std::move(master));
  }();
  return *s;
}

// held_keys are identities 0 to 3, as identity_keys_of gives them.
inline const std::vector<identity::IdentityKeys>& held_keys() {
  static const auto* k = [] {
    auto* v = new std::vector<identity::IdentityKeys>;
    for (uint32_t i = 0; i < kHeldIdentities; ++i) {
      v->push_back(*identity::identity_keys_of(vault_secret(), i));
    }
    return v;
  }();
  return *k;
}

// device_key stands for the new device's Olm Ed25519 key.
inline const crypto::Ed25519KeyPair& device_key() {
  static const auto* k = new crypto::Ed25519KeyPair(
      crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, 0xd1))));
  return *k;
}

inline linking::LinkHandshakeHash handshake_hash(uint8_t b) {
  linking::LinkHandshakeHash h{};
  h.fill(b);
  return h;
}
inline constexpr uint8_t kLinkHash = 0x68;
inline constexpr uint8_t kOtherHash = 0x69;

// possession_message is what the device key signs for cert under hh.
inline Bytes possession_message(const linking::LinkHandshakeHash& hh,
                                const records::DeviceCert& cert) {
  Bytes body;
  records::encode_device_cert_body(cert, body);
  return linking::link_possession_message(hh, body);
}

}  // namespace orv::fuzz_link
