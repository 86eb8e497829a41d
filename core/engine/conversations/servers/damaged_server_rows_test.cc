// One damaged row of a member's copy of a server's log, between real
// engines over the test relay on 127.0.0.1: the byte changes on disk and
// the member's device starts again. The damage costs only what the row
// held: counted and told as damage, the server's state, its later
// operations and its channel posts go on both ways and after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/server_world.h"
#include "core/records/server_caps.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;

// damaged_pass runs m's pass and says whether it told m, in an event, that
// its store is damaged.
bool damaged_pass(ServerWorld& w, GroupMember& m) {
  bool told = false;
  for (const EngineEvent& e : w.mailbox_pass(m)) {
    if (const auto* n = std::get_if<event::AccountNotice>(&e)) told |= n->notice == AccountNotice::kStoreDamaged;
  }
  return told;
}

// log_row_key is the key of m's "server-log" row of server holding seq.
std::optional<Bytes> log_row_key(GroupMember& m, const Id16& server, uint64_t seq) {
  auto rows = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kServerLogNamespace); });
  if (!rows) return std::nullopt;
  for (const storage::KvEntry& row : *rows) {
    const ByteView key = row.key.span();
    if (key.size() < 16 || !std::equal(server.begin(), server.end(), key.begin())) continue;
    auto entry = records::ServerLogEntry::from_versioned(row.value.span());
    if (entry && entry->seq == seq) return Bytes(key.begin(), key.end());
  }
  return std::nullopt;
}

// heads_of gives the heads a log's entries make, sorted: which entries it
// holds, whatever seq each was stored at.
std::vector<Key32> heads_of(const std::vector<records::ServerLogEntry>& log) {
  std::vector<Key32> heads;
  for (const records::ServerLogEntry& e : log) heads.push_back(servers::next_server_log_head(e.op.body.prev_head, e.op));
  std::sort(heads.begin(), heads.end());
  return heads;
}

// expect_one_state checks that a and b hold the same state of the server,
// with `channels` channels (`what` names the check).
void expect_one_state(GroupMember& a, GroupMember& b, const Id16& server, size_t channels, const char* what = "") {
  std::optional<records::ServerState> at_a = ServerWorld::state(a, server);
  std::optional<records::ServerState> at_b = ServerWorld::state(b, server);
  ASSERT_TRUE(at_a.has_value() && at_b.has_value());
  EXPECT_EQ(at_a->to_versioned(), at_b->to_versioned()) << what;
  EXPECT_EQ(at_b->channels.size(), channels);
}

// a adds b to its server, every device runs its passes, and b holds the
// server's state.
void add_and_settle(ServerWorld& w, GroupMember& a, const Id16& server, GroupMember& b) {
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.run_passes();
  ASSERT_TRUE(ServerWorld::state(b, server).has_value()) << "B is not ready";
}

