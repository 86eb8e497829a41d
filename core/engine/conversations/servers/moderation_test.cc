// Kicks, bans and additions without standing between real engines over the
// test relay: the owner O, a Moderator M, a plain member X and a target T,
// with a public and a private channel; every server and channel group ends
// with the members the server's rules say, on every device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_removals.h"
#include "core/engine/conversations/servers/server_view.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using records::EngineError;
using records::RelayErrorCode;
using test_relay::RouteId;

// Answers from m's own copy of the group, so two devices can disagree until both have taken in the
// commit.
bool in_group(GroupMember& m, const Id16& room, const GroupMember& who) {
  const std::vector<Key32> members = GroupWorld::members(m, room);
  return std::find(members.begin(), members.end(), who.identity) != members.end();
}

// owed_rooms lists the rooms for which m holds an owed removal of `who`.
std::vector<Id16> owed_rooms(GroupMember& m, const Key32& who) {
  std::vector<Id16> out;
  auto listed = m.with_session([](UnlockedSession& s) { return s.identity().store->kv_list(kServerOwedNamespace); });
  EXPECT_TRUE(listed.has_value());
  // The failed expectation above does not end the function, so it has to return before the missing
  // result is read.
  if (!listed) return out;
  for (const storage::KvEntry& e : *listed) {
    const ByteView key = e.key.span();
    // A key is 48 bytes, the 16 of the room followed by the 32 of the identity. The length is
    // tested first so that comparing from byte 16 cannot run past a shorter key.
    if (key.size() != 48 || !std::equal(who.begin(), who.end(), key.begin() + 16)) continue;
    Id16 room{};
    std::copy(key.begin(), key.begin() + 16, room.begin());
    out.push_back(room);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The call makes the removals as well as posting the operation, so an error does not mean the kick
// failed: a refused removal commit is reported here while the member has already lost their place
// in the server's state.
EngineResult<void> kick(GroupMember& by, const Id16& server, const Key32& who) {
  return remove_server_member(*by.engine, server, so::Kick{who});
}
EngineResult<void> ban(GroupMember& by, const Id16& server, const Key32& who) {
  return remove_server_member(*by.engine, server, so::Ban{who});
}

std::string code_of(const EngineResult<void>& r) { return r ? "ok" : std::string(r.error().code()); }
// Success gives nullopt, so comparing the result with a particular EngineError also fails when the
// call unexpectedly succeeds.
std::optional<EngineError> error_of(const EngineResult<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Takes in the room's commits without the upkeep of a mailbox pass. Tests use it to look at owed
// rows before the device acts on them and clears them.
EngineResult<void> catch_up(GroupMember& m, const Id16& room) {
  return m.with_session([&](UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return catch_up_group(*m.engine, s, room, events);
  });
}

struct Moderation : ::testing::Test {
  // O owns the server; M holds Moderator; X and T are plain members; Y is
  // a friend of everyone outside the server. Members may read the private
  // channel through an override, so all four are in its group.
  Moderation() : w(5) {
    server = w.create_server(o());
    EXPECT_TRUE(w.add_to_server(o(), server, {&m(), &x(), &t()}).has_value());
    // The three new members have to take in their Welcomes before the operations that follow, and
    // the passes after those bring them into the private channel.
    w.run_passes();
    EXPECT_TRUE(ServerWorld::run_op(o(), server, so::AssignRole{m().identity, servers::kModeratorRole}).has_value());
    EXPECT_TRUE(ServerWorld::run_op(o(), server, so::CreateChannel{Id16{0x51}, std::nullopt, "lobby"}).has_value());
    auto made = create_channel(*o().engine, server, "back room", std::nullopt, records::ChannelKind::kText, true);
    EXPECT_TRUE(made.has_value());
    // A failed creation is reported without stopping the constructor, so the zero id merely avoids
    // reading a missing value.
    closed = made ? *made : Id16{};
    // X and T have no role that would let them read a private channel. Without this override the
    // group would lack them and the count of four below would fail.
    EXPECT_TRUE(ServerWorld::run_op(o(), server, so::SetOverride{closed, servers::kMemberRole, 0x03, 0}).has_value());
    w.run_passes();
    for (GroupMember* d : {&o(), &m(), &x(), &t()}) {
      EXPECT_EQ(GroupWorld::members(*d, closed).size(), 4u) << "the private channel holds every member";
    }
  }
  GroupMember& o() { return w[0]; }
  GroupMember& m() { return w[1]; }
  GroupMember& x() { return w[2]; }
  GroupMember& t() { return w[3]; }
  GroupMember& y() { return w[4]; }
  // Counts requests from the whole world and not from one device, so tests compare it before and
  // after a call with no passes in between.
  uint64_t posts() const { return w.server->requests(RouteId::kPostGroupMessage); }

  ServerWorld w;
  Id16 server{};
  Id16 closed{};
};

TEST_F(Moderation, RefusedOperationsPostNothingAndBansNeedNoMembership) {
  // The strangers are filled byte patterns with no engine behind them. They can be named in
  // operations though they are in no group, which is what a ban in advance needs.
  Key32 stranger{};
  stranger.fill(0x5C);
  Key32 admin_stranger{};
  admin_stranger.fill(0x5D);
  ASSERT_TRUE(ServerWorld::run_op(o(), server, so::AssignRole{t().identity, servers::kAdminRole}).has_value());
  ASSERT_TRUE(ServerWorld::run_op(o(), server, so::AssignRole{admin_stranger, servers::kAdminRole}).has_value());
  // M and T must know the new roles before they act, because the refusals below are decided on the
  // device from its own copy of the state.
  w.run_passes();

  const std::vector<std::pair<const char*, std::function<EngineResult<void>()>>> refused = {
      {"kicking oneself", [&] { return kick(m(), server, m().identity); }},
      {"kicking the owner", [&] { return kick(m(), server, o().identity); }},
      {"a Moderator banning", [&] { return ban(m(), server, x().identity); }},
      {"an Admin kicking an Admin", [&] { return kick(t(), server, admin_stranger); }},
  };
  for (const auto& [why, run] : refused) {
    SCOPED_TRACE(why);
    const uint64_t before = posts();
    EXPECT_EQ(code_of(run()), "not_permitted");
    // An unchanged count shows that the device itself refused the operation and did not leave it
    // to the relay or the other members.
    EXPECT_EQ(posts(), before) << "nothing posted";
  }
  EXPECT_EQ(code_of(kick(o(), server, admin_stranger)), "ok") << "the owner kicking an Admin";

  ASSERT_EQ(code_of(ban(o(), server, stranger)), "ok") << "a ban in advance";
  w.run_passes();
  for (GroupMember* d : {&o(), &m(), &x(), &t()}) {
    std::optional<records::ServerState> s = ServerWorld::state(*d, server);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->banned.count(stranger), 1u);
    EXPECT_EQ(s->member_roles.count(admin_stranger), 0u) << "the kick took its roles";
  }
  // Banning someone already banned and lifting a ban that does not exist would change nothing, so
  // both are invalid input and cost no post. The last line shows that the real ban can still be
  // lifted.
  const uint64_t before = posts();
  EXPECT_EQ(error_of(ban(o(), server, stranger)), EngineError::invalid_input("request"));
  Key32 unknown{};
  unknown.fill(0x5E);
  EXPECT_EQ(error_of(run_server_op(*o().engine, server, so::Unban{unknown})), EngineError::invalid_input("request"));
  EXPECT_EQ(posts(), before);
  EXPECT_TRUE(run_server_op(*o().engine, server, so::Unban{stranger}).has_value());
}

TEST_F(Moderation, AKickTakesTheMemberOutOfEveryGroupWithinTheCall) {
  // No pass runs between this call and the checks on M, so they hold only if the kick commits both
  // removals before it returns.
  ASSERT_TRUE(kick(m(), server, t().identity).has_value());
  EXPECT_FALSE(in_group(m(), server, t())) << "out of the server room";
  EXPECT_FALSE(in_group(m(), closed, t())) << "out of the private channel";
  EXPECT_TRUE(owed_rooms(m(), t().identity).empty()) << "M's removals are settled";

  // X takes the Kick and both removals in its next pass; the rows the Kick
  // leaves are dropped because T is gone.
  w.mailbox_pass(x());
  EXPECT_FALSE(in_group(x(), server, t()));
  EXPECT_FALSE(in_group(x(), closed, t()));
  EXPECT_TRUE(owed_rooms(x(), t().identity).empty());
  w.run_passes();
  for (GroupMember* d : {&o(), &m(), &x()}) {
    EXPECT_EQ(GroupWorld::members(*d, server).size(), 3u);
    EXPECT_EQ(GroupWorld::members(*d, closed).size(), 3u);
    EXPECT_TRUE(owed_rooms(*d, t().identity).empty());
  }
  // Compares the encoded states, so any difference in what the owner and X made of the same
  // operations fails here, not just one in the fields checked above.
  EXPECT_EQ(ServerWorld::state(o(), server)->to_versioned(), ServerWorld::state(x(), server)->to_versioned());
}

TEST_F(Moderation, AnAdditionWithoutStandingIsUndoneAndAProperOneReleasesIt) {
  // X holds no invite right, yet commits Y straight into the server room.
  ASSERT_TRUE(w.add_to_server(x(), server, {&y()}).has_value());
  // Catching up records the debt without acting on it, so three devices hold a row for Y at once.
  // Y may be owed in other rooms too, so the search is for the server room alone.
  for (GroupMember* d : {&o(), &m(), &t()}) {
    ASSERT_TRUE(catch_up(*d, server).has_value());
    const std::vector<Id16> rooms = owed_rooms(*d, y().identity);
    EXPECT_TRUE(std::find(rooms.begin(), rooms.end(), server) != rooms.end()) << "recorded as owed";
  }
  // A full pass includes the upkeep that commits owed removals. O has not run one yet, so its row
  // outlives Y's removal and is the stale one that M's later addition must release.
  w.mailbox_pass(m());
  EXPECT_FALSE(in_group(m(), server, y())) << "M's upkeep removed Y";
  EXPECT_TRUE(owed_rooms(m(), y().identity).empty());

  // M now adds Y properly: O, which still holds the row, releases it.
  ASSERT_TRUE(w.add_to_server(m(), server, {&y()}).has_value());
  auto owes_server_room = [&](GroupMember& d) {
    const std::vector<Id16> rooms = owed_rooms(d, y().identity);
    return std::find(rooms.begin(), rooms.end(), server) != rooms.end();
  };
  w.mailbox_pass(o());
  EXPECT_TRUE(in_group(o(), server, y()));
  EXPECT_FALSE(owes_server_room(o())) << "the stale row is released";
  // Had any device kept its row, its upkeep in these passes would take Y out again, although M had
  // the right to add them.
  w.run_passes();
  for (GroupMember* d : {&o(), &m(), &x(), &t()}) {
    EXPECT_TRUE(in_group(*d, server, y())) << "nobody removes Y again";
    EXPECT_FALSE(owes_server_room(*d));
  }
}

TEST_F(Moderation, ARefusedRemovalAnswersTheKickAndIsMadeByTheNextPass) {
  // The fault is on the commit route alone, so the kick operation still gets through while the
  // removal commits that follow are refused. It is used up before the later pass, which can then
  // succeed.
  w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(4));
  EXPECT_EQ(error_of(kick(m(), server, x().identity)), EngineError::relay(RelayErrorCode::kConflict));
  EXPECT_TRUE(in_group(m(), server, x()));
  const std::vector<Id16> kept = owed_rooms(m(), x().identity);
  // One row is for the server room and one for the private channel. The lobby is public and has no
  // group of its own, so it adds none.
  EXPECT_EQ(kept.size(), 2u) << "the server room's and the channel's rows stay";
  std::optional<records::ServerState> s = ServerWorld::state(m(), server);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->member_roles.count(x().identity), 0u) << "the kick itself stands";

  // The kept rows are what let this pass finish the job: it needs no new kick, and it drops the
  // rows once X is out of both groups.
  w.mailbox_pass(m());
  EXPECT_FALSE(in_group(m(), server, x()));
  EXPECT_FALSE(in_group(m(), closed, x()));
  EXPECT_TRUE(owed_rooms(m(), x().identity).empty());
}

