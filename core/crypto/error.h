// The crypto layer's failure kinds.
#pragma once

#include <cstdint>

namespace orv::crypto {

enum class Error : uint8_t {
  kRandomFailed,   // the system random source gave no bytes; retry later or stop
  kBadKey,         // a key that does not decode or has the wrong length
  kBadSignature,   // a signature that does not verify
  kOpenFailed,     // an authenticated ciphertext failed its tag (or is too short)
  kBadLength,      // an input of a length the primitive does not take
  kWeakPoint,      // a Diffie-Hellman result that is all zeros (low-order peer key)
  kInternal,       // the underlying library failed where it should not
};

const char* error_name(Error e);

}  // namespace orv::crypto
