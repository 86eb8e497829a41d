/*
 * Works out whether a room has a peer link to use or goes through the relay. Open links in the hub
 * are matched against the endpoint keys in mutual peers' capabilities, which gives a route per
 * peer; direct-message rooms and two-member conversations take theirs from that map. One path
 * answers for a single room on request. The other goes over the inbox, compares the result with
 * the routes stored on the session and emits an event for each difference.
 */
#include "core/engine/conversations/peer_links/room_routes.h"

#include <algorithm>
#include <utility>

#include "core/engine/direct/dms/send.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/state/trust/trust_ops.h"
#include "core/records/signing.h"

namespace orv::engine {

// Created on first use and kept on the session. It starts empty, which reads as every room being
// relayed.
StoredRoomTransports& stored_room_transports(UnlockedSession& session) {
  if (!session.room_transports()) session.set_room_transports(std::make_shared<StoredRoomTransports>());
  return *session.room_transports();
}

// FellBack counts as direct: it stands for an open peer link whose own path is relayed, not for
// the lack of a link.
RoomRoute route_of(const RoomTransport& transport) {
  if (std::holds_alternative<RoomTransport::Direct>(transport.value) ||
      std::holds_alternative<RoomTransport::FellBack>(transport.value)) {
    return RoomRoute::kDirect;
  }
  return RoomRoute::kRelayed;
}

RoomTransport peer_route(const PeerRouteMap& map, const Key32& peer) {
  auto it = map.find(peer);
  // A peer missing from the map has no open link that matched, so the room is relayed.
  if (it == map.end()) return RoomTransport{RoomTransport::Relayed{}};
  if (it->second == LinkRoute::kDirect) return RoomTransport{RoomTransport::Direct{}};
  return RoomTransport{RoomTransport::FellBack{kFellBackCapBytes}};
}

// Only a group of exactly two members, one of them `own`, can use a peer link. With three members
// the answer is relayed even if both others have links.
RoomTransport pair_group_route(const Key32& own, const std::vector<Key32>& members, const PeerRouteMap& map) {
  if (members.size() != 2) return RoomTransport{RoomTransport::Relayed{}};
  if (members[0] == own) return peer_route(map, members[1]);
  if (members[1] == own) return peer_route(map, members[0]);
  return RoomTransport{RoomTransport::Relayed{}};
}

// Compares and then replaces `stored`, where a missing room means relayed. With A direct in
// `stored` and only B direct in `fresh`, the events are B direct, then A relayed, and `stored`
// ends up holding B alone. Whole transports are compared, so going from Direct to FellBack is
// announced although the route stays kDirect.
std::vector<EngineEvent> room_transport_changes(RoomTransportMap& stored, RoomTransportMap fresh) {
  std::vector<EngineEvent> events;
  for (const auto& [room, transport] : fresh) {
    auto it = stored.find(room);
    if (it == stored.end() || !(it->second == transport)) {
      events.emplace_back(event::TransportChanged{room, route_of(transport), transport});
    }
  }
  for (const auto& [room, transport] : stored) {
    if (!fresh.contains(room)) {
      events.emplace_back(
          event::TransportChanged{room, RoomRoute::kRelayed, RoomTransport{RoomTransport::Relayed{}}});
    }
  }
  stored = std::move(fresh);
  return events;
}

// One open relayed link to any of the keys settles the answer, even beside a direct one; kDirect
// needs all open matching links to be direct. No open match gives an empty result.
std::optional<LinkRoute> link_route(const transport::TransportHub& hub, const std::vector<Key32>& endpoint_keys) {
  std::optional<LinkRoute> route;
  for (const auto& link : hub.links()) {
    if (link->is_closed()) continue;
    if (std::find(endpoint_keys.begin(), endpoint_keys.end(), link->remote_key()) == endpoint_keys.end()) continue;
    if (link->path_is_relayed()) return LinkRoute::kRelayed;
    route = LinkRoute::kDirect;
  }
  return route;
}

// Maps each mutual peer that has an open matching link to its route; peers without one are left
// out. A session without a hub gives an empty map, not an error.
EngineResult<PeerRouteMap> room_route(Engine&, UnlockedSession& session) {
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(session));
  PeerRouteMap map;
  const auto& hub = session.transport_hub();
  if (!hub) return map;
  const Key32& me = session.identity().keys.identity_key();
  for (const auto& [peer, entry] : ledger.book.peers) {
    if (entry.state != trust::TrustState::kMutual || !entry.peer_capability) continue;
    // A link to any of the peer's devices carries the room: the newest
    // capability is only the device that last sent one, and which device
    // that is changes as their tokens arrive.
    std::vector<const records::SignedCapability*> caps{&*entry.peer_capability};
    for (const records::SignedCapability& c : entry.device_capabilities) caps.push_back(&c);
    std::vector<Key32> keys;
    for (const records::SignedCapability* signed_cap : caps) {
      auto cap = records::verify_capability(*signed_cap, peer);
      // A capability counts only if it verifies and was issued by this peer to this identity. One
      // that fails loses just its own endpoints; the peer's other capabilities still count.
      if (!cap || (*cap)->issuer != peer || (*cap)->holder != me) continue;
      for (const auto& endpoint : (*cap)->endpoints) keys.push_back(endpoint.endpoint_key);
    }
    if (auto route = link_route(*hub, keys)) map.emplace(peer, *route);
  }
  return map;
}

