#include "desktop/sync/sync_loop.h"

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include "core/concurrency/select.h"
#include "core/engine/calls/call_state.h"
#include "core/engine/inbox/mailbox.h"
#include "core/engine/lifecycle/lifecycle.h"
#include "core/engine/links/trusted_links.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/error/error.h"

namespace orv::desktop {
namespace {

// running_locked is the running test; the caller holds the slot's mutex.
bool running_locked(DesktopState& state) ORV_REQUIRES(state.sync_stop_mu) {
  return state.sync_stop && !state.sync_stop->stop_requested() && state.sync_alive && state.sync_alive->load();
}

// AliveMark clears the loop's alive mark when the loop ends, however it
// ends, and wakes whoever waits on it.
class AliveMark {
 public:
  explicit AliveMark(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
  ~AliveMark() {
    alive_->store(false);
    alive_->notify_all();
  }
  AliveMark(const AliveMark&) = delete;
  AliveMark& operator=(const AliveMark&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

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
  ORV_TRY(engine::process_inbox(engine));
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
      if (parts->transport_running(**engine)) parts->start_accept_loop(state);
      if (engine::call_active(**engine)) pause_ms = std::min(pause_ms, kInCallSyncIntervalMs);
    }
    // No engine handle is held while waiting.
    parts->pause(stop, pause_ms, woken);
  }
}

void start_sync_loop(DesktopState& state, std::shared_ptr<SyncLoopParts> parts) {
  if (!parts) parts = std::make_shared<SyncLoopParts>();
  conc::MutexLock lock(state.sync_stop_mu);
  if (state.sync_shut_down || running_locked(state)) return;

  // The old loop is told to stop and left to finish its cycle; threads that
  // have ended are joined now, the others at a later start or shutdown.
  if (state.sync_stop) state.sync_stop->request_stop();
  if (state.sync_thread.joinable()) {
    state.sync_retired.emplace_back(std::move(state.sync_thread), std::move(state.sync_alive));
  }
  std::erase_if(state.sync_retired, [](auto& retired) {
    if (retired.second && retired.second->load()) return false;
    retired.first.join();
    return true;
  });

  auto alive = std::make_shared<std::atomic<bool>>(true);
  state.sync_thread = std::jthread([&state, parts, alive](std::stop_token stop) {
    AliveMark mark(alive);
    sync_loop(state, stop, parts);
  });
  state.sync_stop = state.sync_thread.get_stop_source();
  state.sync_alive = std::move(alive);
}

void stop_sync_loop(DesktopState& state) {
  conc::MutexLock lock(state.sync_stop_mu);
  if (state.sync_stop) state.sync_stop->request_stop();
}

void shutdown_sync_loop(DesktopState& state) {
  std::vector<std::jthread> threads;
  {
    conc::MutexLock lock(state.sync_stop_mu);
    state.sync_shut_down = true;
    if (state.sync_stop) state.sync_stop->request_stop();
    if (state.sync_thread.joinable()) threads.push_back(std::move(state.sync_thread));
    for (auto& retired : state.sync_retired) threads.push_back(std::move(retired.first));
    state.sync_retired.clear();
  }
  for (std::jthread& t : threads) {
    t.request_stop();
    t.join();
  }
}

bool sync_loop_running(DesktopState& state) {
  conc::MutexLock lock(state.sync_stop_mu);
  return running_locked(state);
}

}  // namespace orv::desktop
