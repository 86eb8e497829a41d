// The account checks of every sync pass: the account's own device list and
// the relay's announcement, each turned into an event when it changed, so
// an open window learns of a device that signed in elsewhere, or of a new
// announcement, within one pass rather than at its next unlock.
//
// Runs with the engine's session lock held by its caller and the unlocked
// session handed over for the whole call.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/seams/receivers.h"

namespace orv::engine {

// make_account_watch is the watch every engine's pass runs: watch_account.
std::shared_ptr<AccountWatch> make_account_watch();

// watch_account runs both checks and appends OwnDevicesChanged (the active
// devices differ from the cached copy's, which is brought up to date as the
// account sync does) and AnnouncementChanged (the announcement differs from
// the one the session last read) to events. Each check is best effort: a
// relay that cannot be reached, or serves a list or an info record that
// does not verify, changes nothing and adds no event; the commands that
// read them (list_devices, the relay probe) report such failures.
void watch_account(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                   std::stop_token stop = {});

}  // namespace orv::engine
