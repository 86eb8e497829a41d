// What a server's stream shows of a sender's last messages the relay keeps
// back before a commit: the sender's first message of the next epoch, a
// public channel post or a server message, goes after its tail note, so a
// member that never read them is told, and told again when they come.
// Real engines over the test relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using namespace stream_testing;

// withhold has the relay leave the item at `sequence` out of every page m
// reads, while set.
void withhold(ServerWorld& w, GroupMember& m, uint64_t sequence) {
  w.ack_switches[&m]->bend_page = [sequence](std::vector<relay::GroupStreamItem>& page) {
    std::erase_if(page, [&](const relay::GroupStreamItem& item) { return item.sequence == sequence; });
  };
}

// A posts m1 and m2 in a public channel, whose posts go through the
// server's own stream; the relay keeps m2 from both of B's devices. A adds
// C (a commit, whose merge has A send its tail note, then the Welcome and
// the log for C as server messages) and posts m3: B is told one message
// of A's is missing, on each device, and the note shows nowhere, neither
// as a post nor as a server operation. Once the relay serves m2, it is
// shown and the count is taken back.
TEST(ServerTail, ALastChannelPostWithheldBeforeACommitIsToldOnceItsSenderPostsAgain) {
  ServerWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& b2 = w.add_device("", &b);
  w.publish_all();
  w.befriend_all();
  const Id16 server = w.create_server(a, "Tails");
  const Id16 seed{0x61};
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::CreateChannel{seed, std::nullopt, "general"}).has_value());
  const Id16 channel = servers::channel_room_id(server, seed);
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::state(b, server).has_value()) << "B is not ready";
  ASSERT_TRUE(ServerWorld::state(b2, server).has_value()) << "B's second device is not ready";

  post(a, channel, "m1");
  post(a, channel, "m2");
  const std::vector<relay::GroupStreamItem> unread = unread_items(b, server);
  ASSERT_EQ(unread.size(), 2u);
  const relay::GroupStreamItem m2 = unread[1];
  withhold(w, b, m2.sequence);
  withhold(w, b2, m2.sequence);

  const uint64_t epoch_before = epoch_of(a, server);
  ASSERT_TRUE(w.add_to_server(a, server, {&c}).has_value());
  ASSERT_EQ(epoch_of(a, server), epoch_before + 1);
  // The note went out once A's commit merged, so m3 goes alone.
  const uint64_t posted_before = w.server->requests(test_relay::RouteId::kPostGroupMessage);
  post(a, channel, "m3");
  EXPECT_EQ(w.server->requests(test_relay::RouteId::kPostGroupMessage) - posted_before, 1u);
  w.seen.clear();
  w.run_passes();
  const std::vector<GroupMember*> people = {&a, &b, &c};
  const std::vector<std::string> one = {"1 from member 0"};
  EXPECT_EQ(missing_told(w.seen[&b], server, people), one);
  EXPECT_EQ(missing_told(w.seen[&b2], server, people), one) << "B's second device";
  for (GroupMember* m : {&a, &c}) EXPECT_EQ(missing_told(w.seen[m], server, people), std::vector<std::string>{});
  const std::vector<std::string> held_back = {"m1", "m3"};
  EXPECT_EQ(GroupWorld::texts(b, channel), held_back);
  EXPECT_EQ(GroupWorld::texts(b2, channel), held_back) << "B's second device";
  EXPECT_EQ(GroupWorld::texts(a, channel), (std::vector<std::string>{"m1", "m2", "m3"}));
  ASSERT_TRUE(ServerWorld::state(c, server).has_value()) << "C is not ready";
  for (GroupMember* m : {&b, &b2, &c}) {
    EXPECT_EQ(ServerWorld::state_bytes(*m, server), ServerWorld::state_bytes(a, server));
    EXPECT_EQ(ServerWorld::log(*m, server), ServerWorld::log(a, server));
  }

  // The relay serves m2 after all, at a later position.
  w.ack_switches[&b]->bend_page = nullptr;
  w.ack_switches[&b2]->bend_page = nullptr;
  const Id16 stream = GroupWorld::record(a, server)->relay_group;
  ASSERT_TRUE(w.server->append_group_item(stream, false, m2.message).has_value());
  w.seen.clear();
  w.run_passes();
  const std::vector<std::string> taken_back = {"0 from member 0"};
  EXPECT_EQ(missing_told(w.seen[&b], server, people), taken_back);
  EXPECT_EQ(missing_told(w.seen[&b2], server, people), taken_back) << "B's second device";
  const std::vector<std::string> all = {"m1", "m2", "m3"};
  EXPECT_EQ(GroupWorld::texts(b, channel), all);
  EXPECT_EQ(GroupWorld::texts(b2, channel), all) << "B's second device";
  EXPECT_EQ(GroupWorld::texts(c, channel), std::vector<std::string>{"m3"});
}

// The same through a commit A does not make and with no post of A's
// after it: B's own update commit moves the server's group on, and A's
// pass, merging it, sends A's tail note. B is told of the channel post
// the relay kept from it, and A's passes post nothing more.
TEST(ServerTail, ASenderThatNeverPostsAgainTellsItsLastChannelPostFromItsPass) {
  ServerWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  w.publish_all();
  w.befriend_all();
  const Id16 server = w.create_server(a, "Quiet");
  const Id16 seed{0x62};
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::CreateChannel{seed, std::nullopt, "general"}).has_value());
  const Id16 channel = servers::channel_room_id(server, seed);
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::state(b, server).has_value()) << "B is not ready";

  post(a, channel, "m1");
  post(a, channel, "m2");
  const std::vector<relay::GroupStreamItem> unread = unread_items(b, server);
  ASSERT_EQ(unread.size(), 2u);
  withhold(w, b, unread[1].sequence);
  w.run_passes();
  const uint64_t epoch_before = epoch_of(b, server);
  ASSERT_TRUE(GroupWorld::commit_pending(b, server).has_value());
  ASSERT_EQ(epoch_of(b, server), epoch_before + 1);
  w.seen.clear();
  w.run_passes();
  EXPECT_EQ(epoch_of(a, server), epoch_before + 1);
  const std::vector<GroupMember*> people = {&a, &b};
  EXPECT_EQ(missing_told(w.seen[&b], server, people), std::vector<std::string>{"1 from member 0"});
  EXPECT_EQ(missing_told(w.seen[&a], server, people), std::vector<std::string>{});
  EXPECT_EQ(GroupWorld::texts(b, channel), std::vector<std::string>{"m1"});
  const uint64_t posts = w.server->requests(test_relay::RouteId::kPostGroupMessage);
  w.run_passes();
  EXPECT_EQ(w.server->requests(test_relay::RouteId::kPostGroupMessage) - posts, 0u) << "the note went once";
}

}  // namespace
}  // namespace orv::engine::testing
