// The sort a room's list is ordered by: messages by the wall time and the
// counter of their stamps. Which of two stamps comes first is a rule of the
// room (message_rules.h: stamp_before); this is only a fast way to put many
// in that order, and leaves the device ids to the caller. Pure; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::engine::rooms {

// TimeKey is what a list's order is sorted by: a message's wall time and
// counter, and its row.
struct TimeKey {
  uint64_t wall_ms;
  uint32_t counter;
  uint32_t row;
};

// sort_by_time orders keys by wall time and then counter; keys equal in
// both keep their order.
void sort_by_time(std::vector<TimeKey>& keys);

}  // namespace orv::engine::rooms
