// Room routes: the pure route rules as tables, link_route over a hub's
// links, inbox_room_transport on a real signed-up engine whose trust book
// and friend list are written directly, and room_transport with the
// recomputation over real MLS groups of engines on the test relay.
#include "core/engine/conversations/peer_links/room_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/testing/fake_peer_transport.h"
#include "core/engine/testing/group_driver.h"
#include "core/engine/state/trust/trust_ops.h"
#include "core/trust/trust_test_support.h"

namespace orv::engine {
namespace event {
// Argument-dependent lookup finds this in the namespace of TransportChanged, so EXPECT_EQ can
// compare whole vectors of events. The transport has to be compared as well as the route: Direct
// and FellBack both give RoomRoute::kDirect and differ only in the transport.
inline bool operator==(const TransportChanged& a, const TransportChanged& b) {
  return a.room == b.room && a.route == b.route && a.transport == b.transport;
}
}  // namespace event
namespace {

using R = RoomTransport;
using testing::FakeBinder;
using testing::FakePeerLink;

const R kRelayed{R::Relayed{}};
const R kDirect{R::Direct{}};
// The cap is part of the value, so a FellBack with another cap is unequal to this one and counts
// as a changed room.
const R kFellBack{R::FellBack{kFellBackCapBytes}};

// Fills the whole key with one byte. The worlds below depend on key(n) equalling the endpoint key
// that trust::testing::address(n) names: a link to key(0xe1) is what reaches the friend whose
// capability lists address(0xe1).
Key32 key(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}
// Ids of one repeated byte keep the expected order readable: room(0x05) comes before room(0xf0) in
// a RoomTransportMap.
Id16 room(uint8_t b) {
  Id16 r;
  r.fill(b);
  return r;
}

// RelayedLink: an open link whose path runs through a relay server.
class RelayedLink final : public transport::PeerLink {
 public:
  explicit RelayedLink(Key32 remote) : remote_(remote) {}
  Key32 remote_key() const override { return remote_; }
  bool path_is_relayed() const override { return true; }
  // The reason is ignored and the hub is not told; a link of this class shows that it has ended
  // through is_closed alone.
  void close(std::string_view) override { closed_ = true; }
  bool is_closed() const override { return closed_; }

