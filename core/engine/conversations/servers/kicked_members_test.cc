// Kicked and banned members that still hold a server's group keys because
// nobody entitled to take them out has committed their removal yet: what
// they post is not taken, and any member of a private channel's group takes
// them out of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_removals.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/testing/server_world.h"
#include "core/relay/records_groups.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using test_relay::FaultMode;
using test_relay::RouteId;

bool shows(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

bool holds(const std::vector<Key32>& ids, const Key32& who) {
  return std::find(ids.begin(), ids.end(), who) != ids.end();
}

EngineResult<records::RoomOp> say(GroupMember& m, const Id16& room, const std::string& text) {
  return post_op(*m.engine, room, records::room_op::Message{Bytes(text.begin(), text.end()), std::nullopt, {}});
}

// O owns the server, M is a plain member, T the one put out. The operation
// goes into the log the plain way, without the removal commit the kick
// command adds, so T keeps the server room's keys.
TEST(KickedMembers, APublicPostIsTakenFromNobodyTheLogLeavesKicked) {
  ServerWorld w(3);
  GroupMember& o = w[0];
  GroupMember& m = w[1];
  GroupMember& t = w[2];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&m, &t}).has_value());
  w.run_passes();
  auto general = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value());
  w.run_passes();

  struct Row {
    const char* why;
    std::optional<records::ServerOpKind> op;  // run by O before T posts
    std::string text;
    bool taken;
  };
  // M, who may not kick, signs a kick of T on the head and posts it past its
  // own dry run: every member stores the entry as refused, and T is not put
  // out by it.
  {
    SCOPED_TRACE("a kick the rules refuse: taken");
    ASSERT_TRUE(
        ServerWorld::post_signed(m, server, ServerWorld::state(o, server)->head, so::Kick{t.identity}).has_value());
    w.run_passes();
    ASSERT_EQ(ServerWorld::log(m, server).back().op.signer, m.identity) << "the refused kick is not kept";
    ASSERT_TRUE(say(t, *general, "after a refused kick").has_value());
    w.mailbox_pass(m);
    EXPECT_TRUE(shows(m, *general, "after a refused kick"));
  }
  const Row rows[] = {
      {"kicked, the refused kick before it in the log: not taken", so::Kick{t.identity}, "after the kick", false},
      {"still kicked after an unrelated operation", so::RenameChannel{*general, "lobby"}, "after a rename", false},
      {"admitted again: taken", so::Admit{Key32{0x5a}, t.identity, std::nullopt}, "after the admission", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.op) {
      ASSERT_TRUE(ServerWorld::run_op(o, server, *row.op).has_value());
    }
    // T's own view says nothing against the post; only its readers judge.
    auto posted = say(t, *general, row.text);
    ASSERT_TRUE(posted.has_value()) << posted.error().code();
    ASSERT_TRUE(say(o, *general, "honest " + row.text).has_value());
    w.mailbox_pass(m);
    EXPECT_EQ(shows(m, *general, row.text), row.taken);
    EXPECT_TRUE(shows(m, *general, "honest " + row.text));
  }
}

