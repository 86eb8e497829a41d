// Public key types of the Olm library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"

namespace orv::olm {

// A Curve25519 public key as it travels: 32 raw bytes.
using Curve25519PublicKey = crypto::X25519PublicKey;
using Ed25519PublicKey = crypto::Ed25519PublicKey;
using Ed25519Signature = crypto::Ed25519Signature;

// SessionId names a session on both sides: SHA-256 of Alice's identity key,
// her base key and Bob's one-time key, so a pre-key message names the session
// it belongs to.
using SessionId = std::array<uint8_t, 32>;

// KeyId numbers an account's one-time and fallback keys. Ids are 64 bits,
// handed out in increasing order and never reused within an account.
struct KeyId {
  uint64_t value = 0;

  // text is the id's published form: the 8 big-endian bytes in unpadded
  // base64 (11 characters), e.g. id 1 is "AAAAAAAAAAE".
  std::string text() const;

  friend bool operator==(const KeyId&, const KeyId&) = default;
};

// OneTimeKey is the public half of a one-time or fallback key with its id.
struct OneTimeKey {
  KeyId id;
  Curve25519PublicKey key{};

  friend bool operator==(const OneTimeKey&, const OneTimeKey&) = default;
};

}  // namespace orv::olm
