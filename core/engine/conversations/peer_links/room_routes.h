// Room routes: how each room's traffic travels given the open peer links to
// Mutual Trusted Friends, the rooms' stored transports and the events that
// announce a change.
//
// Only two kinds of room can travel over a link: the direct-message room
// with a friend who is a linked Mutual Trusted Friend, and a group
// conversation of exactly this identity and such a friend. Every other room
// is relayed. The stored transports hold only the rooms that travel over a
// link; they live in the unlocked session behind their own lock (the route
// lock), start empty at each unlock and are never persisted.
//
// Thread contract: peer_route, pair_group_route and room_transport_changes
// are pure; the others run under the engine's session lock. The route lock
// is held only while the stored transports are replaced.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "core/concurrency/mutex.h"
#include "core/engine/hub/engine.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/seams/room_transports.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/transport/hub/transport_hub.h"

namespace orv::engine {

// LinkRoute: how the open links to one peer travel.
enum class LinkRoute : uint8_t { kDirect, kRelayed };

// PeerRouteMap: every Mutual Trusted Friend with an open link to an
// endpoint of its verified capability, by identity key.
using PeerRouteMap = std::map<Key32, LinkRoute>;
// RoomTransportMap: rooms by id (ascending bytes) to their transport.
using RoomTransportMap = std::map<Id16, RoomTransport>;

// StoredRoomTransports: the session's last computed rooms, behind the
// route lock.
struct StoredRoomTransports {
  conc::Mutex mu;
  RoomTransportMap rooms ORV_GUARDED_BY(mu);
};

// stored_room_transports is the session's store, made on first use.
StoredRoomTransports& stored_room_transports(UnlockedSession& session);

// route_of: Direct for Direct and FellBack, Relayed otherwise.
RoomRoute route_of(const RoomTransport& transport);

// peer_route: Relayed without an entry, Direct for a direct route, FellBack
// with the fallen-back cap for a relayed one.
RoomTransport peer_route(const PeerRouteMap& map, const Key32& peer);

// pair_group_route: peer_route of the other member when `members` holds
// exactly two keys of which one is `own`; Relayed otherwise.
RoomTransport pair_group_route(const Key32& own, const std::vector<Key32>& members, const PeerRouteMap& map);

// room_transport_changes gives one TransportChanged per room of `fresh`
// that `stored` lacks or holds with another value (ascending room id), then
// one Relayed event per room of `stored` that `fresh` lacks (ascending),
// and replaces `stored` with `fresh`.
std::vector<EngineEvent> room_transport_changes(RoomTransportMap& stored, RoomTransportMap fresh);

// link_route looks at the open links of `hub` to any of `endpoint_keys`:
// none without such a link, relayed when any of them is relayed, direct
// otherwise.
std::optional<LinkRoute> link_route(const transport::TransportHub& hub, const std::vector<Key32>& endpoint_keys);

// room_route builds the map from the trust book (its load error) and the
// session's hub; with no hub every peer is absent.
EngineResult<PeerRouteMap> room_route(Engine& engine, UnlockedSession& session);

// group_room_transport: Relayed for a left group or an empty map without
// reading; otherwise pair_group_route over the group's member identities
// (the MLS context's error, Storage or InvalidInput "room" when the group's
// state is missing).
EngineResult<RoomTransport> group_room_transport(Engine& engine, UnlockedSession& session,
                                                 const GroupRecord& record, const PeerRouteMap& map);

// inbox_room_transport recomputes every room, replaces the stored
// transports and gives the events of what changed. When the trust book, a
// friend entry, the group list or the MLS context cannot be read it gives
// nothing and the stored transports stay as they were.
std::vector<EngineEvent> inbox_room_transport(Engine& engine, UnlockedSession& session);

// announce_transport_changes emits inbox_room_transport's events in order.
// Called with the session lock held after anything that can change a
// room's transport: a link opened or accepted, trust ended, a friend
// accepted or removed, a group's membership changed.
void announce_transport_changes(Engine& engine, UnlockedSession& session);

// room_transport answers how `room`'s traffic travels now, computed afresh
// (the stored transports are neither read nor changed) with the session
// lock held throughout:
//   a channel of a server: Private for a private channel, Relayed for an
//     open one; InvalidInput "room" when the server's state or the channel
//     is not there;
//   a group room: a conversation by group_room_transport, a server's own
//     group Relayed, a channel's group the channel index does not list
//     Private;
//   a friend's direct room: peer_route of the friend.
// A room that is none of these is InvalidInput "room"; a failing read ends
// it with that read's error; nothing unlocked is the session's error.
EngineResult<RoomTransport> room_transport(Engine& engine, const Id16& room);

// EngineRoomTransports: the functions above behind the hub's RoomTransports
// seam, which the engine is built with.
class EngineRoomTransports final : public RoomTransports {
 public:
  std::vector<EngineEvent> inbox_room_transport(Engine& engine, UnlockedSession& session) override {
    return ::orv::engine::inbox_room_transport(engine, session);
  }
  void announce_transport_changes(Engine& engine, UnlockedSession& session) override {
    ::orv::engine::announce_transport_changes(engine, session);
  }
};

}  // namespace orv::engine