// A private channel opened to every member: O, M and T are in its group.
// T is kicked or banned while O, the only member entitled to remove anyone,
// stays away; M alone runs passes.
TEST(KickedMembers, AnyMemberOfAPrivateChannelTakesOutTheKickedAndTheBanned) {
  struct Row {
    const char* why;
    bool ban;
  };
  for (const Row& row : {Row{"kicked", false}, Row{"banned", true}}) {
    SCOPED_TRACE(row.why);
    ServerWorld w(3);
    GroupMember& o = w[0];
    GroupMember& m = w[1];
    GroupMember& t = w[2];
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&m, &t}).has_value());
    w.run_passes();
    auto made = create_channel(*o.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::SetOverride{room, servers::kMemberRole, 0x03, 0}).has_value());
    w.run_passes();
    w.run_passes();
    ASSERT_EQ(GroupWorld::members(m, room).size(), 3u);

    // M signs a rename it may not make on the head O's operation builds on
    // next: every member keeps it as refused, and the chain of heads still
    // leads through O's operation.
    ASSERT_TRUE(ServerWorld::post_signed(m, server, ServerWorld::state(o, server)->head,
                                         so::RenameChannel{room, "mine"})
                    .has_value());
    w.run_passes();
    ASSERT_EQ(ServerWorld::log(o, server).back().op.signer, m.identity) << "the refused rename is not kept";
    const records::ServerOpKind op =
        row.ban ? records::ServerOpKind{so::Ban{t.identity}} : records::ServerOpKind{so::Kick{t.identity}};
    ASSERT_TRUE(ServerWorld::run_op(o, server, op).has_value());
    // T reads the operation itself, then posts against the head it left.
    w.mailbox_pass(t);
    (void)say(t, room, "from the removed");
    ASSERT_TRUE(say(m, room, "from the member").has_value());

    w.mailbox_pass(m);
    w.mailbox_pass(m);
    EXPECT_FALSE(shows(m, room, "from the removed"));
    EXPECT_FALSE(holds(GroupWorld::members(m, room), t.identity)) << "M did not take T out";

    // O comes back and takes M's commit as its own would be.
    w.mailbox_pass(o);
    w.mailbox_pass(o);
    EXPECT_FALSE(holds(GroupWorld::members(o, room), t.identity));
    EXPECT_TRUE(shows(o, room, "from the member"));
    EXPECT_FALSE(shows(o, room, "from the removed"));
    // One group for both: the same epoch and the same members.
    auto og = GroupWorld::group(o, room);
    auto mg = GroupWorld::group(m, room);
    ASSERT_TRUE(og.has_value() && mg.has_value());
    EXPECT_EQ(og->epoch(), mg->epoch());
    EXPECT_EQ(GroupWorld::members(o, room), GroupWorld::members(m, room));
  }
}

