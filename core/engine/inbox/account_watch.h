// The account checks of every sync pass: the account's own device list and
// the relay's announcement, each turned into an event when it changed, so
// an open window learns of a device that signed in elsewhere, or of a new
// announcement, within one pass rather than at its next unlock.
//
// Runs with the engine's session lock held by its caller and the unlocked
// session handed over for the whole call.
#pragma once

#include <stop_token>
#include <vector>

#include "core/engine/engine.h"

namespace orv::engine {

// watch_account runs both checks and appends OwnDevicesChanged and
// AnnouncementChanged to events as they apply. Each check is best effort: a
// relay that cannot be reached, or serves a list or an info record that
// does not verify, changes nothing and adds no event; the commands that
// read them (list_devices, the relay probe) report such failures.
void watch_account(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                   std::stop_token stop = {});

}  // namespace orv::engine
