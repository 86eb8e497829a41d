// The failure kinds of the MLS library.
#pragma once

#include <cstdint>

namespace orv::mls {

enum class Error : uint8_t {
  kMalformed,      // bytes that do not decode: truncated, over-long, trailing or out of range
  kUnsupported,    // a version, cipher suite or type this library does not speak
  kCrypto,         // a primitive failed (bad key, failed tag, no randomness)
  kBadSignature,   // a signature, MAC or confirmation tag that does not verify
  kInvalid,        // well-formed input that breaks a protocol rule (parent hash, tree shape, ...)
  kWrongEpoch,     // a message for another group or epoch than the one held
  kGeneration,     // a ratchet generation already used, too old, or too far ahead
  kNotFound,       // a key, member or stored item that is not there
  kState,          // an operation that the current state does not allow
};

const char* error_name(Error e);

}  // namespace orv::mls