TEST_F(Moderation, ARemovedMembersViewNamesWhoKickedOrBannedThem) {
  // M does the kicking and the owner the banning because a Moderator may not ban. The two actors
  // also differ, so a view that named the wrong one would be caught.
  ASSERT_TRUE(kick(m(), server, t().identity).has_value());
  ASSERT_TRUE(ban(o(), server, x().identity).has_value());
  w.run_passes();
  struct Row {
    const char* why;
    GroupMember* device;
    bool active;
    std::optional<Key32> by;
    bool banned;
  };
  const Row rows[] = {
      {"kicked by the Moderator", &t(), false, m().identity, false},
      {"banned by the owner", &x(), false, o().identity, true},
      {"still a member: nobody removed them", &m(), true, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The view is read on the removed person's own device, which must still be able to answer for
    // a server it is no longer in.
    auto view = server_view(*row.device->engine, server);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->active, row.active);
    EXPECT_EQ(view->removed_by, row.by);
    // Looks for the device's own identity in the banned list. T was kicked and must not be in it,
    // which keeps a kick and a ban apart in the view.
    EXPECT_EQ(std::find(view->banned.begin(), view->banned.end(), row.device->identity) != view->banned.end(), row.banned);
  }
}

}  // namespace
}  // namespace orv::engine::testing
