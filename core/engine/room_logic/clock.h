// The hybrid logical clock that stamps every room operation a device posts,
// and the rules by which stamps from other devices move it.
//
// The clock's state is records::HlcState {device, wall_ms, counter}; stamps
// are records::Stamp {wall_ms, counter, device}. All functions are pure;
// any thread may call them. Persisting the state is the caller's, under the
// engine's session lock, so that two ticks never issue one stamp.
#pragma once

#include <cstdint>

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/stamp.h"

namespace orv::engine::rooms {

using records::HlcState;
using records::Stamp;

// tick_hlc advances the clock for one outgoing operation at engine time
// now_ms and returns the new stamp: a newer clock reading restarts the
// counter at 0; otherwise the counter counts up, and once it is at its
// largest value the wall time moves on by one millisecond instead.
//
// When both the wall time and the counter are at their largest values no
// fresh stamp exists: a reissued one would collide with an operation
// already stamped (the store keeps the first and drops the second, so the
// devices would see different rooms). That is EngineError Internal and the
// state is left as it was.
Result<Stamp, records::EngineError> tick_hlc(HlcState& state, uint64_t now_ms);

// merge_hlc folds an accepted incoming stamp into the clock: the state
// takes the stamp's (wall_ms, counter) only when that pair is greater than
// its own. It never adds 1 (the next tick does) and never changes the
// state's device.
void merge_hlc(HlcState& state, const Stamp& incoming);

// too_far_ahead reports whether an incoming stamp's wall time lies more than
// kMaxClockLeadMs ahead of now_ms; the receive paths refuse such operations
// before merging them. The sum saturates, so a clock near the largest value
// refuses nothing.
bool too_far_ahead(const Stamp& incoming, uint64_t now_ms);

// fresh_hlc is the clock of an identity that never stamped anything.
inline HlcState fresh_hlc(const records::Id16& device) { return HlcState{device, 0, 0}; }

}  // namespace orv::engine::rooms
