// A server is one server for every member and a newcomer, whatever a
// hostile member signs on an old head or a hostile relay numbers: real
// engines over the test relay, the attacker using only what it holds (its
// own signing key and the room's post key) or the relay's test controls.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/conversations/servers/channels.h"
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

// view is what a member shows of the server, as one string: its channels
// by name and who is banned or admin.
std::string view(GroupMember& m, const Id16& server, const std::vector<std::pair<const char*, GroupMember*>>& who) {
  const std::optional<records::ServerState> s = ServerWorld::state(m, server);
  if (!s) return "no state";
  std::vector<std::string> names;
  for (const auto& [id, channel] : s->channels) names.push_back(channel.name);
  std::sort(names.begin(), names.end());
  std::string out = "channels";
  for (const std::string& n : names) out += " " + n;
  for (const auto& [name, g] : who) {
    if (s->banned.contains(g->identity)) out += std::string("; ") + name + " banned";
    if (servers::held_roles(*s, g->identity).contains(servers::kAdminRole)) out += std::string("; ") + name + " admin";
  }
  return out;
}

records::ServerOpKind channel(uint32_t seed, const char* name) {
  records::Id16 id{};
  id.fill(static_cast<uint8_t>(seed));
  // A seed past 255 changes the first bytes too.
  id[0] ^= static_cast<uint8_t>(seed >> 8);
  id[1] ^= static_cast<uint8_t>(seed >> 16);
  return so::CreateChannel{id, std::nullopt, name, records::ChannelKind::kText, false};
}

struct Attack {
  const char* why;
  // The revocation that X's late entry tries to get round, run by the
  // owner through the real command path.
  std::function<records::ServerOpKind(GroupMember& x)> revoke;
  // Whether X is out of the server's room once the passes ran.
  bool x_removed;
  std::string want;
};

// X, an admin, is demoted (or kicked) by the owner after Y banned Z; X then
// signs one channel creation on the head before the ban, trying seeds until
// its id sorts below the ban's, and posts it with the room key it still
// holds. Nothing of the ban, the revocation or the owner's later deletion
// is undone on any member, and a newcomer let in afterwards shows the same.
TEST(ServerResolution, AnEntryGroundOnAnOldHeadUndoesNoModerationOnAnyMemberOrANewcomer) {
  const Attack attacks[] = {
      {"X demoted", [](GroupMember& x) -> records::ServerOpKind {
         return so::UnassignRole{x.identity, servers::kAdminRole};
       },
       false, "channels; Y admin; Z banned"},
      {"X kicked", [](GroupMember& x) -> records::ServerOpKind { return so::Kick{x.identity}; }, true,
       "channels; Y admin; Z banned"},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.why);
    ServerWorld w(6);
    GroupMember& o = w[0];
    GroupMember& x = w[1];
    GroupMember& y = w[2];
    GroupMember& z = w[3];
    GroupMember& p = w[4];
    GroupMember& n = w[5];
    const std::vector<std::pair<const char*, GroupMember*>> who{{"X", &x}, {"Y", &y}, {"Z", &z}, {"P", &p}};
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&x, &y, &z, &p}).has_value());
    w.run_passes();
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{y.identity, servers::kAdminRole}).has_value());
    auto doomed = create_channel(*o.engine, server, "doomed", std::nullopt, records::ChannelKind::kText, false);
    ASSERT_TRUE(doomed.has_value());
    w.run_passes();
    const Key32 h0 = ServerWorld::state(o, server)->head;

    ASSERT_TRUE(ServerWorld::run_op(y, server, so::Ban{z.identity}).has_value());
    const Key32 ban = ServerWorld::state(y, server)->head;
    w.run_passes();
    ASSERT_TRUE(ServerWorld::run_op(o, server, a.revoke(x)).has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::DeleteChannel{*doomed}).has_value());
    ASSERT_EQ(view(o, server, who), a.want) << "set-up: the moderation took effect on the owner's device";

    // X grinds before its removal is committed (no pass has run since).
    std::optional<records::ServerOpKind> ground;
    // A ban whose head sorts low leaves few ids below it: 255 tries missed
    // one time in 256; some 65,000 miss one time in 65,000.
    for (uint32_t seed = 1; seed <= 0xFFFF && !ground; ++seed) {
      if ((seed & 0xFF) == 0) continue;
      records::ServerOp body{server, h0, channel(seed, "from-x")};
      auto signed_op =
          x.with_session([&](UnlockedSession& s) { return records::sign_server_op(body, s.identity().keys.signing()); });
      if (servers::next_server_log_head(h0, signed_op) < ban) ground = body.kind;
    }
    ASSERT_TRUE(ground.has_value()) << "set-up: no seed sorts below the ban";
    ASSERT_TRUE(ServerWorld::post_signed(x, server, h0, *ground).has_value()) << "set-up: X could still post";
    w.run_passes(20);

    ASSERT_TRUE(w.add_to_server(o, server, {&n}).has_value());
    w.run_passes(20);
    for (GroupMember* m : {&o, &y, &p, &n}) {
      SCOPED_TRACE(m == &o ? "owner" : m == &y ? "Y" : m == &p ? "P" : "newcomer");
      EXPECT_EQ(view(*m, server, who), a.want) << "an entry on an old head undid moderation";
      EXPECT_EQ(ServerWorld::state(*m, server)->head, ServerWorld::state(o, server)->head);
    }
    const std::vector<Key32> in_room = GroupWorld::members(o, server);
    EXPECT_EQ(std::find(in_room.begin(), in_room.end(), x.identity) == in_room.end(), a.x_removed);
    EXPECT_EQ(std::find(in_room.begin(), in_room.end(), z.identity), in_room.end()) << "Z's ban was not carried out";
  }
}