 private:
  Key32 remote_;
  std::atomic<bool> closed_{false};
};

// The map gives one peer a direct route and one a relayed route, and has no entry for `other` or
// for this identity. The same map serves the single-peer checks and the membership table.
TEST(RoomRoutes, PeerAndPairGroupRoutes) {
  const Key32 me = key(1), linked = key(2), fallen = key(3), other = key(4);
  const PeerRouteMap map{{linked, LinkRoute::kDirect}, {fallen, LinkRoute::kRelayed}};
  EXPECT_EQ(peer_route(map, other), kRelayed);
  EXPECT_EQ(peer_route(map, linked), kDirect);
  EXPECT_EQ(peer_route(map, fallen), kFellBack);
  EXPECT_EQ(peer_route({}, linked), kRelayed);

  struct Case {
    const char* name;
    std::vector<Key32> members;
    R want;
  };
  // Linked peers also appear in rows that expect Relayed, so those rows prove the membership rule
  // and not merely a missing link: {me, linked, fallen} is refused for its size, {linked, fallen}
  // because this identity is not in it. The swapped pair shows that the position of the own key
  // does not matter.
  const Case cases[] = {
      {"this identity and a linked friend", {me, linked}, kDirect},
      {"own key second", {linked, me}, kDirect},
      {"a fallen-back friend", {me, fallen}, kFellBack},
      {"a friend without a link", {me, other}, kRelayed},
      {"three identities, two linked", {me, linked, fallen}, kRelayed},
      {"two identities without this one", {linked, fallen}, kRelayed},
      {"this identity alone", {me}, kRelayed},
      {"no members", {}, kRelayed},
      {"this identity twice", {me, me}, kRelayed},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_group_route(me, c.members, map), c.want) << c.name;

  // Four transports fold into two routes. FellBack stays kDirect because the friend's link still
  // carries the room, while Private has no route of its own and reads as kRelayed.
  EXPECT_EQ(route_of(kDirect), RoomRoute::kDirect);
  EXPECT_EQ(route_of(kFellBack), RoomRoute::kDirect);
  EXPECT_EQ(route_of(kRelayed), RoomRoute::kRelayed);
  EXPECT_EQ(route_of(R{R::Private{}}), RoomRoute::kRelayed);
}

// Runs one diff and unwraps its events; std::get throws on another kind of event, which fails the
// test. `fresh` is passed on as a copy so that it can still be compared with `stored` afterwards.
std::vector<event::TransportChanged> changes(RoomTransportMap& stored, RoomTransportMap fresh) {
  std::vector<event::TransportChanged> out;
  for (EngineEvent& e : room_transport_changes(stored, fresh)) {
    out.push_back(std::get<event::TransportChanged>(e));
  }
  EXPECT_EQ(stored, fresh) << "the new map replaces the stored one";
  return out;
}

TEST(RoomRoutes, TransportChangesComeChangedFirstThenFallenToTheRelay) {
  using TC = event::TransportChanged;
  const TC relayed_back_1{room(1), RoomRoute::kRelayed, kRelayed};
  const TC relayed_back_9{room(9), RoomRoute::kRelayed, kRelayed};
  struct Case {
    const char* name;
    RoomTransportMap stored, fresh;
    std::vector<TC> want;
  };
  // The maps sort their rooms, so writing 0xf0 before 0x05 still yields 0x05 first. In the
  // closed-links row rooms 5 and 7 are announced first, as changed and new, and only then 1 and 9,
  // which `fresh` lacks: the ascending order holds within each group, not over the whole list.
  const Case cases[] = {
      {"nothing on either side", {}, {}, {}},
      {"nothing changed", {{room(1), kDirect}, {room(2), kFellBack}}, {{room(1), kDirect}, {room(2), kFellBack}}, {}},
      {"new rooms ascending",
       {},
       {{room(0xf0), kDirect}, {room(0x05), kFellBack}},
       {TC{room(0x05), RoomRoute::kDirect, kFellBack}, TC{room(0xf0), RoomRoute::kDirect, kDirect}}},
      {"direct to fallen back, once", {{room(1), kDirect}}, {{room(1), kFellBack}},
       {TC{room(1), RoomRoute::kDirect, kFellBack}}},
      {"another cap counts as a change",
       {{room(1), R{R::FellBack{1}}}},
       {{room(1), kFellBack}},
       {TC{room(1), RoomRoute::kDirect, kFellBack}}},
      {"closed links fall back to the relay after the changes",
       {{room(1), kDirect}, {room(5), kDirect}, {room(9), kFellBack}},
       {{room(5), kFellBack}, {room(7), kDirect}},
       {TC{room(5), RoomRoute::kDirect, kFellBack}, TC{room(7), RoomRoute::kDirect, kDirect}, relayed_back_1,
        relayed_back_9}},
      {"everything gone", {{room(9), kDirect}, {room(1), kDirect}}, {}, {relayed_back_1, relayed_back_9}},
  };
  for (const Case& c : cases) {
    // The diff overwrites its first argument and the table is const, so each row works on a copy.
    RoomTransportMap stored = c.stored;
    EXPECT_EQ(changes(stored, c.fresh), c.want) << c.name;
  }
}

TEST(RoomRoutes, LinkRouteLooksOnlyAtOpenLinksToTheNamedEndpoints) {
  transport::TransportHub hub(std::make_shared<FakeBinder>());
  const Key32 a = key(0xa1), b = key(0xb1), c = key(0xc1);
  EXPECT_EQ(link_route(hub, {a}), std::nullopt) << "no links";
  // This link is already closed when it is registered, so the hub holds an entry for endpoint `a`
  // that must not count as a route.
  auto closed = std::make_shared<FakePeerLink>(a);
  closed->peer_closes();
  hub.register_link(std::make_shared<RelayedLink>(c));
  hub.register_link(closed);
  // `a` has just the closed link, `b` has none yet, and the open relayed link belongs to `c`,
  // which is not asked about. Had `c` been looked at, the answer would be kRelayed.
  EXPECT_EQ(link_route(hub, {a, b}), std::nullopt) << "a closed link and another endpoint's link";
  hub.register_link(std::make_shared<FakePeerLink>(b));
  EXPECT_EQ(link_route(hub, {a, b}), LinkRoute::kDirect);
  EXPECT_EQ(link_route(hub, {}), std::nullopt);
  // Endpoint `a` now has a closed and an open link. The open one is relayed and outweighs the
  // direct link to `b` when both are asked about; asking about `b` alone still gives kDirect.
  hub.register_link(std::make_shared<RelayedLink>(a));
  EXPECT_EQ(link_route(hub, {a, b}), LinkRoute::kRelayed) << "one relayed link among direct ones";
  EXPECT_EQ(link_route(hub, {b}), LinkRoute::kDirect);
}

// RoutesWorld: one signed-up engine whose book holds the Mutual peer
// `friend_` (a friend, capability for endpoint 0xe1) and the Mutual peer
// `stranger` (no friend entry, capability for endpoint 0xe2), and whose
// capability from `misnamed` names another holder. `waiting`, a friend
// whose trust awaits reciprocation, holds a capability for endpoint 0xe4.
struct RoutesWorld {
  testing::AccountsWorld w;
  std::unique_ptr<testing::Installation> inst = w.install();
  Key32 me{};
  trust::testing::Party friend_ = trust::testing::party(10);
  trust::testing::Party stranger = trust::testing::party(20);
  trust::testing::Party misnamed = trust::testing::party(30);
  trust::testing::Party waiting = trust::testing::party(40);

