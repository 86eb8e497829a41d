#pragma once

#include <sodium.h>

namespace orv::crypto::internal {

// ensure_sodium runs sodium_init once, which picks libsodium's fastest code
// paths for this processor. Safe from any thread.
inline void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace orv::crypto::internal
