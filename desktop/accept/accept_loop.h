// The desktop's accept loop: a background thread that takes the links
// Trusted Friends open to this device while the engine is unlocked and its
// peer-to-peer endpoint runs, started and stopped with the engine.
//
// The loop runs on a thread of the state's accept_loop slot (LoopSlot,
// which keeps at most one loop running and joins the threads it replaced);
// a stop, or a replaced loop, reaches the loop's waits at once through its
// stop signal, and a change of engine (the state's engine_changed) ends a
// wait for a link so that the next round uses the new engine. The loop ends
// by itself when there is no engine, the engine is locked or its endpoint
// has not started; whoever starts the endpoint later starts it again.
//
// Thread contract: start_accept_loop, stop_accept_loop and
// shutdown_accept_loop are safe to call from any thread except a loop
// thread, and never with an engine's session lock held; they hold the
// slot's mutex only as LoopSlot says. The loop holds an engine handle only
// while it waits for one link, and a plain reference to the state, which
// joins the loop before its members go.
#pragma once

#include <memory>

#include "core/engine/conversations/peer_links/accept_loop.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// AcceptParts: the engine loop's parts other than the engine handle (which
// is always the state's current engine). Empty members take the defaults:
// accept_trusted_link, transport_running and a back-off wait that a stop
// ends at once.
using AcceptParts = engine::AcceptLoopParts;

// start_accept_loop starts a loop unless one runs (LoopSlot::start). After
// shutdown began it does nothing.
void start_accept_loop(DesktopState& state, AcceptParts parts = {});

// stop_accept_loop tells the running loop to end; the source stays in the
// slot, so the next start makes a new loop.
void stop_accept_loop(DesktopState& state);

// shutdown_accept_loop stops every loop, joins their threads and makes
// later starts do nothing.
void shutdown_accept_loop(DesktopState& state);

// accept_loop_running is the start's running test.
bool accept_loop_running(DesktopState& state);

}  // namespace orv::desktop
