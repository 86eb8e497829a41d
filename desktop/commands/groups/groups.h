// The group commands of the page that start group conversations.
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
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// create_group_dm: "Starts a group with `members`, all friends; returns its
// room." Every member is 64 hex digits (InvalidInput "members" before the
// engine is looked at); the answer is the room id in lower-case hex.
Result<std::string, AppError> create_group_dm(DesktopState& state, const std::vector<std::string>& members,
                                              const std::string& name);

}  // namespace orv::desktop
