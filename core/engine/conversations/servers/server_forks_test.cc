// Two members act on one server head at once, and a hostile relay serves one
// member the two signed operations swapped at their positions. Between real
// engines over the test relay, every member ends at the same head with the
// same channels, bans and roles once the relay behaves, whichever order it
// served: every operation is judged where an order fixed by the operations
// alone places it, not by the stream.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/testing/server_world.h"
#include "core/relay/records_groups.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using test_relay::FaultMode;
using test_relay::RouteId;

// stream_items reads the items of one relay group at or after `from` from
// the relay's own database, as the stream read serves them.
std::vector<relay::GroupStreamItem> stream_items(const std::string& data_dir, const Id16& group, uint64_t from) {
  std::vector<relay::GroupStreamItem> out;
  sqlite3* db = nullptr;
  const std::string path = data_dir + "/relay.sqlite";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  const char* sql = "SELECT seq, epoch, is_commit, message FROM group_items WHERE group_id = ? AND seq >= ? ORDER BY seq";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, group.data(), static_cast<int>(group.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(from));
  while (sqlite3_step(st) == SQLITE_ROW) {
    relay::GroupStreamItem item;
    item.sequence = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    item.epoch = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    item.commit = sqlite3_column_int64(st, 2) != 0;
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(st, 3));
    item.message.assign(bytes, bytes + sqlite3_column_bytes(st, 3));
    out.push_back(std::move(item));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Moderation as one string, so that members are compared whole.
std::string summary(const records::ServerState& s, const std::vector<GroupMember*>& who) {
  std::string out = "head " + hex_encode(s.head).substr(0, 12) + "; channels";
  std::vector<std::string> names;
  for (const auto& [id, channel] : s.channels) names.push_back(channel.name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out += " " + n;
  for (size_t i = 0; i < who.size(); ++i) {
    const Key32& k = who[i]->identity;
    out += "; #" + std::to_string(i);
    if (s.banned.contains(k)) out += " banned";
    if (servers::held_roles(s, k).contains(servers::kAdminRole)) out += " admin";
  }
  return out;
}

struct Pair {
  const char* why;
  // The two operations on one head: the first by X (an admin), the second
  // by `second_by` (0 the owner O, 1 the admin X).
  std::function<records::ServerOpKind(GroupMember& x, GroupMember& y)> first;
  std::function<records::ServerOpKind(GroupMember& x, GroupMember& y)> second;
  bool second_by_owner;
  // Q is served the pair swapped, or served only the first (the relay
  // keeps the other from it), leaving Q on a branch of its own.
  bool withhold_second;
  // Checked on the state every member ends with.
  std::function<void(const records::ServerState&, GroupMember& x, GroupMember& y)> check;
};

TEST(ServerForks, ConcurrentOperationsServedSwappedToOneMemberLeaveEveryMemberAlike) {
  const Pair pairs[] = {
      {"two admins create a channel each on one head",
       [](GroupMember&, GroupMember&) -> records::ServerOpKind {
         return so::CreateChannel{records::Id16{1}, std::nullopt, "from-x", records::ChannelKind::kText, false};
       },
       [](GroupMember&, GroupMember&) -> records::ServerOpKind {
         return so::CreateChannel{records::Id16{2}, std::nullopt, "from-o", records::ChannelKind::kText, false};
       },
       true, false,
       [](const records::ServerState& s, GroupMember&, GroupMember&) {
         size_t made = 0;
         for (const auto& [id, channel] : s.channels) made += channel.name == "from-x" || channel.name == "from-o";
         EXPECT_EQ(made, 2u) << "both of the concurrent pair take effect: neither is dropped for its branch";
       }},
      {"an admin's ban and the owner's revocation of that admin",
       [](GroupMember&, GroupMember& y) -> records::ServerOpKind { return so::Ban{y.identity}; },
       [](GroupMember& x, GroupMember&) -> records::ServerOpKind {
         return so::UnassignRole{x.identity, servers::kAdminRole};
       },
       true, false,
       [](const records::ServerState& s, GroupMember& x, GroupMember& y) {
         EXPECT_FALSE(s.banned.contains(y.identity)) << "the owner's revocation wins over the admin's ban";
         EXPECT_FALSE(servers::held_roles(s, x.identity).contains(servers::kAdminRole));
       }},
      {"the admin's ban alone reaches Q, the owner's revocation is kept from it",
       [](GroupMember&, GroupMember& y) -> records::ServerOpKind { return so::Ban{y.identity}; },
       [](GroupMember& x, GroupMember&) -> records::ServerOpKind {
         return so::UnassignRole{x.identity, servers::kAdminRole};
       },
       true, true,
       [](const records::ServerState& s, GroupMember& x, GroupMember& y) {
         EXPECT_FALSE(s.banned.contains(y.identity)) << "Q's lone branch took effect";
         EXPECT_FALSE(servers::held_roles(s, x.identity).contains(servers::kAdminRole));
       }},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.why);
    ServerWorld w(5);
    GroupMember& o = w[0];
    GroupMember& x = w[1];
    GroupMember& p = w[2];
    GroupMember& q = w[3];
    GroupMember& y = w[4];
    const std::vector<GroupMember*> everyone{&o, &x, &p, &q, &y};
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&x, &p, &q, &y}).has_value());
    w.run_passes();
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
    w.run_passes();
    const Key32 h = ServerWorld::state(o, server)->head;
    for (GroupMember* m : everyone) {
      ASSERT_EQ(ServerWorld::state(*m, server)->head, h) << "set-up: every member at one head";
    }
    const std::optional<GroupRecord> room = GroupWorld::record(q, server);
    ASSERT_TRUE(room.has_value());

    // X and O each sign on H before seeing the other's.
    auto at_x = ServerWorld::post_signed(x, server, h, pair.first(x, y));
    ASSERT_TRUE(at_x.has_value());
    GroupMember& second_author = pair.second_by_owner ? o : x;
    auto at_o = ServerWorld::post_signed(second_author, server, h, pair.second(x, y));
    ASSERT_TRUE(at_o.has_value());
    ASSERT_LT(*at_x, *at_o);
    if (pair.withhold_second) {
      // A message Q opens after the withheld one, so that Q's read goes past
      // its position: Y's kick of the owner, which every member refuses.
      ASSERT_TRUE(ServerWorld::post_signed(y, server, h, so::Kick{o.identity}).has_value());
    }

    // Q's next read of the room: the same items at the same positions, the
    // two operations swapped.
    std::vector<relay::GroupStreamItem> items = stream_items(w.server->data_dir(), room->relay_group, *at_x);
    auto ix = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.sequence == *at_x; });
    auto io = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.sequence == *at_o; });
    ASSERT_TRUE(ix != items.end() && io != items.end());
    if (pair.withhold_second) {
      // The first one's message again in the second's place: it does not
      // open a second time, and the position is spent.
      io->message = ix->message;
    } else {
      std::swap(ix->message, io->message);
    }
    w.server->set_fault(RouteId::kGetGroupMessages,
                        FaultMode::raw_body(relay::GroupStreamPage{items}.to_versioned()).for_times(1));
    w.mailbox_pass(q);
    w.server->clear_fault(RouteId::kGetGroupMessages);
    const std::vector<records::ServerLogEntry> q_log = ServerWorld::log(q, server);
    auto q_at_x = std::find_if(q_log.begin(), q_log.end(), [&](const auto& e) { return e.seq == *at_x; });
    ASSERT_TRUE(q_at_x != q_log.end());
    if (pair.withhold_second) {
      ASSERT_EQ(ServerWorld::state(q, server)->head, servers::next_server_log_head(h, q_at_x->op))
          << "set-up: Q is not on the first one's branch";
      ASSERT_TRUE(std::none_of(q_log.begin(), q_log.end(), [&](const auto& e) { return e.seq == *at_o; }))
          << "set-up: the second one reached Q";
    } else {
      ASSERT_EQ(q_at_x->op.signer, second_author.identity) << "set-up: the swapped order did not reach Q";
    }

    // The others read the stream as stored; then the relay behaves, and O
    // and X go on with the real command path.
    for (GroupMember* m : {&o, &x, &p, &y}) w.mailbox_pass(*m);
    // O and then P, made an admin, go on with the real command path: a
    // member on a branch of its own holds what they build on the other and
    // asks for the log once two of them did.
    auto later_o = create_channel(*o.engine, server, "later-o", std::nullopt, records::ChannelKind::kText, false);
    ASSERT_TRUE(later_o.has_value()) << later_o.error().code();
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{p.identity, servers::kAdminRole}).has_value());
    w.run_passes(20);
    auto later_p = create_channel(*p.engine, server, "later-p", std::nullopt, records::ChannelKind::kText, false);
    ASSERT_TRUE(later_p.has_value()) << later_p.error().code();
    w.run_passes(20);

    const std::string owner = summary(*ServerWorld::state(o, server), everyone);
    for (GroupMember* m : everyone) {
      SCOPED_TRACE("member #" + std::to_string(m == &o ? 0 : m == &x ? 1 : m == &p ? 2 : m == &q ? 3 : 4));
      const std::optional<records::ServerState> s = ServerWorld::state(*m, server);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(summary(*s, everyone), owner) << "the relay's order gave this member another server";
      pair.check(*s, x, y);
      EXPECT_TRUE(s->channels.size() >= 1);
      const records::ServerRecord r = ServerWorld::record(*m, server);
      EXPECT_TRUE(r.held.empty()) << "operations held that can never be placed";
    }
    // Whoever the state does not remove stays in the server's room.
    const std::vector<Key32> in_room = GroupWorld::members(o, server);
    for (GroupMember* m : everyone) {
      EXPECT_NE(std::find(in_room.begin(), in_room.end(), m->identity), in_room.end())
          << "a removal the resolved state does not hold was committed";
    }
    const std::optional<records::ServerState> final_o = ServerWorld::state(o, server);
    bool has_later_o = false;
    for (const auto& [id, channel] : final_o->channels) has_later_o = has_later_o || channel.name == "later-o";
    EXPECT_TRUE(has_later_o);
  }
}

}  // namespace
}  // namespace orv::engine::testing
