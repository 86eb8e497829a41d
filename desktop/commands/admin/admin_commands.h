// The relay owner's commands: the relay's counts, the suspended accounts,
// suspending an account or lifting its suspension, and the announcement.
//
// Each runs in this order: the bridge has read its arguments; it takes the
// engine handle and keeps it to the end, so it runs wholly on that engine
// even if a new configuration replaces it meanwhile (none: not_configured);
// it checks its input before the session lock, so a bad username or text
// is reported whether the vault is locked or not; then the one engine
// operation, and the conversion of the relay's reply into the page record.
// The relay decides who its owner is; a refusal reaches the page as the
// AppError of its code (a non-owner gets relay_seat_limit).
//
// Thread contract: any thread; each blocks for its relay exchange, and
// they run one at a time with the account's other work on one engine.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/admin.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// admin_stats: "Counts across the relay. Owner only." The relay's counts
// field by field, none recomputed.
Result<dto::AdminStatsDto, AppError> admin_stats(DesktopState& state);

// admin_suspended: "The suspended accounts. Owner only." In the relay's
// order.
Result<std::vector<dto::SuspendedAccountDto>, AppError> admin_suspended(DesktopState& state);

// admin_set_suspended: "Suspends the account holding `username`, or lifts
// its suspension. Owner only." The username is trimmed of white space and
// of every leading "@", then must pass the username rule (invalid
// "username" otherwise); the name the rule gives is sent, case kept.
Result<void, AppError> admin_set_suspended(DesktopState& state, std::string_view username, bool suspended);

// admin_set_announcement: "Replaces the announcement every app shows.
// Owner only." The text is trimmed of white space and the trimmed copy must
// pass the announcement rule (invalid "announcement" otherwise); it is what
// is sent. The answer carries the relay's id and time.
Result<dto::AnnouncementDto, AppError> admin_set_announcement(DesktopState& state, std::string_view text,
                                                              dto::AnnouncementLevelDto level);

// admin_clear_announcement: "Clears the announcement. Owner only."
Result<void, AppError> admin_clear_announcement(DesktopState& state);

}  // namespace orv::desktop
