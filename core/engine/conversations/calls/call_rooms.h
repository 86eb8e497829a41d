// Which rooms may hold a call and where a call's keys come from: the checks
// every call path runs before it sets a call up.
//
// A room is a server's channel (the channel index names its server), a
// group room (kv "mls-groups" holds it) or a friend's direct room, tried in
// that order.
//
// Thread contract: run with the engine's session lock held by the caller;
// none of these takes the call-state lock.
#pragma once

#include <optional>

#include "core/base/result.h"
#include "core/calls/call_keys.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/server_state.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// call_room_check is ok when this device may hold a call in the room:
//  - a channel: the server's state must be held and hold the channel (else
//    InvalidInput "room"), a private channel's group must be held (else
//    "room"), the channel must be a Voice channel (else InvalidInput
//    "request") and the identity must hold the call permission there (else
//    NotPermitted);
//  - a group room: the post permission of a call signal there;
//  - otherwise the direct room of an established friend, else InvalidInput
//    "room".
// Storage failures are Storage.
Result<void, records::EngineError> call_room_check(Engine& engine, UnlockedSession& session,
                                                   const records::Id16& room);

// CallRoomKind names the MLS group whose exporter gives the call's keys;
// from_group false means a direct room, whose call uses random keys.
struct CallRoomKind {
  bool from_group = false;
  records::Id16 key_group{};
  bool operator==(const CallRoomKind&) const = default;
};

// call_room_kind: a private channel's keys come from its own group, any
// other channel's from the server's group (id = the server id); a group
// room's from its group; any other room is a direct room. Storage on a
// failed read.
Result<CallRoomKind, records::EngineError> call_room_kind(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room);

// CallScope is the post scope of a call signal in a room: the server's
// state when the room is a channel of a server whose state loads, so that
// other identities' call permission can be checked there; none otherwise,
// and then every member passes.
struct CallScope {
  records::Id16 room{};
  std::optional<records::ServerState> server_state;
};
// call_scope_of_room builds that scope; it never fails (an unreadable state
// gives a scope without one).
CallScope call_scope_of_room(Engine& engine, UnlockedSession& session, const records::Id16& room);
// call_permitted: whether `identity` may send call signals under the scope.
bool call_permitted(Engine& engine, const CallScope& scope, const records::Key32& identity);

// open_call_group exports the call secret of the key group: Storage when
// the MLS state cannot be read, InvalidInput "room" for a group this device
// does not hold or has left, Crypto when the export fails.
Result<calls::CallSecret, records::EngineError> open_call_group(Engine& engine, UnlockedSession& session,
                                                                const records::Id16& key_group);

}  // namespace orv::engine
