// The route strip's command: how one room's traffic travels now.
//
// Thread contract: any thread; takes the engine's session lock for the one
// engine step and makes no relay request.
#pragma once

#include <string_view>

#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// room_transport: "How `room`'s traffic travels now." `room` is read first
// (exactly 32 hex digits, either case; anything else is invalid input
// naming "room", even with no engine or a locked vault), then the engine
// handle is taken (none: not_configured) and the transport computed afresh;
// an engine error reaches the page as the AppError of its kind.
Result<engine::RoomTransport, AppError> room_transport(DesktopState& state, std::string_view room);

}  // namespace orv::desktop
