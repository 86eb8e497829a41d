// The page key-value commands. Values cross the page boundary as standard
// padded base64, read strictly; the entries live in the active identity's
// store, so they are encrypted at rest and follow the identity.
//
// Thread contract: any number may run at once; each takes the engine's
// session lock only around its one store operation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// app_state_get is the value as base64, or none when nothing is stored.
Result<std::optional<std::string>, AppError> app_state_get(DesktopState& state, std::string_view key);
// app_state_put stores the decoded value. A value that is not base64 is
// refused (invalid "value") before anything else, even with no relay
// configured or the vault locked.
Result<void, AppError> app_state_put(DesktopState& state, std::string_view key, std::string_view value_b64);
// app_state_delete removes the key; an absent key succeeds.
Result<void, AppError> app_state_delete(DesktopState& state, std::string_view key);

}  // namespace orv::desktop
