// A post written while this device has not yet read the commit that let
// someone in: the relay refuses it as behind, the device catches up, and
// the post, which nobody holds, goes to the group as it stands. Group
// messages, group reactions and public-channel messages; real engines over
// the test relay, each device's room read afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/server_world.h"
#include "core/relay/records_error.h"
#include "core/servers/derive.h"

namespace orv::engine {
namespace {

using testing::GroupMember;
using testing::GroupWorld;
using testing::ServerWorld;
namespace so = records::server_op;

size_t count_of(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

size_t reactions(GroupMember& m, const Id16& room) {
  auto ops = m.with_session([&](UnlockedSession& s) { return s.identity().store->ops_for_room<records::RoomOp>(room); });
  if (!ops) return 0;
  size_t n = 0;
  for (const records::RoomOp& op : *ops) n += std::holds_alternative<records::room_op::React>(op.kind) ? 1 : 0;
  return n;
}

bool shows(GroupMember& m, const Id16& room, const std::string& text) { return count_of(m, room, text) == 1; }

TEST(BehindOnAJoin, APostNobodyHoldsGoesToTheGroupAsItStandsAfterTheCatchUp) {
  struct Row {
    const char* why;
    bool reaction;  // else a message
    bool caught_up_first;
  };
  const Row rows[] = {
      {"a message, written behind", false, false},
      {"a reaction, written behind", true, false},
      {"control: a message after a pass", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ServerWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& n = w[2];
    // The writer and the newcomer read on two devices each.
    GroupMember& a2 = w.add_device("", &a);
    GroupMember& n2 = w.add_device("", &n);
    w.publish_all();
    w.befriend_all();
    auto made = create_group(*a.engine, {b.identity}, "pair");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 room = *made;
    w.mailbox_pass(b);
    w.mailbox_pass(a2);
    ASSERT_TRUE(GroupWorld::record(a2, room).has_value()) << "A's second device";
    auto hello = post_message(*b.engine, room, Bytes{'h', 'i'}, std::nullopt, {});
    ASSERT_TRUE(hello.has_value());
    w.mailbox_pass(a);
    ASSERT_TRUE(shows(a, room, "hi"));
    // B lets N in; A has not read it.
    ASSERT_TRUE(add_to_group(*b.engine, room, {n.identity}).has_value());
    for (GroupMember* m : {&n, &n2}) w.mailbox_pass(*m);
    ASSERT_TRUE(GroupWorld::record(n, room).has_value());
    ASSERT_TRUE(GroupWorld::record(n2, room).has_value()) << "N's second device";
    if (row.caught_up_first) w.mailbox_pass(a);

    const std::string text = "written after N joined";
    if (row.reaction) {
      auto reacted = post_op(*a.engine, room, records::room_op::React{*hello, "+1", std::nullopt});
      ASSERT_TRUE(reacted.has_value()) << reacted.error().code();
    } else {
      auto posted = post_message(*a.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {});
      ASSERT_TRUE(posted.has_value()) << posted.error().code();
    }
    for (GroupMember* m : {&b, &n, &a2, &n2}) w.mailbox_pass(*m);
    for (GroupMember* m : {&a, &a2, &b, &n, &n2}) {
      SCOPED_TRACE(m == &a ? "A" : m == &a2 ? "A's second device" : m == &b ? "B" : m == &n ? "N" : "N's second device");
      if (row.reaction) {
        EXPECT_EQ(reactions(*m, room), 1u);
      } else {
        EXPECT_TRUE(shows(*m, room, text));
      }
    }
    GroupWorld::check_converged(room, {&a, &a2, &b, &n, &n2}, "after the post");
  }
}

// The relay kept A's post but answered 500, so B may hold it; N joins
// before A's device sends it again. That copy would reach N, who joined
// after it was written, so it is held back; B keeps its one copy.
TEST(BehindOnAJoin, APostSomeoneMayHoldIsStillHeldBackWhenTheGroupGrew) {
  ServerWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& n = w[2];
  GroupMember& b2 = w.add_device("", &b);
  GroupMember& n2 = w.add_device("", &n);
  w.publish_all();
  w.befriend_all();
  auto made = create_group(*a.engine, {b.identity}, "pair");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.mailbox_pass(b);
  w.mailbox_pass(b2);
  w.server->set_fault(test_relay::RouteId::kPostGroupMessage,
                      test_relay::FaultMode::handled_then_status(
                          500, relay::encode_refusal(records::RelayErrorCode::kInternal, "busy"))
                          .for_times(1));
  const std::string text = "maybe delivered";
  (void)post_message(*a.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {});
  w.server->clear_faults();
  ASSERT_TRUE(add_to_group(*b.engine, room, {n.identity}).has_value());
  for (int round = 0; round < 3; ++round) {
    for (GroupMember* m : {&n, &n2, &a, &b, &b2}) w.mailbox_pass(*m);
  }
  ASSERT_TRUE(GroupWorld::record(n2, room).has_value()) << "N's second device";
  EXPECT_EQ(count_of(a, room, text), 1u);
  EXPECT_EQ(count_of(b, room, text), 1u);
  EXPECT_EQ(count_of(b2, room, text), 1u) << "B's second device";
  EXPECT_EQ(count_of(n, room, text), 0u) << "a copy written before N joined reached N";
  EXPECT_EQ(count_of(n2, room, text), 0u) << "a copy written before N joined reached N's second device";
}

TEST(BehindOnAJoin, AChannelPostWrittenBehindAnAdmissionReachesTheNewcomer) {
  for (bool caught_up_first : {false, true}) {
    SCOPED_TRACE(caught_up_first ? "control: after a pass" : "written behind");
    ServerWorld w(3);
    GroupMember& o = w[0];
    GroupMember& a = w[1];
    GroupMember& n = w[2];
    GroupMember& a2 = w.add_device("", &a);
    GroupMember& n2 = w.add_device("", &n);
    w.publish_all();
    w.befriend_all();
    const Id16 server = w.create_server(o);
    ASSERT_TRUE(w.add_to_server(o, server, {&a}).has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::CreateChannel{Id16{1}, std::nullopt, "general"}).has_value());
    w.run_passes();
    const Id16 channel = servers::channel_room_id(server, Id16{1});
    ASSERT_TRUE(ServerWorld::state(a, server).has_value());

    // The owner lets N in; A has not read it.
    ASSERT_TRUE(w.add_to_server(o, server, {&n}).has_value());
    w.mailbox_pass(n);
    w.mailbox_pass(n);
    ASSERT_TRUE(ServerWorld::state(n, server).has_value());
    if (caught_up_first) w.mailbox_pass(a);

    const std::string text = "in general";
    auto posted = post_message(*a.engine, channel, Bytes(text.begin(), text.end()), std::nullopt, {});
    ASSERT_TRUE(posted.has_value()) << posted.error().code();
    w.run_passes();
    for (GroupMember* m : {&o, &a, &a2, &n, &n2}) {
      SCOPED_TRACE(m == &o ? "O" : m == &a ? "A" : m == &a2 ? "A's second device" : m == &n ? "N" : "N's second device");
      EXPECT_TRUE(shows(*m, channel, text));
    }
  }
}

}  // namespace
}  // namespace orv::engine