  // Holds the session lock while `f` runs, so `f` should call functions that expect the lock to be
  // held, not ones that take it. The session is dereferenced unchecked, hence the engine must be
  // unlocked.
  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = inst->engine->lock_session();
    return f(**inst->engine->unlocked_session(guard));
  }

  RoutesWorld() {
    // The fake binder is installed before the sign-up, so it is already in place when the session
    // comes into being.
    inst->engine->set_transport_binder(std::make_shared<FakeBinder>());
    me = testing::sign_up_ok(*inst, "myself_acct", "myself").session.identity;
    with_session([&](UnlockedSession& s) {
      auto ledger = *load_trust_book(s);
      // Writes a finished entry straight into the book, with no exchange between two engines.
      // `holder` is the identity the capability is granted to; it must be this engine's own for
      // the capability to count, which is what `misnamed` gets wrong with key(0x77).
      auto mutual = [&](const trust::testing::Party& p, const Key32& holder, uint8_t endpoint,
                        trust::TrustState state = trust::TrustState::kMutual) {
        trust::TrustEntry e;
        e.state = state;
        e.peer_agreement_key = p.agreement();
        e.peer_capability = trust::testing::capability(p, holder, 1, {trust::testing::address(endpoint)});
        ledger.book.peers[p.id()] = e;
      };
      mutual(friend_, me, 0xe1);
      mutual(stranger, me, 0xe2);
      mutual(misnamed, key(0x77), 0xe3);
      mutual(waiting, me, 0xe4, trust::TrustState::kAwaitingReciprocation);
      // A failed ASSERT inside this lambda returns from the lambda alone; the constructor and the
      // test carry on with a half-filled world.
      ASSERT_TRUE(save_trust_book(s, ledger).has_value());
      // The stranger gets no friend entry on purpose: its link shows up in the route map, yet
      // there is no direct room for it to move.
      for (const trust::testing::Party* p : {&friend_, &waiting}) {
        FriendEntry f;
        f.identity = p->id();
        f.username = "friend";
        f.state = FriendState::kFriends;
        ASSERT_TRUE(put_friend(*s.identity().store, f).has_value());
      }
    });
  }
  // Registering announces nothing by itself; the effect of the link is seen at the next recompute.
  void link(std::shared_ptr<transport::PeerLink> l) {
    with_session([&](UnlockedSession& s) { session_transport_hub(*inst->engine, s)->register_link(std::move(l)); });
  }
  // Each call replaces the stored transports, so it reports what changed since the previous call.
  // A second call with nothing in between therefore returns an empty vector, which the tests use
  // to show that a change is told once.
  std::vector<event::TransportChanged> recompute() {
    return with_session([&](UnlockedSession& s) {
      std::vector<event::TransportChanged> out;
      for (EngineEvent& e : inbox_room_transport(*inst->engine, s)) out.push_back(std::get<event::TransportChanged>(e));
      return out;
    });
  }
};

TEST(RoomRoutes, InboxRoomTransportFollowsTheLinksOfFriendsWhoAreTrusted) {
  RoutesWorld rw;
  using TC = event::TransportChanged;
  const Id16 dm = rooms::dm_room_id(rw.me, rw.friend_.id());
  EXPECT_EQ(rw.recompute(), std::vector<TC>{}) << "no links yet";

  // Links to the stranger (no friend entry), to the endpoint named by a
  // capability for another holder and to a friend whose trust is not yet
  // mutual move no room.
  rw.link(std::make_shared<FakePeerLink>(key(0xe2)));
  rw.link(std::make_shared<FakePeerLink>(key(0xe3)));
  rw.link(std::make_shared<FakePeerLink>(key(0xe4)));
  rw.with_session([&](UnlockedSession& s) {
    auto map = room_route(*rw.inst->engine, s);
    ASSERT_TRUE(map.has_value());
    // The stranger is present because room_route looks at trust and links, not at friendship. The
    // empty recompute that follows shows that the friend list is what then decides which direct
    // rooms exist.
    EXPECT_EQ(*map, (PeerRouteMap{{rw.stranger.id(), LinkRoute::kDirect}}))
        << "the misnamed capability and the peer that is not Mutual are skipped";
  });
  EXPECT_EQ(rw.recompute(), std::vector<TC>{});

  // The pointer is kept so that the test can close this link later.
  auto direct = std::make_shared<FakePeerLink>(key(0xe1));
  rw.link(direct);
  EXPECT_EQ(rw.recompute(), (std::vector<TC>{TC{dm, RoomRoute::kDirect, kDirect}}));
  EXPECT_EQ(rw.recompute(), std::vector<TC>{}) << "nothing changed, nothing announced";

  // The direct link to the same endpoint stays open. One relayed link is enough for FellBack, so
  // the event keeps the route kDirect and changes just the transport.
  auto relayed = std::make_shared<RelayedLink>(key(0xe1));
  rw.link(relayed);
  EXPECT_EQ(rw.recompute(), (std::vector<TC>{TC{dm, RoomRoute::kDirect, kFellBack}}));

  // Both links have to go: with the relayed one left open the room would still be FellBack, and
  // with the direct one left open it would return to Direct.
  direct->peer_closes();
  relayed->close("test");
  EXPECT_EQ(rw.recompute(), (std::vector<TC>{TC{dm, RoomRoute::kRelayed, kRelayed}}));
  EXPECT_EQ(rw.recompute(), std::vector<TC>{});
}

// The first device stays linked throughout while its token moves between peer_capability and
// device_capabilities. Reading peer_capability alone would drop the room on each turn in which the
// second device's token is the newest.
TEST(RoomRoutes, ALinkToAnyOfTheFriendsDevicesHoldsWhicheverDeviceSentTheNewestToken) {
  RoutesWorld rw;
  using TC = event::TransportChanged;
  const Id16 dm = rooms::dm_room_id(rw.me, rw.friend_.id());
  // set_newest makes the friend's second device (endpoint 0xe5) or first
  // (0xe1) the one whose token arrived last, as their devices' tokens take
  // turns arriving.
  auto set_newest = [&](bool second, uint64_t issued) {
    rw.with_session([&](UnlockedSession& s) {
      auto ledger = *load_trust_book(s);
      trust::TrustEntry& e = ledger.book.peers[rw.friend_.id()];
      const auto first = trust::testing::capability(rw.friend_, rw.me, issued, {trust::testing::address(0xe1)});
      const auto other = trust::testing::capability(rw.friend_, rw.me, issued, {trust::testing::address(0xe5)});
      // The newest token goes into peer_capability and the one from the other device into
      // device_capabilities. With `second` true, endpoint 0xe1 is named in device_capabilities
      // only.
      e.peer_capability = second ? other : first;
      e.device_capabilities = {second ? first : other};
      ASSERT_TRUE(save_trust_book(s, ledger).has_value());
    });
  };
  set_newest(false, 2);
  // Endpoint 0xe5 is never linked in this test, so a Direct result can come from 0xe1 alone.
  rw.link(std::make_shared<FakePeerLink>(key(0xe1)));
  EXPECT_EQ(rw.recompute(), (std::vector<TC>{TC{dm, RoomRoute::kDirect, kDirect}}));
  for (uint64_t turn = 3; turn < 7; ++turn) {
    SCOPED_TRACE(turn);
    // Odd turns make the second device the newest: turns 3 to 6 go second, first, second, first,
    // so both arrangements are met twice, starting from the first device set above.
    set_newest(turn % 2 == 1, turn);
    EXPECT_EQ(rw.recompute(), std::vector<TC>{}) << "the link to the first device still carries the room";
    rw.with_session([&](UnlockedSession& s) {
      auto map = room_route(*rw.inst->engine, s);
      ASSERT_TRUE(map.has_value());
      EXPECT_EQ(*map, (PeerRouteMap{{rw.friend_.id(), LinkRoute::kDirect}}));
    });
  }
}

// A damaged trust book reads as one with no Trusted Friend: the room that
// went over the friend's link is announced relayed once, and the damage is
// counted once.
TEST(RoomRoutes, ADamagedTrustBookReadsAsNoTrustAndAnnouncesTheRoomRelayed) {
  RoutesWorld rw;
  rw.link(std::make_shared<FakePeerLink>(key(0xe1)));
  // The room has to be stored as Direct first; otherwise losing the trust would leave nothing to
  // announce.
  ASSERT_EQ(rw.recompute().size(), 1u);
  const Id16 dm = rooms::dm_room_id(rw.me, rw.friend_.id());
  rw.with_session([&](UnlockedSession& s) {
    // Overwrites the stored book with a single byte that does not load as a trust book. The link
    // itself stays open, so the room falls back through the lost trust and not through a closed
    // link.
    ASSERT_TRUE(s.identity().store->kv_put(trust::kTrustNamespace, as_bytes(trust::kTrustBookKey), Bytes{0x7f}).has_value());
  });
  using TC = event::TransportChanged;
  EXPECT_EQ(rw.recompute(), (std::vector<TC>{TC{dm, RoomRoute::kRelayed, kRelayed}}));
  EXPECT_EQ(rw.recompute(), std::vector<TC>{}) << "told once";
  // Both recomputations above read the damaged book, yet the count stays at one.
  rw.with_session([&](UnlockedSession& s) { EXPECT_EQ(s.identity().store->damage_met(), 1u); });
}

TEST(RoomRoutes, EachUnlockStartsWithNoStoredRooms) {
  RoutesWorld rw;
  using TC = event::TransportChanged;
  const std::vector<TC> direct{TC{rooms::dm_room_id(rw.me, rw.friend_.id()), RoomRoute::kDirect, kDirect}};
  rw.link(std::make_shared<FakePeerLink>(key(0xe1)));
  // Stores the room as Direct in the first session. That is the state which must not reach the
  // next one.
  ASSERT_EQ(rw.recompute(), direct);
  lock_engine(*rw.inst->engine);
  ASSERT_TRUE(unlock_engine(*rw.inst->engine, testing::pw("correct horse")).has_value());
  // The session before knew the room as direct; this one has not seen it.
  rw.link(std::make_shared<FakePeerLink>(key(0xe1)));
  // Had the stored transports outlived the lock, the room would already be Direct there and this
  // call would return no event.
  EXPECT_EQ(rw.recompute(), direct);
}

// Room 0x42 has no MLS state, so reading its members fails. The first two calls succeed and so
// prove that they did not read; the third, with an active group and a non-empty map, does read and
// reports the missing state.
TEST(RoomRoutes, GroupRoomTransportOfALeftGroupOrWithoutLinksReadsNothing) {
  RoutesWorld rw;
  GroupRecord left;
  left.room = room(0x42);
  left.state = GroupState::kLeft;
  // A copy that differs in the state alone, so the different outcomes below come from that state
  // and from the map.
  GroupRecord active = left;
  active.state = GroupState::kActive;
  rw.with_session([&](UnlockedSession& s) {
    PeerRouteMap map{{rw.friend_.id(), LinkRoute::kDirect}};
    EXPECT_EQ(*group_room_transport(*rw.inst->engine, s, left, map), kRelayed);
    EXPECT_EQ(*group_room_transport(*rw.inst->engine, s, active, {}), kRelayed);
    auto missing = group_room_transport(*rw.inst->engine, s, active, map);
    ASSERT_FALSE(missing.has_value()) << "no MLS state for the room";
    EXPECT_EQ(missing.error(), EngineError::invalid_input("room"));
  });
}

// PairWorld: three engines on the test relay, each everyone's friend. A
// holds B as a Mutual Trusted Friend whose capability (signed by B) names
// endpoint 0xe1; C is a friend without trust. A's groups: `pair` with B,
// `trio` with B and C.
struct PairWorld {
  // The references below point into `w`, so it must be declared before them: members are
  // initialised in declaration order.
  testing::GroupWorld w{3};
  testing::GroupMember& a = w[0];
  testing::GroupMember& b = w[1];
  testing::GroupMember& c = w[2];
  Id16 pair{}, trio{};
  static constexpr uint8_t kEndpoint = 0xe1;

