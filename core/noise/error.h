// The failure kinds of the Noise library.
#pragma once

#include <cstdint>

namespace orv::noise {

enum class Error : uint8_t {
  // A handshake call out of order (writing on the peer's turn, reading or
  // writing after the handshake finished, asking for the transport state
  // before it did). A caller bug: stop.
  kOutOfTurn,
  // A message longer than 65,535 bytes, or a payload that would make one.
  // Refuse the input; the state is unchanged.
  kTooLong,
  // A handshake message too short for the tokens it must carry. Drop it; the
  // state is unchanged.
  kMalformed,
  // A ciphertext whose tag does not verify. Drop the message; the state
  // (nonce included) is unchanged, so the next genuine message still reads.
  kDecryptFailed,
  // A peer ephemeral key that gives an all-zero shared secret (a low-order
  // point). Drop the message; the state is unchanged.
  kBadKey,
  // The cipher has used its last nonce. End the session; no further message
  // can be sent or read in that direction.
  kNonceExhausted,
  // The system random source failed while drawing an ephemeral key. Retry
  // later or stop; the state is unchanged.
  kRandomFailed,
};

// error_name is the kind's name for logs ("decrypt_failed").
const char* error_name(Error e);

}  // namespace orv::noise
