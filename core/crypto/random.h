// The system random source, over getrandom(2).
//
// random_fill never aborts: a failure of the source is returned, and callers
// turn it into their own error. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::crypto {

// random_fill fills out with random bytes, or returns kRandomFailed.
Result<void, Error> random_fill(std::span<uint8_t> out);

template <size_t N>
Result<std::array<uint8_t, N>, Error> random_array() {
  std::array<uint8_t, N> out;
  ORV_TRY(random_fill(out));
  return out;
}

template <size_t N>
Result<SecretArray<N>, Error> random_secret() {
  SecretArray<N> out;
  ORV_TRY(random_fill(out.span()));
  return out;
}

// ScopedRandomFailure makes every random_fill in the process fail while it
// lives. For tests of failure paths only.
class ScopedRandomFailure {
 public:
  ScopedRandomFailure();
  ~ScopedRandomFailure();
  ScopedRandomFailure(const ScopedRandomFailure&) = delete;
  ScopedRandomFailure& operator=(const ScopedRandomFailure&) = delete;
};

}  // namespace orv::crypto