EngineResult<RoomTransport> group_room_transport(Engine& engine, UnlockedSession& session,
                                                 const GroupRecord& record, const PeerRouteMap& map) {
  // With no peer links the answer is relayed whoever the members are, so the MLS state need not be
  // loaded.
  if (record.state == GroupState::kLeft || map.empty()) return RoomTransport{RoomTransport::Relayed{}};
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_mls_group(context, record.room));
  return pair_group_route(session.identity().keys.identity_key(), group_member_identities(group), map);
}

// Builds the inbox's current routes and returns what changed since the last comparison. The early
// returns on a failed load leave the stored routes untouched, so a later call that succeeds still
// finds the change.
std::vector<EngineEvent> inbox_room_transport(Engine& engine, UnlockedSession& session) {
  auto map = room_route(engine, session);
  if (!map) return {};
  const Key32& me = session.identity().keys.identity_key();
  RoomTransportMap fresh;
  // An empty map skips the lookups but not the comparison below, which must still announce rooms
  // whose links have gone.
  if (!map->empty()) {
    for (const auto& [peer, route] : *map) {
      auto entry = load_friend(*session.identity().store, peer);
      if (!entry) return {};
      if (!entry->has_value() || (*entry)->state != FriendState::kFriends) continue;
      fresh.emplace(rooms::dm_room_id(me, peer), peer_route(*map, peer));
    }
    auto records = list_group_records(engine, session);
    if (!records) return {};
    std::vector<const GroupRecord*> kept;
    for (const GroupRecord& r : *records) {
      if (r.kind_index() == GroupKindIndex::kConversation && r.state != GroupState::kLeft) kept.push_back(&r);
    }
    if (!kept.empty()) {
      auto context = load_mls_context(engine, session);
      if (!context) return {};
      for (const GroupRecord* r : kept) {
        auto group = load_mls_group(*context, r->room);
        if (!group) continue;
        RoomTransport transport = pair_group_route(me, group_member_identities(*group), *map);
        // Relayed groups are left out to match the stored form; kept in, each would be announced
        // as a change the first time it was seen.
        if (!std::holds_alternative<RoomTransport::Relayed>(transport.value)) fresh.emplace(r->room, transport);
      }
    }
  }
  StoredRoomTransports& stored = stored_room_transports(session);
  // Held across the comparison and the replacement, so both work on the same stored routes.
  conc::MutexLock lock(stored.mu);
  return room_transport_changes(stored.rooms, std::move(fresh));
}

void announce_transport_changes(Engine& engine, UnlockedSession& session) {
  for (EngineEvent& e : inbox_room_transport(engine, session)) emit_engine_event(engine, std::move(e));
}

// Looks the id up as a server channel, then as a group, then as a friend's direct-message room; an
// id that is none of these is refused as invalid input. The guard is held to the end because
// `session` and `store` are references into the unlocked session.
EngineResult<RoomTransport> room_transport(Engine& engine, const Id16& room) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session.identity().store;

  if (std::optional<Id16> server = ORV_TRY(channel_server(store, room))) {
    std::optional<records::ServerState> state = ORV_TRY(server_state_of(store, *server));
    if (!state) return Err(EngineError::invalid_input("room"));
    auto channel = state->channels.find(room);
    if (channel == state->channels.end()) return Err(EngineError::invalid_input("room"));
    if (channel->second.is_private) return RoomTransport{RoomTransport::Private{}};
    return RoomTransport{RoomTransport::Relayed{}};
  }

  if (std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room))) {
    switch (record->kind_index()) {
      case GroupKindIndex::kConversation: {
        PeerRouteMap map = ORV_TRY(room_route(engine, session));
        return group_room_transport(engine, session, *record, map);
      }
      case GroupKindIndex::kServer:
        return RoomTransport{RoomTransport::Relayed{}};
      case GroupKindIndex::kChannel:
        // Its channel is not in the index (that case is answered above),
        // yet the group is a private channel's own.
        return RoomTransport{RoomTransport::Private{}};
    }
    return Err(EngineError::invalid_input("room"));
  }

  std::optional<FriendEntry> friend_entry = ORV_TRY(friend_of_dm_room(session, room));
  if (!friend_entry) return Err(EngineError::invalid_input("room"));
  PeerRouteMap map = ORV_TRY(room_route(engine, session));
  return peer_route(map, friend_entry->identity);
}

}  // namespace orv::engine
