// The held account state's moves: saving the state file, uploading and
// pulling the sealed copy, and the change step
// that every edit of the state runs.
//
// Every function here is called with the engine's session lock held (the
// caller passes the session it got under that lock) and keeps it across its
// relay requests, so a concurrent command sees the state before or after a
// whole step.
#pragma once

#include <stop_token>

#include "core/engine/hub/engine.h"

namespace orv::engine {

// save_account_state writes the held LocalAccountState to the active
// identity's sealed state file.
EngineResult<void> save_account_state(Engine& engine, UnlockedSession& session);

// upload_account_state seals the held state, with a seal counter one above
// the held one, and stores it with the held relay_version (retry rule for
// Unauthorized); on success relay_version is the relay's answer, the held
// counter is the sealed one, changed is cleared and the file saved. A store the
// relay refuses as Conflict comes back as that refusal.
EngineResult<void> upload_account_state(Engine& engine, UnlockedSession& session, std::stop_token stop);

// pull_account_state fetches the relay's copy. None, or one whose version
// equals relay_version, leaves the held state alone; otherwise it is opened
// (a failure changes nothing), merged into the held state when changed is
// set or else replaces it whole, relay_version becomes the fetched version
// and the file is saved; the held seal counter becomes the copy's. A copy
// sealed with a counter below the held one is an old copy served again:
// none of it is taken, relay_version becomes its version and changed is
// set, so that the held state is uploaded over it. Then it asks the relay about the account: the
// password-account flag is taken as told, and a username the relay names
// that differs from the held one is adopted with one save. Last, if
// changed is still set, it uploads. A failed save leaves the held state as
// it was.
EngineResult<void> pull_account_state(Engine& engine, UnlockedSession& session, std::stop_token stop);

// is_relay_refusal reports an engine error that is the relay's refusal code.
bool is_relay_refusal(const EngineError& e, records::RelayErrorCode code);

}  // namespace orv::engine
