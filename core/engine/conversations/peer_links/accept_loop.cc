/*
 * Runs the accept loop in rounds: each one checks the stop signal, asks the host for the engine
 * afresh and makes one accept. A failed accept sleeps out a back-off that doubles until a link
 * resets it; the other outcomes end the loop or start the next round without a wait.
 */
#include "core/engine/conversations/peer_links/accept_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/concurrency/deadline.h"

namespace orv::engine {

// Doubles in 64 bits so that a large `ms` cannot wrap before the cap applies: 16000 gives 32000,
// cut to 30000.
uint32_t next_accept_backoff(uint32_t ms) { return std::min<uint64_t>(uint64_t{ms} * 2, kAcceptBackoffMaxMs); }

bool wait_for_stop_or(uint32_t ms, conc::WatchObserver<bool>& stop) {
  // Fixed once, so a change to false, which goes round again, does not lengthen the wait.
  const conc::Deadline deadline = conc::SteadyClock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto got = stop.wait_changed(deadline);
    if (got) {
      if (*got) return false;
      continue;
    }
    return got.error() == conc::WaitError::kTimedOut;
  }
}

void accept_loop(AcceptLoopParts parts, conc::WatchObserver<bool> stop, conc::WatchObserver<uint64_t> engine_changed) {
  if (!parts.accept) parts.accept = accept_trusted_link;
  if (!parts.running) parts.running = [](Engine& e) { return transport_running(e); };
  if (!parts.wait) parts.wait = wait_for_stop_or;
  uint32_t backoff = kAcceptBackoffFirstMs;
  for (;;) {
    if (stop.ready()) {
      auto value = stop.try_changed();
      if (!value || *value) return;
    }
    std::shared_ptr<Engine> engine = parts.current_engine();
    if (!engine || !parts.running(*engine)) return;
    auto outcome = parts.accept(*engine, stop, engine_changed);
    // Drops this round's reference, so the back-off below does not keep the engine alive.
    engine.reset();
    if (outcome) {
      switch (outcome->kind) {
        case AcceptOutcome::Kind::kStop:
        case AcceptOutcome::Kind::kEngineChangedGone:
          return;
        case AcceptOutcome::Kind::kEngineChanged:
          continue;
        case AcceptOutcome::Kind::kLinked:
          backoff = kAcceptBackoffFirstMs;
          continue;
      }
    }
    if (!parts.wait(backoff, stop)) return;
    backoff = next_accept_backoff(backoff);
  }
}

}  // namespace orv::engine
