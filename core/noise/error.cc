/*
 * Maps an error kind to a fixed string for logs; the switch has no default, and a value outside
 * the enum ends at "unknown".
 */
#include "core/noise/error.h"

namespace orv::noise {

const char* error_name(Error e) {
  switch (e) {
    case Error::kOutOfTurn: return "out_of_turn";
    case Error::kTooLong: return "too_long";
    case Error::kMalformed: return "malformed";
    case Error::kDecryptFailed: return "decrypt_failed";
    case Error::kBadKey: return "bad_key";
    case Error::kNonceExhausted: return "nonce_exhausted";
    case Error::kRandomFailed: return "random_failed";
  }
  return "unknown";
}

}  // namespace orv::noise