// A, who may manage channels but not kick or ban, adds E to a private
// channel open to every member, and the commit's fate stays open: the
// relay stores it but tells A it failed, so A keeps it aside, or the reply
// is lost and its echo comes late, so it stays pending. The owner bans E
// with the plain operation and stays away, so E keeps the server room's
// keys. A takes in the ban and settles what it owes in the channel while E
// is not in its tree; then the relay serves the commit and A merges it as
// its own.
TEST(KickedMembers, AChannelAddThatLandsAfterABanSendsNoWelcomeAndIsUndone) {
  struct Row {
    const char* why;
    bool kept;  // else left pending
  };
  for (const Row& row : {Row{"kept aside after a false refusal", true}, Row{"pending, its echo late", false}}) {
    SCOPED_TRACE(row.why);
    ServerWorld w(3);
    GroupMember& o = w[0];
    GroupMember& a = w[1];
    GroupMember& e = w[2];
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&a}).has_value());
    w.run_passes();
    const Id16 managers{0x77};
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::CreateRole{managers, "channels", servers::perm::kManageChannels})
                    .has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{a.identity, managers}).has_value());
    auto made = create_channel(*o.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
    ASSERT_TRUE(made.has_value());
    const Id16 room = *made;
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::SetOverride{room, servers::kMemberRole, 0x03, 0}).has_value());
    w.run_passes();
    ASSERT_EQ(GroupWorld::members(a, room).size(), 2u);
    ASSERT_TRUE(w.add_to_server(o, server, {&e}).has_value());
    w.mailbox_pass(e);
    ASSERT_TRUE(holds(GroupWorld::members(e, server), e.identity));
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) {
                   std::vector<EngineEvent> events;
                   return catch_up_group(*a.engine, s, server, events);
                 }).has_value());
    ASSERT_TRUE(servers::can_read_channel(*ServerWorld::state(a, server), e.identity, room));

    // Kept: the post is answered 503 and the commit left out of the two
    // reads after it, the copy sent again is refused as stale, and the read
    // under its epoch's key is refused as Unauthorized. Pending: the reply is
    // lost and the read after it leaves the commit out.
    w.server->set_fault(RouteId::kPostGroupCommit, row.kept ? FaultMode::handled_then_status(503).for_times(1)
                                                            : FaultMode::dropped_connection().for_times(1));
    w.ack_switches[&a]->before_call = [&w, &row, posts = 0](RouteId route) mutable {
      if (route != RouteId::kPostGroupCommit) return;
      ++posts;
      if (posts == 1) {
        w.server->set_fault(RouteId::kGetGroupMessages,
                            FaultMode::raw_body(relay::GroupStreamPage{}.to_versioned()).for_times(row.kept ? 2 : 1));
      }
      if (posts == 2 && row.kept) {
        w.server->set_fault(RouteId::kGetGroupMessages,
                            refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1));
      }
    };
    const auto added = a.with_session([&](UnlockedSession& s) {
      std::vector<EngineEvent> events;
      return add_channel_readers(*a.engine, s, events, room);
    });
    w.ack_switches[&a]->before_call = nullptr;
    w.server->clear_faults();
    ASSERT_FALSE(added.has_value()) << "answered as done";
    ASSERT_FALSE(holds(GroupWorld::members(a, room), e.identity));

    ASSERT_TRUE(
        ServerWorld::post_signed(o, server, ServerWorld::state(o, server)->head, so::Ban{e.identity}).has_value());
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) -> EngineResult<void> {
                   std::vector<EngineEvent> events;
                   ORV_TRY(catch_up_group(*a.engine, s, server, events));
                   return remove_from_server_groups(*a.engine, s, events, room);
                 }).has_value());
    ASSERT_TRUE(servers::is_banned(*ServerWorld::state(a, server), e.identity));

    // The relay serves the commit: A's read of the channel merges it, and
    // nothing is queued for E to join by.
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) {
                   std::vector<EngineEvent> events;
                   return catch_up_group(*a.engine, s, room, events);
                 }).has_value());
    ASSERT_TRUE(holds(GroupWorld::members(a, room), e.identity)) << "the commit did not land";
    Bytes welcome_key(room.begin(), room.end());
    welcome_key.insert(welcome_key.end(), e.identity.begin(), e.identity.end());
    auto queued =
        a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kOutboxNs, welcome_key); });
    ASSERT_TRUE(queued.has_value());
    EXPECT_FALSE(*queued && !(*queued)->empty()) << "a Welcome queued for E";
    auto owed = a.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_get(kServerOwedNamespace, servers::server_member_key(room, e.identity));
    });
    ASSERT_TRUE(owed.has_value());
    EXPECT_TRUE(*owed && !(*owed)->empty()) << "E's removal from the channel is not owed";

    // A's next pass takes E out again; the owner stays away.
    w.mailbox_pass(a);
    w.mailbox_pass(e);
    EXPECT_FALSE(GroupWorld::group(e, room).has_value()) << "E joined the channel";
    EXPECT_FALSE(holds(GroupWorld::members(a, room), e.identity)) << "A did not take E out";
    ASSERT_TRUE(say(a, room, "after the ban").has_value());
    w.mailbox_pass(e);
    EXPECT_FALSE(shows(e, room, "after the ban"));

    // The owner comes back: one group for both.
    w.run_passes();
    EXPECT_TRUE(shows(o, room, "after the ban"));
    EXPECT_FALSE(holds(GroupWorld::members(o, room), e.identity));
    EXPECT_FALSE(holds(GroupWorld::members(o, server), e.identity));
    auto og = GroupWorld::group(o, room);
    auto ag = GroupWorld::group(a, room);
    ASSERT_TRUE(og.has_value() && ag.has_value());
    EXPECT_EQ(og->epoch(), ag->epoch());
    EXPECT_EQ(GroupWorld::members(o, room), GroupWorld::members(a, room));
  }
}

}  // namespace
}  // namespace orv::engine::testing
