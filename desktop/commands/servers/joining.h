// The page commands that bring people into a server: making an invite,
// joining by one, and adding friends directly.
//
// Each reads its arguments before it takes the engine handle (none:
// not_configured); engine errors reach the page as the AppError of their
// kind.
//
// Thread contract: any thread; each blocks for its relay exchanges and
// holds the engine's session lock while the operation runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/rooms.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// create_invite: "Makes an invite to `server`; returns its token." `server`
// is 32 hex digits ("server").
Result<std::string, AppError> create_invite(DesktopState& state, const std::string& server, uint64_t expires_at_ms,
                                            std::optional<uint32_t> max_uses);

// join_server: "Asks to join the server an invite token is for; returns
// that server's id." The token is taken as given.
Result<std::string, AppError> join_server(DesktopState& state, const std::string& invite_token);

// add_to_server: "Adds friends of yours to a server; returns who could not
// be added yet." `server` is 32 hex digits ("server"), each member 64
// ("members"). The answer's room is the server's id.
Result<dto::GroupAdditionDto, AppError> add_to_server(DesktopState& state, const std::string& server,
                                                      const std::vector<std::string>& members);

}  // namespace orv::desktop
