/*
 * Moves a hybrid logical clock forward for outgoing operations and up to greater incoming stamps,
 * so that a clock which merged (100, 7) gives (100, 8) at a tick at time 90.
 */
#include "core/engine/room_logic/clock.h"

#include <limits>

#include "core/engine/room_logic/limits.h"

namespace orv::engine::rooms {

Result<Stamp, records::EngineError> tick_hlc(HlcState& state, uint64_t now_ms) {
  constexpr uint64_t kWallMax = std::numeric_limits<uint64_t>::max();
  constexpr uint32_t kCounterMax = std::numeric_limits<uint32_t>::max();
  // Working on a copy leaves the caller's state untouched on the error return.
  HlcState next = state;
  if (now_ms > next.wall_ms) {
    next.wall_ms = now_ms;
    next.counter = 0;
  } else if (next.counter < kCounterMax) {
    next.counter += 1;
  } else if (next.wall_ms < kWallMax) {
    next.wall_ms += 1;
    next.counter = 0;
  } else {
    return Err(records::EngineError::internal());
  }
  state = next;
  return Stamp{state.wall_ms, state.counter, state.device};
}

void merge_hlc(HlcState& state, const Stamp& incoming) {
  if (incoming.wall_ms > state.wall_ms || (incoming.wall_ms == state.wall_ms && incoming.counter > state.counter)) {
    state.wall_ms = incoming.wall_ms;
    state.counter = incoming.counter;
  }
}

bool too_far_ahead(const Stamp& incoming, uint64_t now_ms) {
  constexpr uint64_t kWallMax = std::numeric_limits<uint64_t>::max();
  // Checking the room left before adding keeps a now_ms near the maximum from wrapping to a small
  // limit that would refuse valid stamps.
  const uint64_t limit = now_ms > kWallMax - kMaxClockLeadMs ? kWallMax : now_ms + kMaxClockLeadMs;
  return incoming.wall_ms > limit;
}

}  // namespace orv::engine::rooms
