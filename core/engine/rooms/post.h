// The room send path: every operation this device adds to a room, whatever
// the room's kind, enters through post_room_op, which finds the kind of the
// room, checks and stamps the operation and hands it to that kind's branch.
//
// Room kind, first that applies: a group record for the room (group room or
// channel with its own group), a channel of a server, the direct room of a
// friend; anything else is InvalidInput "room".
//
// A group or channel post is tried at most kPostAttempts times: a refusal
// of the relay as Unauthorized means this device is behind the group's
// epoch, so it catches the group up and tries again with a new stamp. The
// catch-ups' events (and a channel post's own) are emitted when the post
// succeeds or the attempts run out, and dropped when it fails otherwise.
//
// Thread contract: post_room_op runs under its caller's hold of the
// engine's session lock, relay requests included; post_op and post_message
// take that lock for the whole post.
#pragma once

#include <optional>
#include <stop_token>
#include <vector>

#include "core/engine/engine.h"
#include "core/records/room_op.h"

namespace orv::engine {

inline constexpr int kPostAttempts = 4;

// post_room_op posts kind into room and returns the whole operation as
// posted (its author is the active identity). The caller holds the session
// lock for the whole call.
EngineResult<records::RoomOp> post_room_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                           records::RoomOpKind kind, std::stop_token stop = {});

// room_post_permission: whether the active identity may post op into a
// group room. No record or a group conversation passes; a server's own
// group is InvalidInput "room"; in a channel's own group the server's state
// must be held (else InvalidInput "room") and its rules decide
// (NotPermitted for a missing permission, InvalidInput "request" for any
// other refusal).
EngineResult<void> room_post_permission(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                        const records::RoomOp& op);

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