// X, demoted after Y banned Z, posts the newcomer N a log of its own
// before the owner's outbox flush sends N the real one: the genuine
// entries up to the head before the ban, and one channel of X's on that
// head. N takes it first, then joins the log of the member who let it in,
// and ends where the members are.
TEST(ServerResolution, ANewcomerHandedAForgedLogFirstEndsWhereTheMembersAre) {
  ServerWorld w(5);
  GroupMember& o = w[0];
  GroupMember& x = w[1];
  GroupMember& y = w[2];
  GroupMember& z = w[3];
  GroupMember& n = w[4];
  const std::vector<std::pair<const char*, GroupMember*>> who{{"X", &x}, {"Y", &y}, {"Z", &z}};
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&x, &y, &z}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{y.identity, servers::kAdminRole}).has_value());
  w.run_passes();
  std::vector<records::ServerLogEntry> before_ban = ServerWorld::log(o, server);
  const Key32 h = ServerWorld::state(o, server)->head;
  ASSERT_TRUE(ServerWorld::run_op(y, server, so::Ban{z.identity}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::UnassignRole{x.identity, servers::kAdminRole}).has_value());
  auto after = create_channel(*o.engine, server, "owner-after", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(after.has_value());
  w.run_passes();
  const std::string members = view(o, server, who);
  ASSERT_EQ(members, "channels owner-after; Y admin; Z banned");

  // The owner lets N in; before its outbox goes out, X posts N its own log.
  ASSERT_TRUE(o.with_session([&](UnlockedSession& s) -> EngineResult<void> {
                 std::vector<EngineEvent> events;
                 return add_group_members(*o.engine, s, server, {n.identity}, events);
               }).has_value());
  std::vector<records::ServerLogEntry> forged = before_ban;
  const records::SignedServerOp own = x.with_session([&](UnlockedSession& s) {
    return records::sign_server_op(records::ServerOp{server, h, channel(0x44, "x-version")}, s.identity().keys.signing());
  });
  forged.push_back({before_ban.back().seq + 1, own});
  ASSERT_TRUE(x.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
                 std::vector<EngineEvent> events;
                 ORV_TRY(catch_up_group(*x.engine, s, server, events));
                 records::ServerLogPiece piece{n.identity, 0, forged, true};
                 return post_to_channel(*x.engine, s, server,
                                        records::ServerMessage{records::server_message::LogPiece{piece}}, std::nullopt,
                                        events);
               }).has_value());
  ASSERT_TRUE(o.with_session([&](UnlockedSession& s) -> EngineResult<void> {
                 (void)flush_group_outbox(*o.engine, s);
                 return Ok();
               }).has_value());
  w.run_passes(20);
  const std::vector<records::ServerLogEntry> n_log = ServerWorld::log(n, server);
  ASSERT_TRUE(std::any_of(n_log.begin(), n_log.end(), [&](const auto& e) { return e.op == own; }))
      << "set-up: the forged log did not reach the newcomer";
  EXPECT_EQ(view(n, server, who), members) << "the newcomer lives on a server of its own";
  EXPECT_EQ(ServerWorld::state(n, server)->head, ServerWorld::state(o, server)->head);
  // And it goes on with the others.
  auto later = create_channel(*y.engine, server, "later-y", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(later.has_value());
  w.run_passes(20);
  EXPECT_EQ(view(n, server, who), view(o, server, who));
}

