// The engine's view of the group conversations this device knows, as the
// group list returns them, and the step that lists them. The entries are
// plain values that own their members.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/records/engine_error.h"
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

class Engine;

// list_groups takes the session lock for its whole run and lists every
// group conversation record (other kinds of group, such as a server's
// channels, are left out) in the store's order. A left record lists no
// members and is inactive, without its MLS state being read; every other
// record is active with the member identities of its MLS group. Locked or
// NoVault without a session; a record list, MLS context or group that
// cannot be loaded fails the whole list with that error.
Result<std::vector<GroupListEntry>, records::EngineError> list_groups(Engine& engine);

}  // namespace orv::engine
