// The trust book under a script of trust messages from eight fixed parties
// (one of them the owner) and the owner's own steps; see trust_script.h for
// the layout. Messages are applied in the engine's order: the replay check
// on sent_ms, then the token opened, then the one book operation. After
// every step the book and its replay record round-trip through their stored
// encodings, the owner is not its own peer, every Mutual peer holds a
// capability issued and signed by that peer to the owner within the address
// limits (and one that only moves forward while the peer stays Mutual), the
// allowed endpoint keys are exactly those capabilities' endpoints, a refused
// message leaves the book unchanged, and no (peer, sent_ms) is taken twice.
#include <cstddef>
#include <cstdint>

#include "fuzz/trust/trust_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 64 steps of the longest kind (a raw token of kMaxRawToken bytes) fit.
  if (size > 16 * 1024) return 0;
  (void)orv::trust::fuzzing::run_trust_script(orv::ByteView(data, size));
  return 0;
}
