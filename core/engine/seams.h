// Interfaces through which the engine reaches areas that are built
// elsewhere, so that tests can put doubles in their place.
#pragma once

#include <stop_token>

#include "core/base/result.h"
#include "core/records/engine_error.h"

namespace orv::engine {

class Engine;
struct UnlockedSession;

// AccountSync is the one-shot account sync of the active identity: it checks
// the relay, re-authenticates, registers the identity and device when the
// relay does not know them, and brings the account state, published keys,
// own device list and profile card up to date, setting the session's online
// flag when it succeeds.
//
// Called with the engine's session lock held; implementations must not take
// it. Thread contract: one call at a time per session (the lock sees to it).
class AccountSync {
 public:
  virtual ~AccountSync() = default;
  virtual Result<void, records::EngineError> sync_account(Engine& engine, UnlockedSession& session,
                                                          std::stop_token stop) = 0;
};

}  // namespace orv::engine
