// A server's owner and a member each reading on two devices, in a public
// channel (read in the server's own room) and in a private channel (a
// group of its own). The owner's second device, linked before the server
// is made, comes in with the server's creation and with the private
// channel's first readers, so a post made at once, before the owner's
// device has run a single pass, reaches all four devices; one linked after
// comes in by the owner's own-device upkeep. Either way every device of
// both accounts then shows every message, in order and once. Real engines
// over the test relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/engine/conversations/servers/add_to_server.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/permissions.h"

namespace orv::engine {
namespace {

namespace so = records::server_op;
using testing::GroupMember;
using testing::GroupWorld;
using testing::ServerWorld;
using stream_testing::post;

// A device takes a server in over a few passes: its Welcome, the log, then
// a private channel's Welcome and the channel's stream.
constexpr int kPasses = 8;

template <typename Done>
bool passes_until(ServerWorld& w, GroupMember& m, Done done) {
  for (int i = 0; i < kPasses; ++i) {
    w.mailbox_pass(m);
    if (done()) return true;
  }
  return false;
}

std::vector<std::string> shown_texts(GroupMember& m, const Id16& room) {
  auto listed = load_room_messages(*m.engine, room);
  EXPECT_TRUE(listed.has_value());
  std::vector<std::string> out;
  if (!listed) return out;
  for (const RoomMessage& msg : *listed) out.push_back(msg.content ? msg.content->text : std::string("<none>"));
  return out;
}

size_t leaves(GroupMember& m, const Id16& room) {
  std::optional<mls::Group> g = GroupWorld::group(m, room);
  return g ? member_leaves(*g).size() : 0;
}

TEST(ServerOwnDevices, EveryDeviceOfTheOwnerAndOfAMemberShowsWhatIsPostedInANewChannel) {
  struct Row {
    const char* why;
    bool is_private;
    bool linked_before;  // else linked once the server and channel are made
  };
  const Row rows[] = {
      {"a public channel, the owner's second device linked before", false, true},
      {"a private channel, the owner's second device linked before", true, true},
      {"a public channel, the owner's second device linked after", false, false},
      {"a private channel, the owner's second device linked after", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ServerWorld w(2);
    GroupMember& a1 = w[0];
    GroupMember& b = w[1];
    GroupMember& b2 = w.add_device("", &b);
    GroupMember* a2 = nullptr;
    if (row.linked_before) a2 = &w.add_device("", &a1);
    w.publish_all();
    w.befriend_all();

    const Id16 server = w.create_server(a1, "Guild");
    // The server's room holds the owner's devices from its creation on.
    EXPECT_EQ(leaves(a1, server), row.linked_before ? 2u : 1u);
    ASSERT_TRUE(add_to_server(*a1.engine, server, {b.identity}).has_value());
    // B manages channels, so it reads a private one from its making.
    ASSERT_TRUE(ServerWorld::run_op(a1, server, so::AssignRole{b.identity, servers::kAdminRole}).has_value());
    auto made = create_channel(*a1.engine, server, "general", std::nullopt, records::ChannelKind::kText,
                               row.is_private);
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 channel = *made;
    // The room the channel is read in: its own group when private.
    const Id16 room = row.is_private ? channel : server;
    EXPECT_EQ(leaves(a1, room), row.linked_before ? 4u : 3u);

    std::vector<std::string> expected;
    if (row.linked_before) {
      // Posted before the owner's device has run any pass.
      post(a1, channel, "a1 at once");
      expected.push_back("a1 at once");
    } else {
      // Linked now: the account's list names the new device, which has key
      // packages on the relay and the account's friends. The owner's
      // upkeep brings it into the server's room and the channel.
      a2 = &w.add_device("", &a1);
      w.publish_list(a1);
      ServerWorld::upload_packages(*a2, 4);
      w.befriend(a1, b);
      w.run_passes();
      ASSERT_EQ(leaves(a1, room), 4u) << "the owner's upkeep never added its new device";
      w.mailbox_pass(a1);
      post(a1, channel, "a1 after its pass");
      expected.push_back("a1 after its pass");
    }

    // The owner's device runs no pass while each other device takes the
    // channel in, shows what came before and posts.
    for (GroupMember* d : {&b, &b2, a2}) {
      SCOPED_TRACE(d == a2 ? "the owner's second device" : "a member's device");
      ASSERT_TRUE(passes_until(w, *d, [&] { return shown_texts(*d, channel) == expected; }))
          << ::testing::PrintToString(shown_texts(*d, channel));
      const std::string text = d == &b ? "b" : d == &b2 ? "b2" : "a2";
      post(*d, channel, text);
      expected.push_back(text);
    }

    const std::vector<GroupMember*> devices = {&a1, a2, &b, &b2};
    for (GroupMember* d : devices) {
      SCOPED_TRACE(d == &a1   ? "the owner's first device"
                   : d == a2  ? "the owner's second device"
                   : d == &b  ? "the member's first device"
                              : "the member's second device");
      EXPECT_TRUE(passes_until(w, *d, [&] { return shown_texts(*d, channel) == expected; }))
          << ::testing::PrintToString(shown_texts(*d, channel));
      // Quiet passes afterwards show nothing twice.
      w.mailbox_pass(*d);
      EXPECT_EQ(shown_texts(*d, channel), expected);
      EXPECT_EQ(leaves(*d, room), 4u) << "a leaf for each device of both accounts";
    }
    // One epoch and one key schedule on every device.
    std::optional<mls::Group> at_a1 = GroupWorld::group(a1, room);
    ASSERT_TRUE(at_a1.has_value());
    auto secret = [](const mls::Group& g) {
      auto e = g.export_secret("test", Bytes{1}, 32);
      return e ? Bytes(e->span().begin(), e->span().end()) : Bytes{};
    };
    for (GroupMember* d : devices) {
      std::optional<mls::Group> g = GroupWorld::group(*d, room);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(g->epoch(), at_a1->epoch());
      EXPECT_EQ(secret(*g), secret(*at_a1));
    }
  }
}

}  // namespace
}  // namespace orv::engine
