#include "desktop/commands/events/events.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/concurrency/select.h"

namespace orv::desktop {

namespace {

dto::EventDto resync_event() { return dto::EventDto{dto::EventDto::Resync{}}; }

// follow_engine subscribes to the current engine's events and lets go of
// the engine at once. Without an engine the task goes on without engine
// events: that is no error for the page.
void follow_engine(EventTask& task) {
  task.engine_events.reset();
  auto engine = current_engine(*task.state);
  if (engine) task.engine_events = engine::subscribe_engine_events(**engine);
}

template <typename T, typename Convert>
NextPageEvent from_broadcast(EventSource source, conc::Subscription<T>& sub, Convert convert) {
  auto got = sub.try_recv();
  if (!got) return NextPageEvent{source, std::nullopt, true};
  if (std::holds_alternative<conc::Lagged>(*got)) return NextPageEvent{source, resync_event(), false};
  return NextPageEvent{source, convert(std::get<0>(std::move(*got))), false};
}

NextPageEvent from_signal(EventSource source, conc::WatchObserver<uint64_t>& signal) {
  auto changed = signal.try_changed();
  return NextPageEvent{source, std::nullopt, !changed.has_value()};
}

// take_ended takes the threads whose task has ended out of the slot; the
// caller joins them once the slot's lock is released.
std::vector<EventThread> take_ended(DesktopState& state) ORV_REQUIRES(state.events_stop_mu) {
  std::vector<EventThread> ended;
  auto& threads = state.event_threads;
  for (size_t i = 0; i < threads.size();) {
    if (threads[i].ended->load()) {
      ended.push_back(std::move(threads[i]));
      threads[i] = std::move(threads.back());
      threads.pop_back();
    } else {
      ++i;
    }
  }
  return ended;
}

}  // namespace

dto::EventDto page_event_dto(PageEvent event) {
  return std::visit(
      [](auto& e) -> dto::EventDto {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LockRequested>) {
          return dto::EventDto{dto::EventDto::LockRequested{}};
        } else if constexpr (std::is_same_v<E, SessionRefused>) {
          return dto::EventDto{dto::EventDto::SessionRefused{std::move(e.kind)}};
        } else if constexpr (std::is_same_v<E, Synced>) {
          return dto::EventDto{dto::EventDto::Synced{}};
        } else {
          return dto::EventDto{dto::EventDto::TransferProgress{std::move(e.transfer), e.done_bytes, e.total_bytes}};
        }
      },
      event);
}

NextPageEvent next_page_event(std::stop_token stop, EventTask& task) {
  engine::EngineEventSubscription* engine_events = task.engine_events ? &*task.engine_events : nullptr;
  auto first = conc::wait_first(stop, conc::kNoDeadline, &task.engine_changed, &task.resync, &task.page_events,
                                engine_events);
  if (!first) return NextPageEvent{EventSource::kStop, std::nullopt, false};
  switch (*first) {
    case 0:
      return from_signal(EventSource::kEngineChanged, task.engine_changed);
    case 1:
      return from_signal(EventSource::kResync, task.resync);
    case 2:
      return from_broadcast(EventSource::kPageEvents, task.page_events,
                            [](PageEvent e) { return page_event_dto(std::move(e)); });
    default:
      return from_broadcast(EventSource::kEngineEvents, *engine_events,
                            [](engine::EngineEvent e) { return dto::event_dto_from_engine(std::move(e)); });
  }
}

void forward_events(std::stop_token stop, EventTask task) {
  auto send = [&task](dto::EventDto event) {
    return dto::write_event_json(*task.channel, std::move(event)).has_value();
  };
  for (;;) {
    NextPageEvent next = next_page_event(stop, task);
    switch (next.source) {
      case EventSource::kStop:
        return;
      case EventSource::kEngineChanged:
        if (next.closed) return;
        // The change was marked seen by the wait. The new engine is
        // followed before the page is told, so the page's refetch after
        // this resync misses nothing the new engine raises.
        follow_engine(task);
        if (!send(resync_event())) return;
        break;
      case EventSource::kResync:
        if (next.closed) return;
        if (!send(resync_event())) return;
        break;
      case EventSource::kPageEvents:
        if (next.closed) return;
        if (!send(std::move(*next.event))) return;
        break;
      case EventSource::kEngineEvents:
        if (next.closed) {
          // The engine is gone; the next engine change follows the new one.
          task.engine_events.reset();
          break;
        }
        if (!send(std::move(*next.event))) return;
        break;
    }
  }
}

Result<void, AppError> subscribe_events(const SharedState& state, std::unique_ptr<bridge::PageChannel> channel) {
  EventTask task;
  task.state = state;
  task.channel = std::move(channel);
  // Each receiver has seen what came before it. The engine-changed signal
  // is observed before the engine is looked up: a swap in between shows up
  // as a change, and the task follows the new engine.
  task.resync = state->resync.observe();
  task.page_events = state->page_events.subscribe();
  task.engine_changed = state->engine_changed.observe();
  follow_engine(task);

  std::vector<EventThread> ended;
  {
    conc::MutexLock lock(state->events_stop_mu);
    if (state->events_closed) return Err(app_error_from_io("no async runtime"));
    EventThread started{std::jthread(), std::make_shared<std::atomic<bool>>(false)};
    try {
      started.thread = std::jthread([task = std::move(task), ended_flag = started.ended](std::stop_token stop) mutable {
        forward_events(std::move(stop), std::move(task));
        ended_flag->store(true);
      });
    } catch (const std::system_error&) {
      return Err(app_error_from_io("no async runtime"));
    }
    // The new task's stop source is stored first; only then is the earlier
    // task told to stop.
    std::optional<std::stop_source> earlier = std::move(state->events_stop);
    state->events_stop = started.thread.get_stop_source();
    if (earlier) earlier->request_stop();
    ended = take_ended(*state);
    state->event_threads.push_back(std::move(started));
  }
  // Their bodies have returned: joining them waits for no work.
  ended.clear();
  return {};
}

}  // namespace orv::desktop
