// The configuration commands: save_config checks, saves and applies a new
// configuration; get_config returns the saved one.
//
// Thread contract: any number of commands may run at once on any thread;
// two save_config calls run one after the other, the second seeing the
// first's result.
#pragma once

#include <string>

#include "core/base/result.h"
#include "desktop/config/config.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// save_config runs the checks in order (relay id; then under the
// configuration lock the address rule for a new URL text and the pinned
// rule for a new relay; then also under the engine lock the account rule,
// the call-server rule or the engine build), writes the file, and only then
// applies the change: a new engine in the slot (engine_changed bumped, the
// old engine's work cancelled and the old engine locked in the background)
// or, for the same relay, new call-server settings on the kept engine.
// Any failure leaves the configuration, the engine, its call-server
// settings and the file as they were. The account rule retires the old
// engine in the same step (engine::Engine::retire_if_no_vault), so a step
// still running on it cannot make a vault for the old relay afterwards.
Result<void, AppError> save_config(DesktopState& state, AppConfig config);

// vault_step_error is the page's error for a failed step that creates or
// opens a vault on `engine` (sign-up, unlock, sign-in, the reset, linking
// as a new device): config_invalid with kConfigChangedMessage when a relay
// change retired that engine meanwhile, since trying again reaches the new
// one; otherwise the engine error's own.
AppError vault_step_error(engine::Engine& engine, const records::EngineError& e);

// get_config is the saved configuration as compact JSON, or "null".
std::string get_config(DesktopState& state);

}  // namespace orv::desktop
