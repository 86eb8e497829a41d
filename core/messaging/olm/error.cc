/*
 * Maps each error kind to a constant string; the strings are literals, so callers may keep the
 * pointer and never free it.
 */
#include "core/messaging/olm/error.h"

namespace orv::olm {

const char* error_name(Error e) {
  switch (e) {
    case Error::kBadMessageFormat: return "bad_message_format";
    case Error::kBadMessageVersion: return "bad_message_version";
    case Error::kBadMac: return "bad_mac";
    case Error::kUnknownMessageKey: return "unknown_message_key";
    case Error::kTooFarAhead: return "too_far_ahead";
    case Error::kUnknownRatchetKey: return "unknown_ratchet_key";
    case Error::kSessionMismatch: return "session_mismatch";
    case Error::kUnknownOneTimeKey: return "unknown_one_time_key";
    case Error::kBadKey: return "bad_key";
    case Error::kTooManyKeys: return "too_many_keys";
    case Error::kRandomFailed: return "random_failed";
    case Error::kBadPickle: return "bad_pickle";
    case Error::kInternal: return "internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer, so the
  // caller still gets a printable string.
  return "unknown";
}

}  // namespace orv::olm