// Bob's row of the server log that holds Alice's making him an admin is
// damaged. Bob's server state, kept apart from the log, stands, and the
// rest of his log still reads; his next pass asks the members for the log
// and drops the damaged row, and Alice's hands the lost entry over again:
// after a restart nothing damaged is met and nothing is asked again. He then
// makes channels as an admin, Alice's later operations reach him, and
// posts go both ways in a channel, before and after a restart.
TEST(DamagedServerLogRow, CostsOnlyTheEntryItHeld) {
  ServerWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = w.create_server(a, "Guild");
  ASSERT_NO_FATAL_FAILURE(add_and_settle(w, a, server, b));
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::AssignRole{b.identity, servers::kAdminRole}).has_value());
  w.run_passes();
  const std::vector<records::ServerLogEntry> whole = ServerWorld::log(b, server);
  ASSERT_EQ(whole.size(), 2u);
  const std::optional<Bytes> key = log_row_key(b, server, whole.back().seq);
  ASSERT_TRUE(key.has_value());
  const Bytes state_before = ServerWorld::state(b, server)->to_versioned();

  const storage::Index row =
      b.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(kServerLogNamespace, *key); });
  damage_kv_row(ConversationWorld::store_path(b), row);
  w.restart(b);
  EXPECT_EQ(ServerWorld::log(b, server).size(), 1u) << "the rest of the log reads";
  EXPECT_TRUE(damaged_pass(w, b)) << "told by the pass that met it";
  EXPECT_EQ(b.with_session([](UnlockedSession& s) { return session_info(s).notice; }), AccountNotice::kStoreDamaged);
  ASSERT_TRUE(ServerWorld::state(b, server).has_value());
  EXPECT_EQ(ServerWorld::state(b, server)->to_versioned(), state_before) << "the state is kept apart from the log";
  // Bob asks the members for the log, and Alice's copy fills his.
  w.run_passes();
  EXPECT_EQ(heads_of(ServerWorld::log(b, server)), heads_of(whole)) << "the lost entry is handed over again";

  // The damaged row is gone once the request it stood for was written:
  // after a restart nothing is counted or told, and however long Bob
  // waits, no pass asks for the log again.
  w.restart(b);
  const records::ServerRecord asked = ServerWorld::record(b, server);
  EXPECT_EQ(asked.log_request, records::LogRequestState::kNone) << "the request was answered";
  w.clock->advance(records::server_caps::kLogRequestIntervalMs + 1);
  EXPECT_FALSE(damaged_pass(w, b)) << "nothing damaged is met after the restart";
  w.run_passes();
  size_t still_damaged = 0;
  ASSERT_TRUE(b.with_session([&](UnlockedSession& s) {
                 return s.identity().store->kv_list(kServerLogNamespace, &still_damaged);
               }).has_value());
  EXPECT_EQ(still_damaged, 0u);
  EXPECT_EQ(b.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 0u);
  EXPECT_NE(b.with_session([](UnlockedSession& s) { return session_info(s).notice; }), AccountNotice::kStoreDamaged);
  const records::ServerRecord later = ServerWorld::record(b, server);
  EXPECT_EQ(later.log_request, records::LogRequestState::kNone);
  EXPECT_EQ(later.log_requested_at_ms, asked.log_requested_at_ms) << "no further log request";
  EXPECT_EQ(heads_of(ServerWorld::log(b, server)), heads_of(whole));

  // Bob acts as the admin the lost entry made him; Alice's next operation
  // reaches him; both agree on the state.
  const Id16 seed{0x51};
  auto made = ServerWorld::run_op(b, server, so::CreateChannel{seed, std::nullopt, "general"});
  ASSERT_TRUE(made.has_value()) << made.error().display();
  w.run_passes();
  const Id16 channel = servers::channel_room_id(server, seed);
  ASSERT_TRUE(ServerWorld::run_op(a, server, so::CreateChannel{Id16{0x52}, std::nullopt, "second"}).has_value());
  w.run_passes();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "now" : "after a restart");
    ASSERT_NO_FATAL_FAILURE(expect_one_state(a, b, server, 2u));
    const std::string from_a = round == 0 ? "from alice" : "from alice again";
    const std::string from_b = round == 0 ? "from bob" : "from bob again";
    auto posted_a = post_message(*a.engine, channel, Bytes(from_a.begin(), from_a.end()), std::nullopt, {});
    ASSERT_TRUE(posted_a.has_value()) << posted_a.error().code();
    auto posted_b = post_message(*b.engine, channel, Bytes(from_b.begin(), from_b.end()), std::nullopt, {});
    ASSERT_TRUE(posted_b.has_value()) << posted_b.error().code();
    w.run_passes();
    for (GroupMember* m : {&a, &b}) {
      auto shown = load_room_messages(*m->engine, channel);
      ASSERT_TRUE(shown.has_value());
      size_t seen = 0;
      for (const RoomMessage& msg : *shown) {
        const std::string text = msg.content ? msg.content->text : "";
        seen += text == from_a || text == from_b ? 1 : 0;
      }
      EXPECT_EQ(seen, 2u) << (m == &a ? "A" : "B");
    }
    w.restart(b);
  }
}