  PairWorld() {
    a.engine->set_transport_binder(std::make_shared<FakeBinder>());
    // The grant is signed inside B's session because it takes B's signing key, and is then carried
    // over to A by value. The two sessions are entered one after the other, never nested.
    records::SignedCapability cap = b.with_session([&](UnlockedSession& s) {
      records::Capability grant;
      grant.issuer = b.identity;
      // A must be the holder. A capability made out to another identity gives no route, as
      // `misnamed` shows in RoutesWorld.
      grant.holder = a.identity;
      grant.issued_at = 1;
      grant.nonce.fill(0x5a);
      grant.endpoints = {trust::testing::address(kEndpoint)};
      return records::sign_capability(std::move(grant), s.identity().keys.signing());
    });
    a.with_session([&](UnlockedSession& s) {
      auto ledger = *load_trust_book(s);
      trust::TrustEntry e;
      e.state = trust::TrustState::kMutual;
      e.peer_capability = cap;
      // B alone gets an entry. C remains a friend without trust, which keeps C's direct room
      // relayed whatever links are open.
      ledger.book.peers[b.identity] = e;
      ASSERT_TRUE(save_trust_book(s, ledger).has_value());
    });
    // EXPECT is used here because ASSERT macros cannot stand directly in a constructor.
    pair = w.create_group(a, "pair");
    EXPECT_TRUE(w.add(a, pair, {&b}).has_value());
    trio = w.create_group(a, "trio");
    EXPECT_TRUE(w.add(a, trio, {&b, &c}).has_value());
  }
  // Opens one more direct link to B's endpoint and hands it back, so that a test can close it and
  // later open a new one.
  std::shared_ptr<FakePeerLink> link() {
    auto l = std::make_shared<FakePeerLink>(key(kEndpoint));
    a.with_session([&](UnlockedSession& s) { session_transport_hub(*a.engine, s)->register_link(l); });
    return l;
  }
  std::vector<event::TransportChanged> recompute() {
    return a.with_session([&](UnlockedSession& s) {
      std::vector<event::TransportChanged> out;
      for (EngineEvent& e : inbox_room_transport(*a.engine, s)) out.push_back(std::get<event::TransportChanged>(e));
      return out;
    });
  }
  // room_transport takes the session lock itself, so this is called outside with_session. It
  // leaves the stored transports alone, and may therefore be called between two recompute calls
  // without affecting the events.
  EngineResult<R> transport_of(const Id16& room) { return room_transport(*a.engine, room); }
  Id16 dm_of(const testing::GroupMember& m) const { return rooms::dm_room_id(a.identity, m.identity); }
  void put(std::string_view ns, const Id16& k, const Bytes& value) {
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put(ns, k, value); }));
  }
  // Changes the state in the group record and nothing else, so a room that falls back afterwards
  // does so because of kLeft.
  void mark_left(const Id16& room) {
    std::optional<GroupRecord> r = testing::GroupWorld::record(a, room);
    ASSERT_TRUE(r.has_value());
    r->state = GroupState::kLeft;
    storage::WriteBatch batch;
    put_group_record(*r, batch);
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) { return s.identity().store->commit_batch(batch); }));
  }
};