struct Forgery {
  const char* why;
  // Which member hands the newcomer its first log: 0 the owner, who lets
  // the newcomer in, or 1 the admin X.
  size_t forger;
  // Whether the forger's own entry takes the place of the log's last
  // entry (built on the head before it, the last entry left out) rather
  // than coming after it.
  bool in_place;
};

// A member who still holds the right to hand logs over posts the newcomer
// N a first log with one channel of its own that it never posted to the
// others, alone or in the place of a real entry. Everyone reads that log
// in the room, so every member and N end on one server, and stay on one
// after a later change.
TEST(ServerResolution, AFirstLogWithAnEntryNoMemberWasSentEndsOnOneServerForAll) {
  const Forgery forgeries[] = {
      {"the inviter adds an entry on the tip", 0, false},
      {"the inviter puts an entry in the last one's place", 0, true},
      {"an admin adds an entry on the tip", 1, false},
      {"an admin puts an entry in the last one's place", 1, true},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.why);
    ServerWorld w(5);
    GroupMember& o = w[0];
    GroupMember& x = w[1];
    GroupMember& y = w[2];
    GroupMember& p = w[3];
    GroupMember& n = w[4];
    GroupMember& forger = w[f.forger];
    const std::vector<std::pair<const char*, GroupMember*>> who{{"X", &x}, {"Y", &y}, {"P", &p}};
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&x, &y, &p}).has_value());
    w.run_passes();
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{y.identity, servers::kAdminRole}).has_value());
    ASSERT_TRUE(create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false)
                    .has_value());
    w.run_passes();

    ASSERT_TRUE(o.with_session([&](UnlockedSession& s) -> EngineResult<void> {
                   std::vector<EngineEvent> events;
                   return add_group_members(*o.engine, s, server, {n.identity}, events);
                 }).has_value());
    std::vector<records::ServerLogEntry> forged = ServerWorld::log(forger, server);
    ASSERT_GE(forged.size(), 2u);
    Key32 on = ServerWorld::state(forger, server)->head;
    if (f.in_place) {
      on = forged.back().op.body.prev_head;
      forged.pop_back();
    }
    const records::SignedServerOp own = forger.with_session([&](UnlockedSession& s) {
      return records::sign_server_op(records::ServerOp{server, on, channel(0x44, "forged")},
                                     s.identity().keys.signing());
    });
    forged.push_back({forged.back().seq + 1, own});
    ASSERT_TRUE(forger.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
                   std::vector<EngineEvent> events;
                   ORV_TRY(catch_up_group(*forger.engine, s, server, events));
                   records::ServerLogPiece piece{n.identity, 0, forged, true};
                   return post_to_channel(*forger.engine, s, server,
                                          records::ServerMessage{records::server_message::LogPiece{piece}},
                                          std::nullopt, events);
                 }).has_value());
    ASSERT_TRUE(o.with_session([&](UnlockedSession& s) -> EngineResult<void> {
                   (void)flush_group_outbox(*o.engine, s);
                   return Ok();
                 }).has_value());
    w.run_passes(20);
    const std::vector<records::ServerLogEntry> n_log = ServerWorld::log(n, server);
    ASSERT_TRUE(std::any_of(n_log.begin(), n_log.end(), [&](const auto& e) { return e.op == own; }))
        << "set-up: the forged log did not reach the newcomer";
    const auto agree = [&](const std::string& want) {
      for (GroupMember* m : {&o, &x, &y, &p, &n}) {
        SCOPED_TRACE(m == &o ? "owner" : m == &x ? "X" : m == &y ? "Y" : m == &p ? "P" : "newcomer");
        EXPECT_EQ(view(*m, server, who), want);
        EXPECT_EQ(ServerWorld::state(*m, server)->head, ServerWorld::state(o, server)->head);
      }
    };
    // The forger's channel is an entry of a member entitled to make it:
    // everyone takes it, as from any other member, and a member who was
    // not the forger is told its copy of the log lacked it.
    agree("channels forged general; X admin; Y admin");
    for (GroupMember* m : {&y, &p}) {
      const std::vector<EngineEvent>& got = w.seen[m];
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const EngineEvent& e) {
        const auto* t = std::get_if<event::ServerLogTruncated>(&e);
        return t != nullptr && t->server == server;
      })) << (m == &y ? "Y" : "P") << " was not told";
    }
    // And all go on together.
    ASSERT_TRUE(create_channel(*y.engine, server, "later-y", std::nullopt, records::ChannelKind::kText, false)
                    .has_value());
    w.run_passes(20);
    agree("channels forged general later-y; X admin; Y admin");
  }
}

