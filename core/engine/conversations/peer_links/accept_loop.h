// The accept loop: one task per desktop that takes the links Trusted
// Friends open to this device, with a back-off after failures. The desktop
// keeps at most one such loop running.
//
// The loop ends by itself when its stop signal is true, when there is no
// engine, or when the engine's endpoint is not running; whoever starts the
// endpoint later starts the loop again. A change of engine noticed while
// waiting for a link starts the next round at once.
//
// Thread contract: accept_loop runs on the thread that calls it and owns
// its observers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/concurrency/watch.h"
#include "core/engine/hub/engine.h"
#include "core/engine/conversations/peer_links/trusted_links.h"

namespace orv::engine {

inline constexpr uint32_t kAcceptBackoffFirstMs = 250;
inline constexpr uint32_t kAcceptBackoffMaxMs = 30'000;

// next_accept_backoff doubles `ms`, capped at the largest wait.
uint32_t next_accept_backoff(uint32_t ms);

// AcceptLoopParts: what the loop reads from its host. `accept`, `running`
// and `wait` default to accept_trusted_link, transport_running and a wait
// on the stop signal.
struct AcceptLoopParts {
  std::function<std::shared_ptr<Engine>()> current_engine;
  std::function<EngineResult<AcceptOutcome>(Engine&, conc::WatchObserver<bool>&, conc::WatchObserver<uint64_t>&)>
      accept;
  std::function<bool(Engine&)> running;
  // wait waits `ms` milliseconds; false when the stop signal turned true or
  // its sender went away first.
  std::function<bool(uint32_t ms, conc::WatchObserver<bool>& stop)> wait;
};

// wait_for_stop_or waits `ms` on the stop signal: false once it is true or
// gone, true when the time ran out.
bool wait_for_stop_or(uint32_t ms, conc::WatchObserver<bool>& stop);

// accept_loop runs until it ends by itself (see above).
void accept_loop(AcceptLoopParts parts, conc::WatchObserver<bool> stop, conc::WatchObserver<uint64_t> engine_changed);

}  // namespace orv::engine
