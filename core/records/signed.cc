/*
 * Maps the crypto layer's Ed25519 result to record errors: kBadKey stays a bad key, and every
 * other failure becomes a bad signature.
 */
#include "core/records/signed.h"

namespace orv::records {

Result<void, RecordError> verify_ed25519(std::span<const uint8_t, 32> public_key, ByteView message,
                                         std::span<const uint8_t, 64> signature) {
  auto r = crypto::ed25519_verify(public_key, message, signature);
  if (r.has_value()) return Ok();
  if (r.error() == crypto::Error::kBadKey) return Err(RecordError::bad_key());
  return Err(RecordError::bad_signature());
}

}  // namespace orv::records
