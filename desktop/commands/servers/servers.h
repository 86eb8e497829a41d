// The server commands of the page that are one engine operation each.
//
// Each reads its arguments, takes the engine handle (none: not_configured)
// and runs the operation, whose error reaches the page as the AppError of
// its kind.
//
// Thread contract: any thread; each blocks for its relay exchanges and
// holds the engine's session lock while the operation runs.
#pragma once

#include <string>

#include "core/base/result.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// create_server: "Makes a server owned by this identity; returns its id."
// The name is not checked here: the server's rules refuse a bad one as
// InvalidInput "name". The answer is the server id in lower-case hex.
Result<std::string, AppError> create_server(DesktopState& state, const std::string& name);

}  // namespace orv::desktop
