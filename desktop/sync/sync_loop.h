// The background sync loop: while the desktop state holds an unlocked
// engine, one mailbox pass, then the accept loop made sure of while the
// peer-to-peer transport runs, then a pause of the sync interval that a
// stop ends at once. While the engine holds an active call the pause is
// at most kInCallSyncIntervalMs, and a call that begins ends the pause
// under way (the state's call_began): the other members' joins, leaves and
// voice states reach this device only with a pass, and someone waiting in
// a call must not wait a whole interval to see who came.
// A pass that went through sends the page Synced. A pass the relay refuses
// because the account is suspended or this device revoked locks the engine,
// sends the page SessionRefused and ends the loop.
//
// The loop runs on a thread of the state's sync_loop slot (LoopSlot). A
// start that finds the slot stopped or its loop ended replaces it, asking
// the old loop to stop without waiting for it; a stop never interrupts a
// pass, so the two may overlap for that one cycle. Replaced threads are
// joined at the next start once they have ended, and all of them at
// shutdown.
//
// Thread contract: start_sync_loop, stop_sync_loop and shutdown_sync_loop
// are safe to call from any thread except a loop thread; they hold the
// slot's mutex only as LoopSlot says, never across a pass or a pause
// (shutdown joins after letting go of it). The loop holds an
// engine handle only during a cycle, and a plain reference to the state,
// which joins the loop before its members go.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/concurrency/watch.h"
#include "core/engine/hub/engine.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// kInCallSyncIntervalMs: the longest pause between two cycles while this
// device is in a call.
inline constexpr uint64_t kInCallSyncIntervalMs = 4'000;

// SyncLoopParts is what a cycle runs, so that areas built later (the
// mailbox pass, the peer-to-peer transport and its accept loop) plug in and
// tests can count and hold cycles. The defaults run the engine's mailbox
// pass, ask the engine whether its endpoint runs, start the desktop's
// accept loop, and pause on the stop token.
class SyncLoopParts {
 public:
  virtual ~SyncLoopParts() = default;
  // process_inbox is one mailbox pass, holding the session lock as a
  // background holder that yields to page commands (the default:
  // engine::process_inbox_in_background). A failure runs again next cycle
  // (the pass emits its own events), except the refusals that end the
  // session.
  virtual engine::EngineResult<void> process_inbox(engine::Engine& engine);
  // transport_running: whether the engine's peer-to-peer transport is up.
  virtual bool transport_running(engine::Engine& engine);
  // start_accept_loop starts the incoming-link accept loop unless it runs.
  virtual void start_accept_loop(DesktopState& state);
  // pause waits ms milliseconds, or until stop is requested or `woken`
  // changed since it last looked (a call began), either of which ends it
  // at once, also when it came before the pause began.
  virtual void pause(std::stop_token stop, uint64_t ms, conc::WatchObserver<uint64_t>& woken);
};

// start_sync_loop starts a loop unless one runs (LoopSlot::start). parts:
// null takes the defaults. After shutdown began it does nothing.
void start_sync_loop(DesktopState& state, std::shared_ptr<SyncLoopParts> parts = nullptr);

// stop_sync_loop asks the running loop to end; the source stays in the
// slot. With an empty slot nothing happens.
void stop_sync_loop(DesktopState& state);

// shutdown_sync_loop stops every loop, joins their threads (waiting for a
// pass under way) and makes later starts do nothing.
void shutdown_sync_loop(DesktopState& state);

// sync_loop_running is the start's running test (tests and diagnostics).
bool sync_loop_running(DesktopState& state);

// sync_loop is the loop's body; only start_sync_loop runs it.
void sync_loop(DesktopState& state, std::stop_token stop, std::shared_ptr<SyncLoopParts> parts);

}  // namespace orv::desktop
