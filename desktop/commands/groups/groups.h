// The group commands of the page: starting group conversations, the group
// list, a group's members and leaving a group.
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

// create_group_dm: "Starts a group with `members`, all friends; returns its
// room." Every member is 64 hex digits (InvalidInput "members" before the
// engine is looked at). The answer is the room id in lower-case hex with
// the members left out because none of their devices can be reached yet,
// so that the page can say so; the group starts with the others. Nobody
// reachable is NoDeviceToReach, and no group is made.
Result<dto::GroupAdditionDto, AppError> create_group_dm(DesktopState& state, const std::vector<std::string>& members,
                                                        const std::string& name);

// groups: " Every group this device knows, left ones included." In the
// store's order; a left group lists no members and is inactive.
Result<std::vector<dto::GroupDto>, AppError> groups(DesktopState& state);

// group_members: " Everyone in a group, this identity included." Each
// identity once, 64 lower-case hex digits, in ascending order; none once
// left. `room` is 32 hex digits (InvalidInput "room" before the engine is
// looked at).
Result<std::vector<std::string>, AppError> group_members(DesktopState& state, const std::string& room);

// leave_group: " Leaves a group." `room` is read as for group_members.
Result<void, AppError> leave_group(DesktopState& state, const std::string& room);

}  // namespace orv::desktop
