#include "core/engine/hub/events.h"

#include <utility>

#include "core/engine/hub/engine.h"

namespace orv::engine {

void emit_engine_event(Engine& engine, EngineEvent event) {
  // Each cache call takes and releases the card cache's mutex by itself, so
  // the mutex is free again before the send below touches any subscriber.
  if (const auto* accepted = std::get_if<event::FriendAccepted>(&event)) {
    engine.put_cached_profile_card(accepted->identity, std::nullopt);
  } else if (std::holds_alternative<event::ServerChanged>(event)) {
    engine.clear_profile_cache();
  }
  engine.event_broadcast().send(event);
}

EngineEventSubscription subscribe_engine_events(Engine& engine) { return engine.event_broadcast().subscribe(); }

}  // namespace orv::engine
