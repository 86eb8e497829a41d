/*
 * Turns a record error into short text for test output, and draws 32 random secret bytes,
 * reporting a failed draw as the engine's crypto error.
 */
#include "core/records/record_error.h"

#include "core/crypto/random.h"
#include "core/records/versioned.h"

namespace orv::records {

std::string to_string(const RecordError& e) {
  switch (e.kind) {
    case RecordErrorKind::kEncode:
      return "Encode";
    case RecordErrorKind::kMalformed:
      return "Malformed";
    case RecordErrorKind::kUnsupportedVersion:
      return "UnsupportedVersion(" + std::to_string(e.version) + ")";
    case RecordErrorKind::kEmpty:
      return "Empty";
    case RecordErrorKind::kBadSignature:
      return "BadSignature";
    case RecordErrorKind::kWrongSigner:
      return "WrongSigner";
    case RecordErrorKind::kBadKey:
      return "BadKey";
  }
  // Reached only when kind holds a value outside the named ones, as a cast can produce.
  return "?";
}

Result<SecretArray<32>, EngineError> random_bytes_32() {
  auto r = crypto::random_secret<32>();
  if (!r.has_value()) return Err(EngineError::crypto());
  return std::move(r).value();
}

}  // namespace orv::records
