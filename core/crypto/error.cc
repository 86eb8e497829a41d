/*
 * Turns an Error value into a fixed English phrase, returned as a string literal that callers must
 * not free.
 */
#include "core/crypto/error.h"

namespace orv::crypto {

const char* error_name(Error e) {
  switch (e) {
    case Error::kRandomFailed: return "random source failed";
    case Error::kBadKey: return "bad key";
    case Error::kBadSignature: return "bad signature";
    case Error::kOpenFailed: return "authentication failed";
    case Error::kBadLength: return "bad length";
    case Error::kWeakPoint: return "weak point";
    case Error::kInternal: return "internal crypto failure";
  }
  // Reached only by a value that matches no case above.
  return "unknown";
}

}  // namespace orv::crypto
