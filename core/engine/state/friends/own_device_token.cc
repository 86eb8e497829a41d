#include "core/engine/state/friends/own_device_token.h"

#include "core/crypto/blake3.h"

namespace orv::engine {

SecretArray<32> own_device_token_key(const UnlockedSession& session) {
  // blake3_derive_key reads the key in place; no copy of it is left behind.
  return crypto::blake3_derive_key(kOwnDeviceTokenContext,
                                   session.identity().keys.account_state_key().span());
}

std::optional<records::Key32> own_device_bearer_token(UnlockedSession& session) {
  auto marker =
      session.identity().store->kv_get(kOwnDeviceTokenNamespace, as_bytes(kOwnDeviceTokenInUseKey));
  if (!marker || !marker->has_value()) return std::nullopt;
  SecretArray<32> key = own_device_token_key(session);
  return records::derive_bearer_token(key.span());
}

}  // namespace orv::engine
