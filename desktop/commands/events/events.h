// The page's event stream: `subscribe_events` and the one event task that
// forwards, in order, the engine's events (each as one EventDto), the
// desktop's own page events (transfer progress, the tray's lock request),
// and `resync` whenever the page may have missed something: a broadcast
// dropped events because the task fell behind, the engine was replaced, or
// the desktop asked for it.
//
// The task runs on a std::jthread of its own for as long as the page
// listens, and is stopped through that thread's stop source, which the
// desktop state keeps in its event-task slot. At most one task forwards at
// a time: a new subscription stops the one before it, which ends at its
// next wait (the stop has the highest priority), so the old channel hears
// at most the one event it was already sending.
//
// Thread contract: subscribe_events may be called from any thread at once
// except an event task's own; forward_events and next_page_event run on
// the task's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/base/result.h"
#include "core/concurrency/broadcast.h"
#include "core/concurrency/watch.h"
#include "core/engine/hub/events.h"
#include "desktop/channel/page_channel.h"
#include "desktop/dto/event.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// EventTask is what the event task owns for its whole life. It holds no
// engine handle: only the current engine's event subscription, when there
// is an engine.
struct EventTask {
  // Declared first, so let go of last: the channel and the receivers go
  // before the state that made them.
  SharedState state;
  std::unique_ptr<bridge::PageChannel> channel;
  conc::WatchObserver<uint64_t> resync;
  conc::Subscription<PageEvent> page_events;
  conc::WatchObserver<uint64_t> engine_changed;
  std::optional<engine::EngineEventSubscription> engine_events;
};

// subscribe_events starts a new event task that sends to `channel`,
// replacing the running one without waiting for it. Everything raised after
// it returns reaches the new task: the receivers of the resync signal, the
// page events, the engine-changed signal and the current engine's events
// are all made here, each having seen what came before, so earlier bumps
// and events do not count. Threads of ended tasks are joined here. Fails
// with io "no async runtime", changing nothing, once close_event_tasks has
// run or when no thread can be started.
Result<void, AppError> subscribe_events(const SharedState& state, std::unique_ptr<bridge::PageChannel> channel);

// EventSource names the sources of the task's wait, in their priority
// order.
enum class EventSource : uint8_t { kStop, kEngineChanged, kResync, kPageEvents, kEngineEvents };

// NextPageEvent is what one wait yielded: the source that was ready, the
// event to send when it carried one (a broadcast's event, already a page
// event, or resync for a broadcast's lag report), and whether the source is
// gone (a signal's sender, a closed broadcast).
struct NextPageEvent {
  EventSource source = EventSource::kStop;
  std::optional<dto::EventDto> event;
  bool closed = false;
};

// next_page_event waits, without polling, until one source is ready and
// takes from the first ready one in this order: the stop token, the
// engine-changed signal, the resync signal, the page events, the engine's
// events (only while the task holds a subscription). An engine event is
// converted here.
NextPageEvent next_page_event(std::stop_token stop, EventTask& task);

// forward_events is the task's body: it sends what next_page_event yields
// until it is stopped, a signal's sender or the page events are gone, or a
// send fails (the page went away: the page subscribes again). An engine
// change drops the old engine's subscription, follows the current engine,
// then sends resync, so that nothing the new engine raises after the
// resync is missed. A closed engine broadcast ends engine events until the
// next engine change, not the task.
void forward_events(std::stop_token stop, EventTask task);

// page_event_dto is the page record of one of the desktop's own events.
dto::EventDto page_event_dto(PageEvent event);

}  // namespace orv::desktop
