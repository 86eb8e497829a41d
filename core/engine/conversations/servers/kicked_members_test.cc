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
#include "core/engine/testing/server_world.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;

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

}  // namespace
}  // namespace orv::engine::testing
