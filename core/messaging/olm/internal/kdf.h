// The key derivations of the ratchet.
#pragma once

#include <array>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/messaging/olm/error.h"

namespace orv::olm::internal {

using ChainKey = SecretArray<32>;
using MessageKey = SecretArray<32>;
using RootKey = SecretArray<32>;

// advance_chain_key is HMAC(chain key, 0x02): the next chain key.
ChainKey advance_chain_key(const ChainKey& ck);
// message_key_of is HMAC(chain key, 0x01): the key of the message at this index.
MessageKey message_key_of(const ChainKey& ck);

struct RootAndChain {
  RootKey root;
  ChainKey chain;
};
// derive_root_and_chain is HKDF-SHA-256(salt, ikm, info) split into a new
// root key and chain key.
Result<RootAndChain, Error> derive_root_and_chain(ByteView salt, ByteView ikm, ByteView info);

// MessageKeys are the per-message AES key, HMAC key and IV:
// HKDF-SHA-256(no salt, message key, "OLM_KEYS", 80).
struct MessageKeys {
  SecretArray<32> aes_key;
  SecretArray<32> mac_key;
  SecretArray<16> iv;
};
Result<MessageKeys, Error> derive_message_keys(const MessageKey& mk);

// mac8 is the first eight bytes of HMAC-SHA-256 under the message's MAC key.
std::array<uint8_t, 8> mac8(const SecretArray<32>& mac_key, ByteView data);

}  // namespace orv::olm::internal