// The owner's and an admin's channel built on one head, the admin's posted
// and answered first: both stand on every member, the admin's own
// included, so what the admin was told succeeded holds.
TEST(ServerResolution, TwoChangesOnOneHeadBothStandWhicheverWasConfirmedFirst) {
  ServerWorld w(3);
  GroupMember& o = w[0];
  GroupMember& x = w[1];
  GroupMember& p = w[2];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&x, &p}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
  w.run_passes();
  const Key32 h = ServerWorld::state(o, server)->head;
  auto from_x = create_channel(*x.engine, server, "from-x", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(from_x.has_value()) << "the admin is told its channel was made";
  ASSERT_TRUE(ServerWorld::post_signed(o, server, h, channel(9, "from-o")).has_value());
  w.run_passes(20);
  for (GroupMember* m : {&o, &x, &p}) {
    EXPECT_EQ(view(*m, server, {{"X", &x}}), "channels from-o from-x; X admin");
  }
}

// Y bans Z and X makes a role, both on one head; once the owner's device
// holds both, the owner unbans Z through the real command path. Its
// device builds on one tip and names the other as seen, so the unban lies
// after the ban on every member, whichever tip it built on.
TEST(ServerResolution, AnUnbanMadeAfterSeeingABanOnAnotherBranchStandsOnEveryMember) {
  ServerWorld w(5);
  GroupMember& o = w[0];
  GroupMember& x = w[1];
  GroupMember& y = w[2];
  GroupMember& z = w[3];
  GroupMember& p = w[4];
  const std::vector<std::pair<const char*, GroupMember*>> who{{"X", &x}, {"Y", &y}, {"Z", &z}};
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&x, &y, &z, &p}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{y.identity, servers::kAdminRole}).has_value());
  w.run_passes();
  const Key32 h = ServerWorld::state(o, server)->head;
  records::Id16 role{};
  role.fill(0x61);
  ASSERT_TRUE(ServerWorld::post_signed(y, server, h, so::Ban{z.identity}).has_value());
  ASSERT_TRUE(ServerWorld::post_signed(x, server, h, so::CreateRole{role, "helpers", servers::perm::kKick}).has_value());
  w.run_passes(20);
  ASSERT_EQ(view(o, server, who), "channels; X admin; Y admin; Z banned") << "set-up: the owner holds both";
  ASSERT_TRUE(ServerWorld::run_op(o, server, so::Unban{z.identity}).has_value());
  const std::vector<records::ServerLogEntry> log = ServerWorld::log(o, server);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().op.body.also_seen.size(), 1u) << "the unban names the other tip as seen";
  w.run_passes(20);
  for (GroupMember* m : {&o, &x, &y, &p}) {
    EXPECT_EQ(view(*m, server, who), "channels; X admin; Y admin") << "the owner's unban was undone";
    EXPECT_EQ(ServerWorld::state(*m, server)->head, ServerWorld::state(o, server)->head);
  }
}