// Bob is a member of two servers and one row of his log is damaged, of the
// one server or of the other: whose server the row held cannot be told, so
// both ask for their log once, whichever pass meets the row drops it, and
// the entry comes back to the server it was of. After a restart nothing
// damaged is met and neither asks again.
TEST(DamagedServerLogRow, HasEveryServerAskOnceSinceItsServerCannotBeTold) {
  for (int damaged_of : {0, 1}) {
    SCOPED_TRACE(damaged_of == 0 ? "a row of the first server" : "a row of the second server");
    ServerWorld w(2);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    const Id16 servers_made[2] = {w.create_server(a, "First"), w.create_server(a, "Second")};
    for (const Id16& server : servers_made) ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
    w.run_passes();
    for (const Id16& server : servers_made) {
      ASSERT_TRUE(ServerWorld::state(b, server).has_value()) << "B is not ready";
      ASSERT_TRUE(ServerWorld::run_op(a, server, so::AssignRole{b.identity, servers::kAdminRole}).has_value());
    }
    w.run_passes();
    const Id16& server = servers_made[damaged_of];
    const std::vector<records::ServerLogEntry> whole = ServerWorld::log(b, server);
    ASSERT_EQ(whole.size(), 2u);
    const std::optional<Bytes> key = log_row_key(b, server, whole.back().seq);
    ASSERT_TRUE(key.has_value());
    const storage::Index row =
        b.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(kServerLogNamespace, *key); });
    damage_kv_row(ConversationWorld::store_path(b), row);
    w.restart(b);
    EXPECT_EQ(ServerWorld::log(b, server).size(), 1u);
    EXPECT_TRUE(damaged_pass(w, b));
    w.run_passes();
    EXPECT_EQ(heads_of(ServerWorld::log(b, server)), heads_of(whole)) << "the lost entry is handed over again";
    std::optional<uint64_t> asked_at[2];
    for (int i = 0; i < 2; ++i) {
      const records::ServerRecord r = ServerWorld::record(b, servers_made[i]);
      EXPECT_EQ(r.log_request, records::LogRequestState::kNone) << i;
      EXPECT_TRUE(r.log_requested_at_ms.has_value()) << "server " << i << " asked";
      asked_at[i] = r.log_requested_at_ms;
    }

    w.restart(b);
    w.clock->advance(records::server_caps::kLogRequestIntervalMs + 1);
    EXPECT_FALSE(damaged_pass(w, b));
    w.run_passes();
    EXPECT_EQ(b.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 0u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ServerWorld::record(b, servers_made[i]).log_requested_at_ms, asked_at[i]) << "server " << i;
    }
    EXPECT_EQ(heads_of(ServerWorld::log(b, server)), heads_of(whole));
  }
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// posts_seen counts, in m's copy of the room, the messages whose text is
// one of `texts`.
size_t posts_seen(GroupMember& m, const Id16& room, const std::vector<std::string>& texts) {
  auto shown = load_room_messages(*m.engine, room);
  EXPECT_TRUE(shown.has_value());
  size_t seen = 0;
  if (!shown) return 0;
  for (const RoomMessage& msg : *shown) {
    const std::string text = msg.content ? msg.content->text : "";
    seen += std::count(texts.begin(), texts.end(), text) > 0 ? 1 : 0;
  }
  return seen;
}

