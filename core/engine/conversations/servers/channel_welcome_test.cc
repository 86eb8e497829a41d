// Which channel Welcomes of the server room a member keeps for joining:
// only its own, for a private channel it may read, from itself or a
// channel manager who is not banned, with the channel's own item.
#include "core/engine/conversations/servers/channel_welcome.h"

#include <gtest/gtest.h>

#include "core/engine/conversations/servers/server_intake.h"
#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::engine {
namespace {

namespace so = records::server_op;
namespace st = servers::testing;

// Runs each Delivery through receive_server_message, the server room's intake, and looks only at
// whether a Welcome was queued; no group is joined. Three accepted cases cover the manager, the
// owner and this identity as sender. Each refused case departs from them in one respect, so that a
// single rule should account for the drop.
TEST(ChannelWelcomeIntake, KeptOnlyWhenTheServersRulesBackIt) {
  const auto owner = st::key_pair(1);
  const auto manager = st::key_pair(2);
  const auto plain = st::key_pair(3);
  const auto banned = st::key_pair(4);
  // This identity is given no role in the log, so its own Welcome is kept through the
  // sender-is-self exemption, not through a manage-channels bit.
  const records::Key32 self = st::key_pair(5).public_key();
  st::LogBuilder log(owner);
  // The id is worked out before the channel exists; the CreateChannel entry with the same seed, 7
  // here, is what creates it.
  const records::Id16 hidden = log.channel(7);
  const records::Id16 open = log.channel(8);
  ASSERT_TRUE(log.add(owner, so::CreateChannel{st::id16(7), std::nullopt, "h", records::ChannelKind::kText, true}));
  ASSERT_TRUE(log.add(owner, so::CreateChannel{st::id16(8), std::nullopt, "o", records::ChannelKind::kText, false}));
  ASSERT_TRUE(log.add(owner, so::AssignRole{manager.public_key(), servers::kAdminRole}));
  // The role is given before the ban, so this sender differs from one who never held a managing
  // role.
  ASSERT_TRUE(log.add(owner, so::AssignRole{banned.public_key(), servers::kAdminRole}));
  ASSERT_TRUE(log.add(owner, so::Ban{banned.public_key()}));
  const records::Id16 server = log.state().id;

  // The item's room and server are parameters apart from the Delivery's own channel, which lets a
  // case make the two disagree. The three message bytes are no real Welcome, which is enough
  // because intake does not open them.
  auto item_for = [&](const records::Id16& room, const records::Id16& named_server, size_t name_bytes) {
    records::OutboxItem item;
    item.room_id = room;
    item.second_id = st::id16(0x33);
    item.kind = records::group_kind::Channel{named_server};
    item.name = std::string(name_bytes, 'n');
    item.message = Bytes{1, 2, 3};
    return item;
  };
  struct Case {
    const char* why;
    bool can_read;  // an override lets Member read the private channel
    records::server_message::Delivery welcome;
    records::Key32 sender;
    bool kept;
  };
  const records::Key32 other = st::key_pair(6).public_key();
  // The accepted manager case uses a name of exactly 100 bytes and the last case 101, which pins
  // both sides of the limit. The unknown channel's item names that same unknown id, so the room
  // comparison cannot be what drops it.
  const Case cases[] = {
      {"from a manager, readable", true, {hidden, self, item_for(hidden, server, 100)}, manager.public_key(), true},
      {"from the owner", true, {hidden, self, item_for(hidden, server, 1)}, owner.public_key(), true},
      {"from this identity", true, {hidden, self, item_for(hidden, server, 1)}, self, true},
      {"for someone else", true, {hidden, other, item_for(hidden, server, 1)}, manager.public_key(), false},
      {"a public channel", true, {open, self, item_for(open, server, 1)}, manager.public_key(), false},
      {"no such channel", true, {st::id16(0x44), self, item_for(st::id16(0x44), server, 1)}, manager.public_key(),
       false},
      {"not readable here", false, {hidden, self, item_for(hidden, server, 1)}, manager.public_key(), false},
      {"from a member without manage-channels", true, {hidden, self, item_for(hidden, server, 1)},
       plain.public_key(), false},
      {"from a banned sender", true, {hidden, self, item_for(hidden, server, 1)}, banned.public_key(), false},
      {"an item of another room", true, {hidden, self, item_for(open, server, 1)}, manager.public_key(), false},
      {"an item naming another server", true, {hidden, self, item_for(hidden, st::id16(0x55), 1)},
       manager.public_key(), false},
      {"a name over 100 bytes", true, {hidden, self, item_for(hidden, server, 101)}, manager.public_key(), false},
  };
  // Copied before the override is added, so that the swap leaves one state on each side of it. The
  // log's own state then lags its entries, and nothing more is added to it afterwards.
  records::ServerState readable = log.state();
  ASSERT_TRUE(log.add(owner, so::SetOverride{hidden, servers::kMemberRole, servers::perm::kRead, 0}));
  std::swap(readable, log.state());  // readable: with the override; log.state(): without
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh pass for each case keeps the queue from carrying over, so its size is 1 or 0 for
    // this Delivery alone.
    ServerPass pass;
    pass.loaded.server = server;
    // The pass must hold a state before intake runs, since the filter reads it without checking.
    pass.loaded.record.state = c.can_read ? readable : log.state();
    const ServerIntake in{self, 1000, nullptr, nullptr, {}};
    receive_server_message(pass, in, records::ServerMessage{c.welcome}, 99, c.sender, st::id16(0x66));
    EXPECT_EQ(pass.effects.channel_welcomes.size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orv::engine
