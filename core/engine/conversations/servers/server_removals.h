// Owed removals from a server's groups carried out: the removals a room
// owes ("server-owed") settled by one commit when this device may make it,
// and the kick and ban step, which posts its operation and then settles
// the server's room and every active channel room of the server at once.
//
// remove_from_server_groups runs under the engine's session lock held by
// its caller, relay requests included; remove_server_member takes that
// lock itself and holds it to its end (any thread, never with the lock
// held).
#pragma once

#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/server_op.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// remove_from_server_groups settles the removals `room` owes. Keys of
// "server-owed" that are not exactly this room's id and an identity are
// left alone. An entry naming this identity, or one no longer in the
// room's group, is deleted by any device. The rest is removed in one
// commit (at most four attempts, each narrowed to who is still there after
// its catch-up) when this identity holds 0x40 or 0x80, or 0x08 in a
// channel room; their entries go once the commit is accepted or found
// nothing left to do. Without the rights, or without the server's state,
// the entries stay for a device that has them. A group conversation's room
// and a room without record are left alone. Errors: Storage when the
// entries cannot be listed or deleted; a failure reading the record, the
// group or the state, or of the commit, with the entries kept.
Result<void, records::EngineError> remove_from_server_groups(Engine& engine, UnlockedSession& session,
                                                             std::vector<EngineEvent>& events,
                                                             const records::Id16& room, std::stop_token stop = {});

// remove_server_member posts `kind` (a Kick or a Ban) into `server` and
// then takes its member out of the server's room and of every active
// channel room of the server, in store order; the first failure ends it
// and is its answer, even after the operation was posted (the removals
// left stay owed for a later upkeep). The events gathered are emitted in
// order on every path. No account or a locked vault fails before anything
// is done.
Result<void, records::EngineError> remove_server_member(Engine& engine, const records::Id16& server,
                                                        const records::ServerOpKind& kind,
                                                        std::stop_token stop = {});

}  // namespace orv::engine
