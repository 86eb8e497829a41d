/*
 * Steps a chain key and draws message keys from it with HMAC-SHA-256, and expands secrets with
 * HKDF-SHA-256 into root, chain, cipher and MAC keys. A message key goes through
 * derive_message_keys, whose mac_key is what mac8 takes.
 */
#include "core/messaging/olm/internal/kdf.h"

#include <algorithm>

#include "core/crypto/hash.h"

namespace orv::olm::internal {
namespace {

// The digest is itself key material, so the local copy is wiped once out holds it.
SecretArray<32> hmac_one_byte(const SecretArray<32>& key, uint8_t byte) {
  auto d = crypto::hmac_sha256(key, ByteView(&byte, 1));
  SecretArray<32> out(std::span<const uint8_t, 32>(d.data(), 32));
  secure_wipe(d);
  return out;
}

constexpr uint8_t kOlmKeys[] = {'O', 'L', 'M', '_', 'K', 'E', 'Y', 'S'};

}  // namespace

ChainKey advance_chain_key(const ChainKey& ck) { return hmac_one_byte(ck, 0x02); }
// The byte differs from the one above, so a message key does not reveal the next chain key made
// from the same ck.
MessageKey message_key_of(const ChainKey& ck) { return hmac_one_byte(ck, 0x01); }

Result<RootAndChain, Error> derive_root_and_chain(ByteView salt, ByteView ikm, ByteView info) {
  auto okm = crypto::hkdf_sha256(salt, ikm, info, 64);
  if (!okm) return Err(Error::kInternal);
  const auto& b = okm.value();
  return RootAndChain{RootKey(std::span<const uint8_t, 32>(b.data(), 32)),
                      ChainKey(std::span<const uint8_t, 32>(b.data() + 32, 32))};
}

Result<MessageKeys, Error> derive_message_keys(const MessageKey& mk) {
  // The 80 bytes are cut as 32 + 32 + 16, so the length and the offsets below must change
  // together.
  auto okm = crypto::hkdf_sha256({}, mk, ByteView(kOlmKeys), 80);
  if (!okm) return Err(Error::kInternal);
  const auto& b = okm.value();
  return MessageKeys{SecretArray<32>(std::span<const uint8_t, 32>(b.data(), 32)),
                     SecretArray<32>(std::span<const uint8_t, 32>(b.data() + 32, 32)),
                     SecretArray<16>(std::span<const uint8_t, 16>(b.data() + 64, 16))};
}

std::array<uint8_t, 8> mac8(const SecretArray<32>& mac_key, ByteView data) {
  auto d = crypto::hmac_sha256(mac_key, data);
  std::array<uint8_t, 8> out{};
  std::copy_n(d.begin(), 8, out.begin());
  secure_wipe(d);
  return out;
}

}  // namespace orv::olm::internal
