// Members of a server between real engines over the test relay end up with
// the same server, whatever they missed or were sent: a member back after
// hundreds of operations shows the same private posts, refused entries are
// kept alike, junk operations cost at most one log answer per asker, a
// newcomer whose log source left still becomes ready, and public posts lose
// the custom emoji no registry backs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using test_relay::RouteId;

bool has_text(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A member offline while 300 operations land comes back to the private
// post the others show (judged at the head it names, long gone from the
// recent ones), and every member, a newcomer handed the log among them,
// stores the same state and log byte for byte, entries the rules refused
// included (the last of them sets the last seq everyone holds).
TEST(ServerConvergence, MemberBackAfterManyOperationsSeesTheSamePostsAndLog) {
  ServerWorld w(4);
  GroupMember& o = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& d = w[3];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&b, &c}).has_value());
  w.run_passes();
  auto general = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value());
  auto staff = create_channel(*o.engine, server, "staff", std::nullopt, records::ChannelKind::kText, true);
  ASSERT_TRUE(staff.has_value());
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::SetOverride{*staff, servers::kMemberRole, 0x03, 0}).has_value());
  w.run_passes();
  w.run_passes();
  ASSERT_EQ(GroupWorld::members(c, *staff).size(), 3u);
  // B, a plain member, renames a channel it may not manage: every member
  // refuses the entry and keeps it. The rename O makes next is built on the
  // same head, and B's post below names the head it makes.
  ASSERT_TRUE(ServerWorld::post_signed(b, server, ServerWorld::state(o, server)->head,
                                       so::RenameChannel{*general, "mine"})
                  .has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::RenameChannel{*general, "first"}).has_value());
  w.run_passes();

  // B posts while C is away; then 300 operations land.
  auto posted = post_op(*b.engine, *staff, records::room_op::Message{Bytes{'z', 'z'}, std::nullopt, {}});
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  w.mailbox_pass(o);
  w.mailbox_pass(b);
  ASSERT_TRUE(has_text(o, *staff, "zz"));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::RenameChannel{*general, "g" + std::to_string(i)}).has_value());
  }
  w.run_passes(20);
  const size_t applied = ServerWorld::log(o, server).size();

  // B's refused rename again, now the last entry: it sets the last seq.
  // Then D joins and is handed the log.
  const Key32 head = ServerWorld::state(o, server)->head;
  ASSERT_TRUE(ServerWorld::post_signed(b, server, head, so::RenameChannel{*general, "mine again"}).has_value());
  w.run_passes();
  ASSERT_TRUE(w.add_to_server(o, server, {&d}).has_value());
  w.run_passes();

  for (GroupMember* m : {&o, &b, &c, &d}) {
    SCOPED_TRACE(m == &o ? "O" : m == &b ? "B" : m == &c ? "C" : "D");
    if (m != &d) {
      EXPECT_TRUE(has_text(*m, *staff, "zz"));
    }
    EXPECT_EQ(ServerWorld::state_bytes(*m, server), ServerWorld::state_bytes(o, server));
    const std::vector<records::ServerLogEntry> log = ServerWorld::log(*m, server);
    EXPECT_EQ(log, ServerWorld::log(o, server));
    ASSERT_EQ(log.size(), applied + 1) << "the refused entry is not kept";
    EXPECT_EQ(log.back().op.signer, b.identity);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const records::ServerLogEntry& e) { return e.op.signer == b.identity; }),
              2);
    EXPECT_EQ(ServerWorld::state(*m, server)->last_seq, log.back().seq);
  }
  EXPECT_EQ(ServerWorld::state(o, server)->channels.at(*general).name, "g299");
}

