// Links to Trusted Friends: opening one to a Mutual peer, and taking the
// links Trusted Friends open to this device.
//
// connect_trust holds the session lock for its checks, the endpoint start
// and the allowed-set update, lets go of it while dialling (which may take
// long), and takes it again to confirm; the unlock token taken before
// letting go tells whether the same session is still unlocked. A link that
// cannot be kept is closed with "session ended" or "not a trusted friend".
//
// accept_trusted_link waits for an incoming link without the session lock
// and takes it only to fetch the hub and, after registering, to announce
// the room routes.
//
// Thread contract: every function here may be called from any thread; each
// takes the engine's session lock itself (none may be held by the caller,
// except confirm_trusted_link, which runs under it).
#pragma once

#include <cstdint>

#include "core/concurrency/watch.h"
#include "core/engine/hub/engine.h"
#include "core/trust/trust_book.h"

namespace orv::engine {

// PathKind: which way a link to a Trusted Friend travels.
enum class PathKind : uint8_t { kDirect = 0, kRelayFallback = 1 };

// mutual_capability is the stored capability of `peer` when its entry is
// Mutual and holds one.
const records::SignedCapability* mutual_capability(const trust::TrustBook& book, const Key32& peer);

// check_trust_capability verifies `cap` as signed by `peer`, issued by
// `peer` and held by `me`; InvalidInput "trust state" otherwise.
EngineResult<records::Capability> check_trust_capability(const records::SignedCapability& cap,
                                                         const Key32& peer, const Key32& me);

// connect_trust opens a link to the Mutual Trusted Friend `peer`, trying
// the endpoints of its newest capability in order, then those of its other
// devices' capabilities, and registers the first link. Errors: the
// session's (NoVault, Locked, also when locked while dialling), Storage for
// the book, InvalidInput "not a trusted friend" (before or after dialling)
// or "trust state", the endpoint start's Crypto or Internal, and
// RelayUnreachable when no endpoint gave a link.
EngineResult<PathKind> connect_trust(Engine& engine, const Key32& peer);

// confirm_trusted_link reloads and applies the book (closing what it no
// longer allows), checks that `peer` is still Mutual with a capability and
// announces the room routes. Runs under the session lock.
EngineResult<void> confirm_trusted_link(Engine& engine, UnlockedSession& session, const Key32& peer);

// transport_running: unlocked, and the session's endpoint has started.
bool transport_running(Engine& engine);

// AcceptOutcome: how one accept_trusted_link ended.
struct AcceptOutcome {
  enum class Kind : uint8_t { kStop, kEngineChanged, kEngineChangedGone, kLinked };
  Kind kind = Kind::kStop;
  Key32 remote{};  // the accepted link's endpoint key, for kLinked
  bool operator==(const AcceptOutcome&) const = default;
};

// accept_trusted_link waits for whichever comes first: `stop` turning true
// or closing (kStop), `engine_changed` changing (kEngineChanged) or closing
// (kEngineChangedGone), or an incoming link from an allowed endpoint, which
// it registers before announcing the room routes (kLinked). A link from
// any other endpoint is closed "not a trusted friend" and the wait goes on.
// Errors: the session's, and RelayUnreachable when no endpoint runs or
// accepting failed.
EngineResult<AcceptOutcome> accept_trusted_link(Engine& engine, conc::WatchObserver<bool>& stop,
                                                conc::WatchObserver<uint64_t>& engine_changed);

}  // namespace orv::engine
