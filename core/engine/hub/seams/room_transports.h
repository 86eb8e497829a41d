// RoomTransports: how each room's traffic travels, through the relay or
// over direct links, as the areas below the links area reach it. Friends,
// groups and Trusted Friends change which members a room's traffic can
// reach directly; after such a change they have the page told, without
// knowing how the routes are worked out (links/room_routes.h, whose
// EngineRoomTransports the engine is built with). NoRoomTransports tells
// of no change.
//
// Thread contract: called with the engine's session lock held, relay and
// store work included; an implementation must not take that lock.
#pragma once

#include <vector>

#include "core/engine/hub/events.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

class RoomTransports {
 public:
  virtual ~RoomTransports() = default;
  // inbox_room_transport recomputes every room's transport, keeps what it
  // found and returns one event per room whose transport changed.
  virtual std::vector<EngineEvent> inbox_room_transport(Engine& engine, UnlockedSession& session) = 0;
  // announce_transport_changes emits inbox_room_transport's events in
  // order.
  virtual void announce_transport_changes(Engine& engine, UnlockedSession& session) = 0;
};

class NoRoomTransports final : public RoomTransports {
 public:
  std::vector<EngineEvent> inbox_room_transport(Engine&, UnlockedSession&) override { return {}; }
  void announce_transport_changes(Engine&, UnlockedSession&) override {}
};

}  // namespace orv::engine
