// wait_first: one wait over several sources, taken in a fixed priority.
//
// A loop that follows a stop token, a few Watch observers and a few
// Broadcast subscriptions at once must neither poll nor block on one of
// them while another has something. wait_first sleeps until stop is
// requested or any source is ready, then reports the first ready source in
// the order the caller lists them, so the caller's order is its priority:
// stop first, then the sources left to right. A null source takes no part,
// which is how a source that exists only at times is passed.
//
// The wait consumes nothing: the caller takes the item from the source it
// was told about (WatchObserver::try_changed, Subscription::try_recv). A
// ready source stays ready until its owner takes from it, so what
// wait_first reports is still there when the caller looks.
//
// No wake-up is lost: every source wakes the wait after each change that
// can make it ready, and the wait sleeps only while nothing changed since
// it last looked (internal/waker.h). The single-source waits of Watch and
// Broadcast are unaffected; their waiters sleep on their own condition.
//
// Thread contract: the sources belong to the calling thread for the length
// of the wait, as any wait on them does; senders may act on them from any
// thread meanwhile.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <tuple>

#include "core/base/result.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/internal/waker.h"

namespace orv::conc {

// WaitSource: what wait_first can watch. WatchObserver and Subscription are
// sources.
template <typename S>
concept WaitSource = requires(const S& s, internal::Waker* w) {
  { s.ready() } -> std::convertible_to<bool>;
  s.add_waker(w);
  s.remove_waker(w);
};

namespace internal {

template <typename... S>
class WakerAttachment {
 public:
  WakerAttachment(Waker* w, S*... sources) : w_(w), sources_(sources...) {
    std::apply([&](auto*... s) { ((s != nullptr ? s->add_waker(w_) : void()), ...); }, sources_);
  }
  ~WakerAttachment() {
    std::apply([&](auto*... s) { ((s != nullptr ? s->remove_waker(w_) : void()), ...); }, sources_);
  }
  WakerAttachment(const WakerAttachment&) = delete;
  WakerAttachment& operator=(const WakerAttachment&) = delete;

 private:
  Waker* w_;
  std::tuple<S*...> sources_;
};

template <typename... S>
std::optional<size_t> first_ready(S*... sources) {
  std::optional<size_t> first;
  size_t i = 0;
  ((first || sources == nullptr || !sources->ready() ? void() : void(first = i), ++i), ...);
  return first;
}

}  // namespace internal

// wait_first returns the position (from 0, in argument order) of the first
// ready source, kStopped once stop is requested (before any ready source),
// or kTimedOut when the deadline passes with nothing ready. On a task-pool
// worker the sleep counts as blocking.
template <WaitSource... S>
Result<size_t, WaitError> wait_first(std::stop_token stop, Deadline deadline, S*... sources) {
  internal::Waker waker;
  internal::WakerAttachment<S...> attached(&waker, sources...);
  std::stop_callback on_stop(stop, [&waker] { waker.wake(); });
  for (;;) {
    // The epoch is read before the sources are looked at: a change after
    // the look moves it on, and the sleep below returns at once.
    const uint64_t seen = waker.epoch();
    if (stop.stop_requested()) return Err(WaitError::kStopped);
    if (std::optional<size_t> first = internal::first_ready(sources...)) return *first;
    if (!waker.sleep_past(seen, deadline)) {
      if (stop.stop_requested()) return Err(WaitError::kStopped);
      if (std::optional<size_t> first = internal::first_ready(sources...)) return *first;
      return Err(WaitError::kTimedOut);
    }
  }
}

}  // namespace orv::conc
