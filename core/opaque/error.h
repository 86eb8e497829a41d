// The OPAQUE library's failure kinds.
#pragma once

#include <cstdint>

namespace orv::opaque {

enum class Error : uint8_t {
  // A peer's message has the wrong length or carries a group element that
  // does not decode (or is the identity). The peer is faulty or hostile: end
  // this exchange; a retry with the same peer will fail the same way.
  kBadMessage,
  // A message decodes but does not authenticate. On the client: the password
  // is wrong (or the account does not exist, which the server hides). On the
  // server: the client did not prove knowledge of the password. Show the user
  // "wrong name or password"; never retry automatically.
  kAuthenticationFailed,
  // The key-stretching function failed (parameters it refuses, no memory).
  // Nothing was sent; the caller's configuration needs fixing.
  kKsfFailed,
  // The system random source gave no bytes. Retry later or stop.
  kRandomFailed,
  // The caller's own input is unusable: an identity longer than 65,535
  // bytes, key material that is not a valid scalar, a state that was already
  // consumed. A programming error of the caller.
  kInvalidInput,
};

// error_name returns a fixed snake_case name, e.g. "bad_message".
const char* error_name(Error e);

}  // namespace orv::opaque
