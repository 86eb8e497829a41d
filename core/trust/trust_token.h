// Trust tokens: a SignedCapability sealed to the recipient identity's X25519
// key, bound to sender and recipient through the associated data
//   "orvane/v1/trust-token" (21) | sender [32] | recipient [32]   (85 bytes).
// Pure functions; any thread.
#pragma once

#include <array>
#include <optional>

#include "core/base/result.h"
#include "core/crypto/x25519.h"
#include "core/records/names.h"
#include "core/records/trust.h"

namespace orv::trust {

inline constexpr std::string_view kTrustTokenLabel = "orvane/v1/trust-token";
inline constexpr size_t kTrustTokenAadSize = 85;

std::array<uint8_t, kTrustTokenAadSize> trust_token_associated_data(const records::Key32& sender,
                                                                    const records::Key32& recipient);

// seal_trust_token seals the capability's byte form for `recipient`
// (identity key) to its X25519 key. Fails only when the crypto layer does.
Result<Bytes, records::EngineError> seal_trust_token(const records::SignedCapability& capability,
                                                     const records::Key32& sender,
                                                     const records::Key32& recipient,
                                                     const crypto::X25519PublicKey& recipient_x25519);

// open_trust_token opens a token from `sender` with this identity's key
// (`me`, `my_x25519`). Refused (nullopt) when it does not authenticate, or
// its plaintext is empty, has another version byte, does not decode or has
// bytes left over. The signature is not checked here; the book does that.
// The plaintext is wiped before it is released.
std::optional<records::SignedCapability> open_trust_token(const crypto::X25519SecretKey& my_x25519,
                                                          const records::Key32& me,
                                                          const records::Key32& sender,
                                                          ByteView token);

}  // namespace orv::trust