// Junk operations on heads nobody holds: one member's alone make nobody
// ask; two members' make each asker ask, answered once per log head by each
// member who may answer, however often it asks again. An operation too big
// for anyone to keep is not even held.
TEST(ServerConvergence, JunkOperationsCostAtMostOneAnswerPerAskerAndHead) {
  ServerWorld w(5);
  GroupMember& o = w[0];
  GroupMember& a = w[1];
  GroupMember& b = w[2];
  GroupMember& x = w[3];
  GroupMember& y = w[4];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&a, &b, &x, &y}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{a.identity, servers::kAdminRole}).has_value());
  auto general = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value());
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::RenameChannel{*general, "g" + std::to_string(i)}).has_value());
  }
  w.run_passes(20);
  const std::vector<GroupMember*> honest = {&o, &a, &b};
  uint8_t junk = 0;
  auto post_junk = [&](GroupMember& by, size_t name_bytes) {
    Key32 prev{};
    prev.fill(static_cast<uint8_t>(0xA0 + junk));
    ++junk;
    ASSERT_TRUE(ServerWorld::post_signed(by, server, prev,
                                         so::CreateRole{Id16{0x77, junk}, std::string(name_bytes, 'j'), 0})
                    .has_value());
  };
  // honest_posts runs `junk_posts`, then passes of the honest members, and
  // counts what those passes posted.
  auto honest_posts = [&](auto&& junk_posts) {
    junk_posts();
    const uint64_t before = w.server->requests(RouteId::kPostGroupMessage);
    for (int pass = 0; pass < 4; ++pass) {
      for (GroupMember* m : honest) w.mailbox_pass(*m);
    }
    return w.server->requests(RouteId::kPostGroupMessage) - before;
  };

  {
    SCOPED_TRACE("one sender's junk, one of it too big to keep");
    const uint64_t posted = honest_posts([&] {
      for (int i = 0; i < 3; ++i) post_junk(x, 100);
      post_junk(x, 60'000);
    });
    EXPECT_EQ(posted, 0u) << "one member's word made others ask for the log";
    for (GroupMember* m : honest) {
      const records::ServerRecord r = ServerWorld::record(*m, server);
      EXPECT_EQ(r.held.size(), 3u);
      EXPECT_LT(r.to_versioned().size(), 60'000u) << "the oversized operation was held";
    }
  }
  // Every asker asks once and is answered by O and A alike: the log is
  // 48 entries, two pieces.
  const uint64_t pieces = 2;
  uint64_t first_round = 0;
  // Past the least time between two requests, whatever a member's last
  // request was.
  w.clock->advance(600'001);
  {
    SCOPED_TRACE("a second sender: every honest member asks");
    first_round = honest_posts([&] { post_junk(y, 100); });
    // Three requests; O answers A and B, A answers O and B.
    EXPECT_LE(first_round, 3 + 4 * pieces);
    for (GroupMember* m : honest) {
      EXPECT_TRUE(ServerWorld::record(*m, server).held.empty()) << "junk the log could not place is still held";
    }
  }
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("asking again at the same head, cycle " + std::to_string(cycle));
    w.clock->advance(600'001);
    const uint64_t posted = honest_posts([&] {
      post_junk(x, 100);
      post_junk(y, 100);
    });
    EXPECT_LE(posted, 3u) << "a member answered the same asker twice at one head";
  }
  EXPECT_EQ(ServerWorld::state_bytes(a, server), ServerWorld::state_bytes(o, server));
  EXPECT_EQ(ServerWorld::state_bytes(b, server), ServerWorld::state_bytes(o, server));
}

// The newcomer's log source lets it in and goes before the log goes out:
// the newcomer asks, takes the log another member who may send it answers
// with, and is ready; then it asks no more.
TEST(ServerConvergence, NewcomerWhoseLogSourceLeftBecomesReady) {
  ServerWorld w(4);
  GroupMember& o = w[0];
  GroupMember& a = w[1];
  GroupMember& b = w[2];
  GroupMember& n = w[3];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&a, &b}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{a.identity, servers::kAdminRole}).has_value());
  auto general = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value());
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::RenameChannel{*general, "g" + std::to_string(i)}).has_value());
  }
  w.run_passes(20);
  // A adds N; the first post of the log fails, so no log goes out, and A
  // is away from now on.
  w.server->set_fault(RouteId::kPostGroupMessage, refusal(500, records::RelayErrorCode::kInternal).for_times(1));
  ASSERT_TRUE(w.add_to_server(a, server, {&n}).has_value());
  w.server->clear_faults();
  for (GroupMember* m : {&o, &b, &n}) w.mailbox_pass(*m);
  ASSERT_FALSE(ServerWorld::state(n, server).has_value()) << "N got a log anyway";

  std::vector<uint64_t> posted;
  for (int cycle = 0; cycle < 3; ++cycle) {
    w.clock->advance(600'001);
    const uint64_t before = w.server->requests(RouteId::kPostGroupMessage);
    for (int round = 0; round < 3; ++round) {
      for (GroupMember* m : {&n, &o, &b, &n}) w.mailbox_pass(*m);
    }
    posted.push_back(w.server->requests(RouteId::kPostGroupMessage) - before);
  }
  ASSERT_TRUE(ServerWorld::state(n, server).has_value()) << "N never became ready while A is away";
  EXPECT_EQ(ServerWorld::state_bytes(n, server), ServerWorld::state_bytes(o, server));
  EXPECT_EQ(ServerWorld::log(n, server), ServerWorld::log(o, server));
  // A ready newcomer asks no more, and nobody answers.
  EXPECT_EQ(posted.back(), 0u);
}

// A public post's custom emoji uses are trimmed to what the registry backs
// at every receiver: one whose emoji was removed and one never registered
// go, a registered one stays.
TEST(ServerConvergence, PublicPostsLoseUnbackedCustomEmoji) {
  ServerWorld w(3);
  GroupMember& o = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&b, &c}).has_value());
  w.run_passes();
  auto general = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value());
  const Id16 kept{0x41};
  const Id16 removed{0x42};
  const Id16 never{0x43};
  Key32 blob{};
  blob.fill(0x0B);
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AddEmoji{kept, "kept", false, false, blob}).has_value());
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AddEmoji{removed, "gone", false, false, blob}).has_value());
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::RemoveEmoji{removed}).has_value());
  w.run_passes();
  auto use = [&](const char* code, const Id16& id) {
    records::EmojiUse u;
    u.shortcode = code;
    u.emoji.server = server;
    u.emoji.emoji = id;
    return u;
  };
  auto posted = post_op(*b.engine, *general,
                        records::room_op::Message{Bytes{'e'}, std::nullopt,
                                                  {use("kept", kept), use("gone", removed), use("never", never)}});
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  w.run_passes();
  for (GroupMember* m : {&o, &c}) {
    SCOPED_TRACE(m == &o ? "O" : "C");
    auto list = load_room_messages(*m->engine, *general);
    ASSERT_TRUE(list.has_value());
    size_t found = 0;
    for (const RoomMessage& msg : *list) {
      if (!msg.content) continue;
      ++found;
      ASSERT_EQ(msg.emoji.size(), 1u);
      EXPECT_EQ(msg.emoji[0].emoji.id, kept);
    }
    EXPECT_EQ(found, 1u);
  }
}

}  // namespace
}  // namespace orv::engine::testing
