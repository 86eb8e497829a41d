// The page's reads of servers: the server list, one server as this
// identity sees it, and a server's custom emoji registry.
//
// Each parses its argument before it takes the engine handle (none:
// not_configured); the engine's errors reach the page as their AppError.
//
// Thread contract: any thread; each holds the engine's session lock only
// while it reads.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/servers.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// servers: "Every server this device is, or has been, in."
Result<std::vector<dto::ServerInfoDto>, AppError> servers(DesktopState& state);

// server_state: "The server as this identity sees it now." `server` is 32
// hex digits of either case (else invalid "server").
Result<dto::ServerViewDto, AppError> server_state(DesktopState& state, const std::string& server);

// server_emoji: "The server's custom emoji and stickers." In ascending id
// order; a server whose state this device does not hold is invalid
// "server".
Result<std::vector<dto::EmojiDto>, AppError> server_emoji(DesktopState& state, const std::string& server);

}  // namespace orv::desktop
