#include "desktop/sync/sync_loop.h"

#include <algorithm>
#include <chrono>
#include <variant>

#include "core/concurrency/select.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/conversations/peer_links/trusted_links.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/error/error.h"

namespace orv::desktop {
namespace {

// end_refused_session locks the engine the relay has refused for good, so
// nothing stays unlocked for a revoked device or a suspended account (a
// revocation kept for the next start), and tells the page, which leaves
// the signed-in screens and says why.
void end_refused_session(DesktopState& state, engine::Engine& engine, const records::EngineError& refusal) {
  engine::lock_after_refusal(engine, refusal);
  (void)state.page_events.send(PageEvent{SessionRefused{app_error_from_engine(refusal).kind}});
}

}  // namespace

engine::EngineResult<void> SyncLoopParts::process_inbox(engine::Engine& engine) {
  // A background holder: a page command waiting behind a pass stuck on a
  // stalled relay request gets the lock within about a second.
  ORV_TRY(engine::process_inbox_in_background(engine));
  return Ok();
}

bool SyncLoopParts::transport_running(engine::Engine& engine) { return engine::transport_running(engine); }

void SyncLoopParts::start_accept_loop(DesktopState& state) { desktop::start_accept_loop(state); }

void SyncLoopParts::pause(std::stop_token stop, uint64_t ms, conc::WatchObserver<uint64_t>& woken) {
  (void)conc::wait_first(stop, conc::deadline_after(std::chrono::milliseconds(ms)), &woken);
  (void)woken.try_changed();
}

void sync_loop(DesktopState& state, std::stop_token stop, std::shared_ptr<SyncLoopParts> parts) {
  // Observed before the first pass: a call that begins during a pass ends
  // the pause that follows it.
  conc::WatchObserver<uint64_t> woken = state.call_began.observe();
  for (;;) {
    if (stop.stop_requested()) return;
    uint64_t pause_ms = state.sync_interval_ms;
    {
      auto engine = current_engine(state);
      if (!engine) return;
      if (!std::holds_alternative<engine::Unlocked>((*engine)->status())) return;
      auto pass = parts->process_inbox(**engine);
      if (!pass && engine::relay_ended_session(pass.error())) {
        end_refused_session(state, **engine, pass.error());
        return;
      }
      // The page shows a freshly signed-in account as still being fetched
      // until the first pass that went through.
      if (pass) (void)state.page_events.send(PageEvent{Synced{}});
      if (parts->transport_running(**engine)) parts->start_accept_loop(state);
      if (engine::call_active(**engine)) pause_ms = std::min(pause_ms, kInCallSyncIntervalMs);
    }
    // No engine handle is held while waiting.
    parts->pause(stop, pause_ms, woken);
  }
}

void start_sync_loop(DesktopState& state, std::shared_ptr<SyncLoopParts> parts) {
  if (!parts) parts = std::make_shared<SyncLoopParts>();
  state.sync_loop.start([&state, parts](std::stop_token stop) { sync_loop(state, std::move(stop), parts); });
}

void stop_sync_loop(DesktopState& state) { state.sync_loop.stop(); }

void shutdown_sync_loop(DesktopState& state) { state.sync_loop.shutdown(); }

bool sync_loop_running(DesktopState& state) { return state.sync_loop.running(); }

}  // namespace orv::desktop
