#include "desktop/accept/accept_loop.h"

#include <atomic>
#include <functional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/concurrency/watch.h"

namespace orv::desktop {
namespace {

bool running_locked(DesktopState& state) ORV_REQUIRES(state.accept_stop_mu) {
  return state.accept_stop && !state.accept_stop->stop_requested() && state.accept_alive && state.accept_alive->load();
}

// AliveMark clears the loop's alive mark however the loop ends.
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
  conc::MutexLock lock(state.accept_stop_mu);
  if (state.accept_shut_down || running_locked(state)) return;

  if (state.accept_stop) state.accept_stop->request_stop();
  if (state.accept_thread.joinable()) {
    state.accept_retired.emplace_back(std::move(state.accept_thread), std::move(state.accept_alive));
  }
  std::erase_if(state.accept_retired, [](auto& retired) {
    if (retired.second && retired.second->load()) return false;
    retired.first.join();
    return true;
  });

  auto alive = std::make_shared<std::atomic<bool>>(true);
  state.accept_thread = std::jthread([&state, parts = std::move(parts), alive](std::stop_token stop) mutable {
    AliveMark mark(alive);
    run_loop(state, std::move(stop), std::move(parts));
  });
  state.accept_stop = state.accept_thread.get_stop_source();
  state.accept_alive = std::move(alive);
}

void stop_accept_loop(DesktopState& state) {
  conc::MutexLock lock(state.accept_stop_mu);
  if (state.accept_stop) state.accept_stop->request_stop();
}

void shutdown_accept_loop(DesktopState& state) {
  std::vector<std::jthread> threads;
  {
    conc::MutexLock lock(state.accept_stop_mu);
    state.accept_shut_down = true;
    if (state.accept_stop) state.accept_stop->request_stop();
    if (state.accept_thread.joinable()) threads.push_back(std::move(state.accept_thread));
    for (auto& retired : state.accept_retired) threads.push_back(std::move(retired.first));
    state.accept_retired.clear();
  }
  for (std::jthread& t : threads) {
    t.request_stop();
    t.join();
  }
}

bool accept_loop_running(DesktopState& state) {
  conc::MutexLock lock(state.accept_stop_mu);
  return running_locked(state);
}

}  // namespace orv::desktop
