// The page's moderation of a server's members: kick and ban put a member
// out of the server and take it out of the server's groups at once; unban
// lifts a ban and brings nobody back.
//
// `server` (32 hex digits) is parsed before `member` (64 hex digits), both
// before the engine handle is taken (none: not_configured), so a malformed
// argument is answered alike with or without a relay. Refusals by the
// server's rules are not_permitted, or invalid "request" for a second ban
// and for unbanning an identity that is not banned.
//
// Thread contract: any thread; each blocks for its relay exchanges and
// holds the engine's session lock while its operation runs.
#pragma once

#include <string>

#include "core/base/result.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// kick: "Puts a member out of the server." An error after the operation
// was posted is the answer, though the kick stands; the removals left are
// made by a later upkeep.
Result<void, AppError> kick(DesktopState& state, const std::string& server, const std::string& member);
// ban: "Puts a member out until unbanned." As kick, and the member stays
// out; an identity that never joined may be banned in advance.
Result<void, AppError> ban(DesktopState& state, const std::string& server, const std::string& member);
// unban: "Lets a banned identity be added again."
Result<void, AppError> unban(DesktopState& state, const std::string& server, const std::string& member);

}  // namespace orv::desktop