// Sorted events for rooms that all carry one value, as the diff announces
// them (ascending room id).
std::vector<event::TransportChanged> all_as(std::vector<Id16> rooms, const R& transport) {
  // The order of a direct room's id and a group's id is not fixed by the tests, so the expected
  // list is sorted the way the maps are.
  std::sort(rooms.begin(), rooms.end());
  std::vector<event::TransportChanged> out;
  for (const Id16& r : rooms) out.push_back({r, route_of(transport), transport});
  return out;
}

TEST(RoomTransport, DirectAndPairRoomsFollowTheLinkOfTheTrustedFriend) {
  PairWorld pw;
  const Id16 dm_b = pw.dm_of(pw.b), dm_c = pw.dm_of(pw.c);
  struct Case {
    const char* why;
    Id16 room;
    R want;
  };
  // A failed ASSERT ends this batch of cases, but the test goes on to its next step.
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto got = pw.transport_of(c.room);
      ASSERT_TRUE(got.has_value()) << c.why;
      EXPECT_EQ(*got, c.want) << c.why;
    }
  };
  check({{"a Mutual Trusted Friend without a link", dm_b, kRelayed},
         {"a group of two without a link", pw.pair, kRelayed},
         {"a friend without trust", dm_c, kRelayed}});
  EXPECT_EQ(pw.recompute(), std::vector<event::TransportChanged>{}) << "no links yet";

  auto direct = pw.link();
  check({{"a direct link", dm_b, kDirect},
         {"this identity and the linked friend", pw.pair, kDirect},
         {"three identities, one linked", pw.trio, kRelayed},
         {"a friend without trust", dm_c, kRelayed}});
  // `trio` is missing although B is in it: with three members it never enters the stored
  // transports, so it has no event of its own.
  EXPECT_EQ(pw.recompute(), all_as({dm_b, pw.pair}, kDirect)) << "opening: one direct event per room";
  EXPECT_EQ(pw.recompute(), std::vector<event::TransportChanged>{}) << "no change, no event";

  auto relayed = std::make_shared<RelayedLink>(key(PairWorld::kEndpoint));
  pw.a.with_session([&](UnlockedSession& s) { session_transport_hub(*pw.a.engine, s)->register_link(relayed); });
  check({{"a direct and a relayed link", dm_b, kFellBack}, {"the pair over the fallen-back link", pw.pair, kFellBack}});
  // Pins the cap as a number: 50 × 1,048,576 = 52,428,800 bytes, that is 50 MiB.
  ASSERT_EQ(std::get<R::FellBack>(pw.transport_of(dm_b)->value).cap_bytes, 52'428'800u);
  EXPECT_EQ(pw.recompute(), all_as({dm_b, pw.pair}, kFellBack));
  // No recompute runs between the two closings, so the change from FellBack to Relayed is seen in
  // one step and gives one event per room.
  relayed->close("test");

  direct->peer_closes();
  check({{"the link closed", dm_b, kRelayed}, {"the pair after the link closed", pw.pair, kRelayed}});
  EXPECT_EQ(pw.recompute(), all_as({dm_b, pw.pair}, kRelayed)) << "closing: one relayed event per room";
  EXPECT_EQ(pw.recompute(), std::vector<event::TransportChanged>{});

  // The pair must be stored as Direct again before it is marked left, or leaving would change
  // nothing.
  pw.link();
  EXPECT_EQ(pw.recompute(), all_as({dm_b, pw.pair}, kDirect));
  pw.mark_left(pw.pair);
  check({{"the pair once left", pw.pair, kRelayed}, {"the direct room stays", dm_b, kDirect}});
  // The link is still open. The new map lacks the pair, which gives its Relayed event, while B's
  // direct room keeps its value and stays silent.
  EXPECT_EQ(pw.recompute(), all_as({pw.pair}, kRelayed)) << "only the left group falls back";
}

