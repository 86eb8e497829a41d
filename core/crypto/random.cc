/*
 * Fills a span from getrandom, asking again for the remainder after a short read, and wipes what
 * was already written if the source fails.
 */
#include "core/crypto/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace orv::crypto {
namespace {
// A count rather than a flag, so overlapping ScopedRandomFailure objects keep random_fill failing
// until the last one is gone.
std::atomic<int> g_forced_failures{0};
}  // namespace

Result<void, Error> random_fill(std::span<uint8_t> out) {
  if (g_forced_failures.load(std::memory_order_acquire) > 0) return Err(Error::kRandomFailed);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      secure_wipe(out);
      return Err(Error::kRandomFailed);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

ScopedRandomFailure::ScopedRandomFailure() { g_forced_failures.fetch_add(1, std::memory_order_acq_rel); }
ScopedRandomFailure::~ScopedRandomFailure() { g_forced_failures.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace orv::crypto
