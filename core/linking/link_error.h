// LinkError: the kinds of device-link failure, and the engine error each one
// becomes.
#pragma once

#include <cstdint>

#include "core/records/engine_error.h"

namespace orv::linking {

// The values are fixed; each comment says what the caller does next.
enum class LinkError : uint8_t {
  kBadCode = 0,          // the typed code does not parse: let the user type it again
  kRng = 1,              // the random source failed: stop
  kHandshake = 2,        // a Noise handshake step failed: drop the message or stop the link
  kTransport = 3,        // a transport encryption or decryption failed: drop the message or stop
  kBadAnnouncement = 4,  // the announcement is not 40 bytes or its tag does not match: stop
  kMalformed = 5,        // a frame, chunk or list does not decode, or a chunk is out of order: stop
  kTooLarge = 6,         // the encoded bundle exceeds 80,000 bytes: stop
  kBadProof = 7,         // a possession proof does not verify: stop
};

// link_error_name is the kind's name ("BadCode"), for tests and logs.
const char* link_error_name(LinkError e);

// link_engine_error: kBadCode is invalid input naming "pairing code"; kRng
// is crypto; kTooLarge is link bundle too large; every other kind is link
// failed.
records::EngineError link_engine_error(LinkError e);

}  // namespace orv::linking
