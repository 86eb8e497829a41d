// The engine's view of the group conversations this device knows, as the
// group list returns them. Plain values that own their members.
#pragma once

#include <string>
#include <vector>

#include "core/records/names.h"

namespace orv::engine {

// GroupListEntry is one group room this device is in or has left.
struct GroupListEntry {
  // The room id, which is also the MLS group's id.
  records::Id16 room{};
  std::string name;
  // Everyone in the group, this identity included, in the group's order;
  // empty once this device left.
  std::vector<records::Key32> members;
  // Whether this device is still in the group.
  bool active = false;
  bool operator==(const GroupListEntry&) const = default;
};

}  // namespace orv::engine