TEST(RoomTransport, ServerRoomsAndUnknownRooms) {
  PairWorld pw;
  // With a link to B open, Relayed and Private below follow from the kind of room, not from the
  // lack of a link.
  pw.link();
  const Id16 server = room(0x51), open = room(0x52), closed = room(0x53), gone = room(0x54), stateless = room(0x55);
  const Id16 other_server = room(0x56);
  records::ServerRecord record;
  record.state.emplace();
  record.state->id = server;
  record.state->channels[open] = records::ServerChannel{"general", records::ChannelKind::kText, std::nullopt, false};
  // The last field marks the channel private; it is the one setting in which `closed` differs from
  // `open` apart from the name.
  record.state->channels[closed] = records::ServerChannel{"staff", records::ChannelKind::kText, std::nullopt, true};
  pw.put(kServersNamespace, server, record.to_versioned());
  // The index maps a channel to the id of its server. `gone` is indexed but missing from the
  // record's channels, so the lookup finds the server and fails at the channel.
  for (const Id16& channel : {open, closed, gone}) pw.put(kChannelIndexNamespace, channel, Bytes(server.begin(), server.end()));
  // Points to a server for which no record is written, so here the lookup already fails at the
  // server.
  pw.put(kChannelIndexNamespace, stateless, Bytes(other_server.begin(), other_server.end()));
  const Id16 server_group = pw.w.create_group(pw.a, "server", records::group_kind::Kind1{});
  // This group's id is never put in the channel index, so its kind is what identifies it as a
  // channel's group.
  const Id16 channel_group = pw.w.create_group(pw.a, "channel", records::group_kind::Channel{server});

  struct Case {
    const char* why;
    Id16 room;
    std::optional<R> want;  // none: invalid "room"
  };
  const Case cases[] = {
      {"an open channel", open, kRelayed},
      {"a private channel", closed, R{R::Private{}}},
      {"a channel its server does not have", gone, std::nullopt},
      {"a channel of a server without a state", stateless, std::nullopt},
      {"a server's own group", server_group, kRelayed},
      {"a channel's group the index does not list", channel_group, R{R::Private{}}},
      {"a room nobody knows", room(0x99), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = pw.transport_of(c.room);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), EngineError::invalid_input("room"));
    }
  }
  // The pair and B's direct room alone are announced, although A now also has a server's group and
  // a channel's group.
  EXPECT_EQ(pw.recompute(), all_as({pw.dm_of(pw.b), pw.pair}, kDirect)) << "server groups never travel over a link";
}

