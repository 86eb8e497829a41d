// The message an operation points at: every send path checks it before an
// operation is stamped.
//
// Thread contract: check_op_target runs under its caller's hold of the
// engine's session lock.
#pragma once

#include "core/engine/hub/engine.h"
#include "core/records/room_op.h"

namespace orv::engine {

// check_op_target checks the message an operation points at, as the fold
// shows the room now (a deleted message is still found): a reply's
// reply_to when it has one, the target of every kind but a call signal.
// No such message, or an edit or deletion of another identity's message,
// is InvalidInput "message"; a failed read is Storage.
EngineResult<void> check_op_target(UnlockedSession& session, const records::RoomOp& op);

}  // namespace orv::engine