// Bob's record of a server, or his entry naming the server of a channel, is
// damaged. It is counted, told as damage by his next pass, and made
// again from his other rows where it is first needed (his post in the
// channel): the record by replaying his copy of the server's log (and
// asking the members for the log once), the channel's entry from the state
// that names the channel. Then the server's later
// operations reach him, posts go both ways in the channel, and after a
// restart nothing damaged is met.
TEST(DamagedServerRecordRows, AreMadeAgainWhereFirstNeededAndTheServerGoesOn) {
  struct Case {
    const char* why;
    bool record;  // the server's record, else the channel's entry
  };
  const Case cases[] = {{"the server's record", true}, {"the channel's entry", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ServerWorld w(2);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    const Id16 server = w.create_server(a, "Guild");
    ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
    w.run_passes();
    const Id16 seed{0x51};
    ASSERT_TRUE(ServerWorld::run_op(a, server, so::CreateChannel{seed, std::nullopt, "general"}).has_value());
    w.run_passes();
    const Id16 channel = servers::channel_room_id(server, seed);
    ASSERT_TRUE(ServerWorld::state(b, server).has_value()) << "B is not ready";
    ASSERT_TRUE(post_message(*a.engine, channel, text_bytes("before"), std::nullopt, {}).has_value());
    w.run_passes();
    ASSERT_EQ(posts_seen(b, channel, {"before"}), 1u) << "B is not in the channel";

    const std::string_view ns = c.record ? kServersNamespace : kChannelIndexNamespace;
    const Id16& key = c.record ? server : channel;
    const storage::Index row =
        b.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(ns, key); });
    damage_kv_row(ConversationWorld::store_path(b), row);
    w.restart(b);
    // The first that needs the row meets it, a post in the channel or the
    // pass, and makes it again; the pass tells it.
    auto after = post_message(*b.engine, channel, text_bytes("after"), std::nullopt, {});
    ASSERT_TRUE(after.has_value()) << after.error().code();
    EXPECT_TRUE(damaged_pass(w, b)) << "told as damage";
    w.run_passes();
    EXPECT_EQ(posts_seen(a, channel, {"after"}), 1u);
    EXPECT_EQ(b.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 1u)
        << "counted once";
    const auto of = b.with_session([&](UnlockedSession& s) { return channel_server(*s.identity().store, channel); });
    ASSERT_TRUE(of.has_value());
    EXPECT_EQ(*of, std::optional<Id16>(server)) << "the channel's entry is there again";
    EXPECT_EQ(b.with_session([](UnlockedSession& s) { return session_info(s).lost; }), 0u)
        << "what was made again is told as no loss";

    ASSERT_TRUE(ServerWorld::run_op(a, server, so::CreateChannel{Id16{0x52}, std::nullopt, "second"}).has_value());
    w.run_passes();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "now" : "after a restart");
      ASSERT_NO_FATAL_FAILURE(expect_one_state(a, b, server, 2u, "the record was made again and goes on"));
      const std::string from_a = "from alice " + std::to_string(round);
      const std::string from_b = "from bob " + std::to_string(round);
      ASSERT_TRUE(post_message(*a.engine, channel, text_bytes(from_a), std::nullopt, {}).has_value());
      auto posted_b = post_message(*b.engine, channel, text_bytes(from_b), std::nullopt, {});
      ASSERT_TRUE(posted_b.has_value()) << posted_b.error().code();
      w.run_passes();
      EXPECT_EQ(posts_seen(a, channel, {from_a, from_b}), 2u) << "A";
      EXPECT_EQ(posts_seen(b, channel, {from_a, from_b}), 2u) << "B";
      w.restart(b);
      EXPECT_FALSE(damaged_pass(w, b)) << "nothing damaged is met after a restart";
      EXPECT_EQ(b.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), 0u);
    }
  }
}

// Bob's record of a server is damaged and so is every row of his copy of
// its log: nothing here can make it again. It reads as none, and the pass
// that meets it tells the server as lost, once, with the general notice;
// after a restart nothing is told.
TEST(DamagedServerRecordRows, ARecordNothingMakesAgainIsToldAsAServerLost) {
  ServerWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = w.create_server(a, "Guild");
  ASSERT_NO_FATAL_FAILURE(add_and_settle(w, a, server, b));
  std::vector<storage::Index> rows = b.with_session([&](UnlockedSession& s) {
    std::vector<storage::Index> out{s.identity().store->kv_key_index(kServersNamespace, server)};
    auto log = s.identity().store->kv_list(kServerLogNamespace);
    EXPECT_TRUE(log.has_value());
    if (!log) return out;
    for (const storage::KvEntry& row : *log) {
      if (row.key.size() >= 16 && std::equal(server.begin(), server.end(), row.key.span().begin())) {
        out.push_back(s.identity().store->kv_key_index(kServerLogNamespace, row.key.span()));
      }
    }
    return out;
  });
  ASSERT_GE(rows.size(), 2u);
  for (const storage::Index& row : rows) damage_kv_row(ConversationWorld::store_path(b), row);
  w.restart(b);

  const uint32_t server_lost = storage::lost_bit(storage::LostKind::kServer);
  EXPECT_FALSE(ServerWorld::state(b, server).has_value()) << "read as none";
  std::vector<uint32_t> told;
  for (int pass = 0; pass < 2; ++pass) {
    for (const EngineEvent& e : w.mailbox_pass(b)) {
      if (const auto* n = std::get_if<event::AccountNotice>(&e)) told.push_back(n->lost);
    }
  }
  EXPECT_EQ(told, std::vector<uint32_t>{server_lost}) << "told once, naming the server lost";
  EXPECT_EQ(b.with_session([](UnlockedSession& s) { return session_info(s).lost; }), server_lost);
  EXPECT_FALSE(ServerWorld::state(b, server).has_value());

  w.restart(b);
  EXPECT_FALSE(ServerWorld::state(b, server).has_value());
  EXPECT_FALSE(damaged_pass(w, b)) << "nothing is met again after a restart";
  EXPECT_EQ(b.with_session([](UnlockedSession& s) { return session_info(s).lost; }), 0u);
}

}  // namespace
}  // namespace orv::engine::testing
