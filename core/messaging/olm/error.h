// The failure kinds of the Olm library.
//
// Every failure leaves the object it was called on exactly as it was before
// the call; a caller may keep using it.
#pragma once

#include <cstdint>

namespace orv::olm {

enum class Error : uint8_t {
  kBadMessageFormat,   // the bytes are no Olm message of the kind given; drop them
  kBadMessageVersion,  // a protocol version this library does not speak; drop the message
  kBadMac,             // authentication failed: tampered, or for another session; try the next session or drop
  kUnknownMessageKey,  // the chain index was used already (a replay) or its key is no longer kept; drop
  kTooFarAhead,        // the chain index lies beyond the skip bound (or the chain is used up); drop
  kUnknownRatchetKey,  // a new ratchet key where the session expects none; drop
  kSessionMismatch,    // the pre-key message belongs to another session; look for the right one
  kUnknownOneTimeKey,  // the pre-key message names a one-time key the account does not hold; drop
  kBadKey,             // a peer key that gives no usable Diffie-Hellman result (low order)
  kTooManyKeys,        // the bound on unpublished one-time keys would be passed; publish first
  kRandomFailed,       // the system random source failed; retry later
  kBadPickle,          // a pickle or export that does not decode (truncated, damaged, other version or key)
  kInternal,           // a primitive failed where it should not; stop
};

// error_name is a fixed snake_case name for logs and test output.
const char* error_name(Error e);

}  // namespace orv::olm