// A channel whose post the relay took but whose answer was lost is
// answered as made, and exists once on every member: a user who believed
// it failed would make a second.
TEST(ServerResolution, AChangeWhoseAnswerWasLostIsAnsweredAsDone) {
  ServerWorld w(2);
  GroupMember& o = w[0];
  GroupMember& p = w[1];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&p}).has_value());
  w.run_passes();
  w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::handled_then_status(503).for_times(1));
  auto made = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  w.server->clear_fault(RouteId::kPostGroupMessage);
  ASSERT_EQ(w.server->requests(RouteId::kPostGroupMessage) >= 1, true);
  ASSERT_TRUE(made.has_value()) << made.error().code();
  w.run_passes();
  for (GroupMember* m : {&o, &p}) EXPECT_EQ(view(*m, server, {}), "channels general");
}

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

// The relay serves Q one page of three concurrent operations with false
// numbers, once; then it behaves. Q keeps every operation, whatever number
// it came under, and ends where the others are.
TEST(ServerResolution, TheRelaysNumbersAreHintsOnly) {
  struct Row {
    const char* why;
    std::function<void(std::vector<relay::GroupStreamItem>&)> renumber;
  };
  const Row rows[] = {
      {"each served under the number of another", [](std::vector<relay::GroupStreamItem>& items) {
         const uint64_t first = items[0].sequence;
         for (size_t i = 0; i + 1 < items.size(); ++i) items[i].sequence = items[i + 1].sequence;
         items.back().sequence = first;
       }},
      {"all served under one number", [](std::vector<relay::GroupStreamItem>& items) {
         for (auto& i : items) i.sequence = items.front().sequence;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ServerWorld w(4);
    GroupMember& o = w[0];
    GroupMember& x = w[1];
    GroupMember& p = w[2];
    GroupMember& q = w[3];
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&x, &p, &q}).has_value());
    w.run_passes();
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{p.identity, servers::kAdminRole}).has_value());
    w.run_passes();
    const Key32 h = ServerWorld::state(o, server)->head;
    auto at = ServerWorld::post_signed(x, server, h, channel(1, "from-x"));
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(ServerWorld::post_signed(p, server, h, channel(2, "from-p")).has_value());
    ASSERT_TRUE(ServerWorld::post_signed(o, server, h, channel(3, "from-o")).has_value());
    const std::optional<GroupRecord> room = GroupWorld::record(q, server);
    ASSERT_TRUE(room.has_value());
    std::vector<relay::GroupStreamItem> items = stream_items(w.server->data_dir(), room->relay_group, *at);
    ASSERT_EQ(items.size(), 3u);
    row.renumber(items);
    w.server->set_fault(RouteId::kGetGroupMessages,
                        FaultMode::raw_body(relay::GroupStreamPage{items}.to_versioned()).for_times(1));
    w.mailbox_pass(q);
    w.server->clear_fault(RouteId::kGetGroupMessages);
    // The relay behaves again; the owner goes on.
    auto later = create_channel(*o.engine, server, "later-o", std::nullopt, records::ChannelKind::kText, false);
    ASSERT_TRUE(later.has_value());
    w.run_passes(20);
    for (GroupMember* m : {&o, &x, &p, &q}) {
      SCOPED_TRACE(m == &q ? "Q, served the false numbers" : "a member served the true ones");
      EXPECT_EQ(view(*m, server, {}), "channels from-o from-p from-x later-o");
      EXPECT_EQ(ServerWorld::state(*m, server)->head, ServerWorld::state(o, server)->head);
      EXPECT_TRUE(ServerWorld::record(*m, server).held.empty());
    }
  }
}