// A damaged trust book reads as one with no Trusted Friend: each room's
// transport is read (relayed) instead of the damage error, and the rooms
// that went over a link are announced relayed.
TEST(RoomTransport, ADamagedTrustBookReadsAsNoTrustAndEveryRoomIsRelayed) {
  PairWorld pw;
  pw.link();
  ASSERT_EQ(pw.recompute().size(), 2u);
  pw.a.with_session([&](UnlockedSession& s) {
    ASSERT_TRUE(s.identity().store->kv_put(trust::kTrustNamespace, as_bytes(trust::kTrustBookKey), Bytes{0x7f}).has_value());
  });
  // Asked before the recompute below. Since room_transport does not touch the stored transports,
  // both rooms are still stored as Direct and their fall is still announced.
  for (const Id16& room : {pw.dm_of(pw.b), pw.pair}) {
    auto got = pw.transport_of(room);
    ASSERT_TRUE(got.has_value()) << got.error().code();
    EXPECT_EQ(*got, kRelayed);
  }
  EXPECT_EQ(pw.recompute(), all_as({pw.dm_of(pw.b), pw.pair}, kRelayed));
  pw.a.with_session([&](UnlockedSession& s) { EXPECT_EQ(s.identity().store->damage_met(), 1u); });
}

}  // namespace
}  // namespace orv::engine
