// Trimming the custom emoji uses of a room operation to those the servers'
// registries back.
//
// Pure over the states the caller hands in; any thread.
#pragma once

#include <functional>

#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_state.h"

namespace orv::servers {

// StateOf gives the state of a server this device holds, or nullptr.
using StateOf = std::function<const records::ServerState*(const records::Id16& server)>;

// prune_custom_emoji drops from a message's or an edit's emoji uses, and
// from a reaction's custom emoji, every use naming a server whose state is
// held but whose registry lacks the id or holds it with other flags. Uses
// of servers whose state is not held stay. Other operations are untouched.
void prune_custom_emoji(records::RoomOp& op, const StateOf& state_of);

}  // namespace orv::servers