// As above, an admin hands the newcomer a first log with a channel of its
// own on the tip, and the relay keeps that log from P alone, for good. P
// lacks a head everyone else holds; the next changes build on it, P holds
// them, and once two members' changes wait it fetches the log and ends
// where the others are.
TEST(ServerResolution, AMemberKeptFromAHandedLogFetchesTheEntryItLacks) {
  const Forgery forgeries[] = {
      {"an admin's entry on the tip", 1, false},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.why);
    const bool in_place = f.in_place;
    ServerWorld w(5);
    GroupMember& o = w[0];
    GroupMember& x = w[1];
    GroupMember& y = w[2];
    GroupMember& p = w[3];
    GroupMember& n = w[4];
    const std::vector<std::pair<const char*, GroupMember*>> who{{"X", &x}, {"Y", &y}, {"P", &p}};
    const Id16 server = w.create_server(o, "Guild");
    ASSERT_TRUE(w.add_to_server(o, server, {&x, &y, &p}).has_value());
    w.run_passes();
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{x.identity, servers::kAdminRole}).has_value());
    ASSERT_TRUE(ServerWorld::run_op(o, server, so::AssignRole{y.identity, servers::kAdminRole}).has_value());
    w.run_passes();
    ASSERT_TRUE(create_channel(*y.engine, server, "general", std::nullopt, records::ChannelKind::kText, false)
                    .has_value());
    w.run_passes();
    ASSERT_TRUE(w.add_to_server(o, server, {&n}).has_value());
    w.run_passes();

    GroupMember& forger = w[f.forger];
    std::vector<records::ServerLogEntry> forged = ServerWorld::log(forger, server);
    Key32 on = ServerWorld::state(forger, server)->head;
    if (in_place) {
      on = forged.back().op.body.prev_head;
      forged.pop_back();
    }
    const records::SignedServerOp own = forger.with_session([&](UnlockedSession& s) {
      return records::sign_server_op(records::ServerOp{server, on, channel(0x44, "forged")},
                                     s.identity().keys.signing());
    });
    forged.push_back({forged.back().seq + 1, own});
    const auto at = forger.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
      std::vector<EngineEvent> events;
      ORV_TRY(catch_up_group(*forger.engine, s, server, events));
      records::ServerLogPiece piece{n.identity, 0, forged, true};
      return post_to_channel(*forger.engine, s, server, records::ServerMessage{records::server_message::LogPiece{piece}},
                             std::nullopt, events);
    });
    ASSERT_TRUE(at.has_value());
    // Something after it, so that P reads past it.
    ASSERT_TRUE(forger.with_session([&](UnlockedSession& s) -> EngineResult<uint64_t> {
                   std::vector<EngineEvent> events;
                   records::ServerLogPiece empty{n.identity, 0, {}, true};
                   return post_to_channel(*forger.engine, s, server,
                                          records::ServerMessage{records::server_message::LogPiece{empty}},
                                          std::nullopt, events);
                 }).has_value());
    // The relay keeps the handed log from P, however often P reads.
    w.ack_switches[&p]->bend_page = [at = *at](std::vector<relay::GroupStreamItem>& items) {
      std::erase_if(items, [&](const relay::GroupStreamItem& i) { return i.sequence == at; });
    };
    w.run_passes(20);
    {
      const std::vector<records::ServerLogEntry> p_log = ServerWorld::log(p, server);
      ASSERT_TRUE(std::none_of(p_log.begin(), p_log.end(), [&](const auto& e) { return e.op == own; }))
          << "set-up: the handed log reached P";
    }
    ASSERT_EQ(view(o, server, who), "channels forged general; X admin; Y admin") << "set-up";
    ASSERT_EQ(view(p, server, who), "channels general; X admin; Y admin") << "set-up: P was not kept from the log";

    const auto agree = [&](const std::string& want) {
      for (GroupMember* m : {&o, &x, &y, &p, &n}) {
        SCOPED_TRACE(m == &o ? "owner" : m == &x ? "X" : m == &y ? "Y" : m == &p ? "P" : "newcomer");
        EXPECT_EQ(view(*m, server, who), want);
        EXPECT_EQ(ServerWorld::state(*m, server)->head, ServerWorld::state(o, server)->head);
      }
    };
    ASSERT_TRUE(create_channel(*y.engine, server, "later-y", std::nullopt, records::ChannelKind::kText, false)
                    .has_value());
    w.run_passes(20);
    ASSERT_TRUE(create_channel(*o.engine, server, "later-o", std::nullopt, records::ChannelKind::kText, false)
                    .has_value());
    w.run_passes(20);
    agree("channels forged general later-o later-y; X admin; Y admin");
  }
}

}  // namespace
}  // namespace orv::engine::testing
