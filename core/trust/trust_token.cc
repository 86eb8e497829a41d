/*
 * Seals a signed capability to a recipient's X25519 key and opens such a token again. Both
 * directions derive the same associated data from sender and recipient, so a token presented under
 * another pair of identities does not authenticate. Opening checks length, authentication, version
 * byte and decoding in that order and gives nullopt at the first failure.
 */
#include "core/trust/trust_token.h"

#include <cstring>

#include "core/base/secret.h"
#include "core/records/engine_error.h"
#include "core/storage/keys.h"

namespace orv::trust {

std::array<uint8_t, kTrustTokenAadSize> trust_token_associated_data(const records::Key32& sender,
                                                                    const records::Key32& recipient) {
  // The label fills bytes 0 to 20, the sender 21 to 52 and the recipient 53 to 84. A label of
  // another length needs kTrustTokenAadSize changed with it.
  std::array<uint8_t, kTrustTokenAadSize> out{};
  std::memcpy(out.data(), kTrustTokenLabel.data(), kTrustTokenLabel.size());
  std::memcpy(out.data() + kTrustTokenLabel.size(), sender.data(), 32);
  std::memcpy(out.data() + kTrustTokenLabel.size() + 32, recipient.data(), 32);
  return out;
}

Result<Bytes, records::EngineError> seal_trust_token(const records::SignedCapability& capability,
                                                     const records::Key32& sender,
                                                     const records::Key32& recipient,
                                                     const crypto::X25519PublicKey& recipient_x25519) {
  Bytes plain = records::encode_versioned_exact(capability);
  auto aad = trust_token_associated_data(sender, recipient);
  auto sealed = storage::seal_box(recipient_x25519, aad, plain);
  // Wiped before the result is tested, so the plaintext is cleared on the failure path too.
  secure_wipe(plain.data(), plain.size());
  if (!sealed) return Err(records::EngineError::crypto());
  return std::move(sealed).value();
}

std::optional<records::SignedCapability> open_trust_token(const crypto::X25519SecretKey& my_x25519,
                                                          const records::Key32& me,
                                                          const records::Key32& sender,
                                                          ByteView token) {
  if (token.size() < storage::kSealedBoxMin) return std::nullopt;
  // Sender first, as in sealing; the other order would give different bytes.
  auto aad = trust_token_associated_data(sender, me);
  auto plain = storage::open_sealed_box(my_x25519, aad, token);
  if (!plain) return std::nullopt;
  // The SecretBuffer wipes the plaintext on every return.
  if (plain->empty() || plain->span()[0] != 1) return std::nullopt;
  auto cap = records::SignedCapability::from_versioned(plain->span());
  if (!cap) return std::nullopt;
  return std::move(cap).value();
}

}  // namespace orv::trust
