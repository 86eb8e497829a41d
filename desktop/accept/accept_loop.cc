#include "desktop/accept/accept_loop.h"

#include <functional>
#include <stop_token>
#include <utility>

#include "core/concurrency/watch.h"

namespace orv::desktop {
namespace {

void run_loop(DesktopState& state, std::stop_token stop, AcceptParts parts) {
  // Both observers are taken before the stop can reach the signal, so a
  // stop asked for before the loop began is still seen.
  conc::Watch<bool> stop_signal(false);
  auto stop_seen = stop_signal.observe();
  auto engine_seen = state.engine_changed.observe();
  std::stop_callback<std::function<void()>> on_stop(stop, [&stop_signal] { stop_signal.set(true); });
  parts.current_engine = [&state]() -> std::shared_ptr<engine::Engine> {
    auto engine = current_engine(state);
    return engine ? *engine : nullptr;
  };
  engine::accept_loop(std::move(parts), std::move(stop_seen), std::move(engine_seen));
}

}  // namespace

void start_accept_loop(DesktopState& state, AcceptParts parts) {
  state.accept_loop.start([&state, parts = std::move(parts)](std::stop_token stop) mutable {
    run_loop(state, std::move(stop), std::move(parts));
  });
}

void stop_accept_loop(DesktopState& state) { state.accept_loop.stop(); }

void shutdown_accept_loop(DesktopState& state) { state.accept_loop.shutdown(); }

bool accept_loop_running(DesktopState& state) { return state.accept_loop.running(); }

}  // namespace orv::desktop
