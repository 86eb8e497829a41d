#include "desktop/webview/background_loops.h"

#include "desktop/accept/accept_loop.h"
#include "desktop/commands/calls/calls.h"
#include "desktop/sync/sync_loop.h"

namespace orv::desktop {

void SyncLoops::start(DesktopState& state) {
  start_sync_loop(state);
  start_accept_loop(state);
}

void stop_background(const SharedState& state) {
  if (!state) {
    return;
  }
  state->commands_stop.request_stop();
  cancel_engine_work(*state);
  stop_sync_loop(*state);
  close_event_tasks(*state);
  stop_accept_loop(*state);
  // The sync loop may be in a relay call; joining it here lets the commands
  // and the state go down after it.
  shutdown_sync_loop(*state);
  // The accept loop's wait ends on its stop; it is joined the same way.
  shutdown_accept_loop(*state);
  leave_call_on_close(*state);
}

}  // namespace orv::desktop
