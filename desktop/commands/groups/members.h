// The group commands of the page that change who is in a group
// conversation.
//
// Each reads its arguments, takes the engine handle (none: not_configured)
// and runs the one engine operation, whose error reaches the page as the
// AppError of its kind.
//
// Thread contract: any thread; each blocks for its relay exchanges and
// holds the engine's session lock while the operation runs.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/rooms.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// add_to_group: "Adds friends of yours to a group." `room` is 32 hex digits
// ("room"), every member 64 ("members"), both read before the engine is
// looked at. The answer names the room and the members left out because
// none of their devices can be reached yet; the others are added. Nobody
// reachable is NoDeviceToReach, and nothing changes.
Result<dto::GroupAdditionDto, AppError> add_to_group(DesktopState& state, const std::string& room,
                                                     const std::vector<std::string>& members);

// remove_from_group: "Removes members from a group." Arguments as for
// add_to_group.
Result<void, AppError> remove_from_group(DesktopState& state, const std::string& room,
                                         const std::vector<std::string>& members);

}  // namespace orv::desktop
