// The room send path: every operation this device adds to a room, whatever
// the room's kind, enters through post_room_op, which finds the kind of the
// room, checks and stamps the operation and hands it to that kind's branch.
//
// Room kind, first that applies: a group record for the room (group room or
// channel with its own group), a channel of a server, the direct room of a
// friend; anything else is InvalidInput "room". Group and channel rooms are
// refused with InvalidInput "room" too until group posting exists.
//
// Thread contract: post_room_op and check_op_target run under their
// caller's hold of the engine's session lock, relay requests included;
// post_op and post_message take that lock for the whole post.
#pragma once

#include <optional>
#include <stop_token>
#include <vector>

#include "core/engine/engine.h"
#include "core/records/room_op.h"

namespace orv::engine {

// post_room_op posts kind into room and returns the whole operation as
// posted (its author is the active identity). The caller holds the session
// lock for the whole call.
EngineResult<records::RoomOp> post_room_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                           records::RoomOpKind kind, std::stop_token stop = {});

// check_op_target checks the message an operation points at, as the fold
// shows the room now (a deleted message is still found): a reply's
// reply_to when it has one, the target of every kind but a call signal.
// No such message, or an edit or deletion of another identity's message,
// is InvalidInput "message"; a failed read is Storage.
EngineResult<void> check_op_target(UnlockedSession& session, const records::RoomOp& op);

// post_op takes the session lock, needs an unlocked session (its error,
// such as Locked, and nothing else otherwise), runs post_room_op and
// releases the lock whatever the outcome.
EngineResult<records::RoomOp> post_op(Engine& engine, const records::Id16& room, records::RoomOpKind kind,
                                      std::stop_token stop = {});

// post_message posts a Message and gives its message id.
EngineResult<records::Id16> post_message(Engine& engine, const records::Id16& room, Bytes body,
                                         std::optional<records::Id16> reply_to,
                                         std::vector<records::EmojiUse> emoji, std::stop_token stop = {});

}  // namespace orv::engine
