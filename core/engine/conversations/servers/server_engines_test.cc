// Servers between real engines over the test relay: creating, joining
// through the server room's Welcome and the log that follows it, operations
// and public channel posts that every member applies alike.
#include <gtest/gtest.h>

#include <variant>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;

size_t message_events(const std::vector<EngineEvent>& events, const Id16& room) {
  size_t n = 0;
  for (const EngineEvent& e : events) {
    if (const auto* m = std::get_if<event::Message>(&e)) n += m->room == room ? 1 : 0;
  }
  return n;
}

// post_public has m post a message into a public channel of the server.
EngineResult<uint64_t> post_public(GroupMember& m, const Id16& server, const Id16& channel, const std::string& text) {
  return m.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
    records::HlcState clock = ORV_TRY(load_hlc(s));
    const records::RoomOp op = text_op(s, channel, text, m.engine->now_ms(), clock);
    std::vector<EngineEvent> events;
    return post_to_channel(*m.engine, s, server, records::ServerMessage{records::server_message::Room{op}}, clock,
                           events);
  });
}

TEST(ServerEngines, ThreeMembersAgreeOnEveryOperationPostAndLog) {
  ServerWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 server = w.create_server(a, "Guild");
  {
    SCOPED_TRACE("right after creation: ready, owned by A, no channel, the Create alone in the log");
    records::ServerRecord r = ServerWorld::record(a, server);
    ASSERT_TRUE(r.state.has_value());
    EXPECT_EQ(r.state->owner, a.identity);
    EXPECT_EQ(r.state->name, "Guild");
    EXPECT_TRUE(r.state->channels.empty());
    EXPECT_FALSE(r.joined);
    EXPECT_EQ(ServerWorld::log(a, server).size(), 1u);
    auto group = a.with_session([&](UnlockedSession& s) { return get_group_record(*a.engine, s, server); });
    ASSERT_TRUE(group.has_value() && group->has_value());
    EXPECT_EQ((*group)->kind_index(), GroupKindIndex::kServer);
    EXPECT_EQ((*group)->name, "Guild");
  }
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::state(b, server).has_value()) << "B is not ready";
  EXPECT_EQ(ServerWorld::state_bytes(a, server), ServerWorld::state_bytes(b, server));

  // A lets B manage channels; B makes a channel.
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::AssignRole{b.identity, servers::kAdminRole}).has_value());
  w.run_passes();
  const Id16 seed{0x51};
  ASSERT_TRUE(ServerWorld::run_op(b, server, so::CreateChannel{seed, std::nullopt, "general"}).has_value());
  w.run_passes();
  const Id16 channel = servers::channel_room_id(server, seed);
  for (GroupMember* m : {&a, &b}) {
    SCOPED_TRACE(m == &a ? "A" : "B");
    std::optional<records::ServerState> s = ServerWorld::state(*m, server);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->channels.count(channel), 1u);
    // The Create, the assignment and the channel: one row each.
    EXPECT_EQ(ServerWorld::log(*m, server).size(), 3u);
  }
  EXPECT_EQ(ServerWorld::state_bytes(a, server), ServerWorld::state_bytes(b, server));
  EXPECT_EQ(ServerWorld::log(a, server), ServerWorld::log(b, server));

  // C, added later, gets the whole log from A.
  ASSERT_TRUE(w.add_to_server(a, server, {&c}).has_value());
  w.run_passes();
  EXPECT_EQ(ServerWorld::log(c, server), ServerWorld::log(a, server));
  EXPECT_EQ(ServerWorld::state_bytes(c, server), ServerWorld::state_bytes(a, server));

  // B's post in the public channel reaches A once.
  w.seen.clear();
  ASSERT_TRUE(post_public(b, server, channel, "hello").has_value());
  w.run_passes();
  EXPECT_EQ(message_events(w.seen[&a], channel), 1u);
  auto shown = load_room_messages(*a.engine, channel);
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].author, b.identity);
  auto at_c = load_room_messages(*c.engine, channel);
  ASSERT_TRUE(at_c.has_value());
  EXPECT_EQ(at_c->size(), 1u);
}

}  // namespace
}  // namespace orv::engine::testing
