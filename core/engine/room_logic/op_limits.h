// check_op_limits: the sizes an operation may have, applied to what a
// device posts and to what it receives.
#pragma once

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/room_op.h"

namespace orv::engine::rooms {

// check_op_limits succeeds when the operation meets every cap of limits.h
// for its kind (bodies, emoji uses and shortcodes of Message and Edit; the
// text of React and Unreact; a call invite's address and certificate). The
// first cap missed is InvalidInput "message". Pure.
Result<void, records::EngineError> check_op_limits(const records::RoomOp& op);

}  // namespace orv::engine::rooms
