/*
 * Turns a failure kind into its fixed name; a value that matches no enumerator falls through the
 * switch to "unknown".
 */
#include "core/opaque/error.h"

namespace orv::opaque {

const char* error_name(Error e) {
  switch (e) {
    case Error::kBadMessage:
      return "bad_message";
    case Error::kAuthenticationFailed:
      return "authentication_failed";
    case Error::kKsfFailed:
      return "ksf_failed";
    case Error::kRandomFailed:
      return "random_failed";
    case Error::kInvalidInput:
      return "invalid_input";
  }
  return "unknown";
}

}  // namespace orv::opaque
