// The engine's side of the Trusted Friend commands. Each takes the session
// lock for its whole run, sending included, loads its own copy of the
// trust book and saves it whole; a failure before the save leaves the
// stored book as it was.
#pragma once

#include <vector>

#include "core/engine/hub/engine.h"
#include "core/trust/trust_book.h"

namespace orv::engine {

// request_trust records the request, sends Request and then saves;
// InvalidInput "trust state" for the own identity or a peer that asked,
// was accepted or is mutual. Answers OutgoingPending.
EngineResult<trust::TrustState> request_trust(Engine& engine, const Key32& peer);
// pending_trust_warnings: the warnings of the requests waiting for this
// identity, in ascending peer order.
EngineResult<std::vector<ConsentWarning>> pending_trust_warnings(Engine& engine);
// accept_trust moves an asking peer to AwaitingReciprocation, sends Accept
// with this device's token and saves; InvalidInput "trust state" otherwise.
EngineResult<trust::TrustState> accept_trust(Engine& engine, const Key32& peer);
// revoke_trust removes the peer, saves, applies the book to the transport,
// announces the room routes and sends Revoke, whose outcome is ignored.
EngineResult<void> revoke_trust(Engine& engine, const Key32& peer);
// trust_state_of: the peer's state (None without an entry).
EngineResult<trust::TrustState> trust_state_of(Engine& engine, const Key32& peer);

}  // namespace orv::engine
