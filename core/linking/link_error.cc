/*
 * Maps a link failure to its name and to a coarser engine error, through one switch each.
 */
#include "core/linking/link_error.h"

namespace orv::linking {

const char* link_error_name(LinkError e) {
  switch (e) {
    case LinkError::kBadCode: return "BadCode";
    case LinkError::kRng: return "Rng";
    case LinkError::kHandshake: return "Handshake";
    case LinkError::kTransport: return "Transport";
    case LinkError::kBadAnnouncement: return "BadAnnouncement";
    case LinkError::kMalformed: return "Malformed";
    case LinkError::kTooLarge: return "TooLarge";
    case LinkError::kBadProof: return "BadProof";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. With no default
  // above, a compiler can warn when a new kind lacks a name.
  return "Unknown";
}

records::EngineError link_engine_error(LinkError e) {
  switch (e) {
    case LinkError::kBadCode: return records::EngineError::invalid_input("pairing code");
    case LinkError::kRng: return records::EngineError::crypto();
    case LinkError::kTooLarge: return records::EngineError::link_bundle_too_large();
    // Five kinds end here, and so does a new one until it gets its own case.
    default: return records::EngineError::link_failed();
  }
}

}  // namespace orv::linking
