// A server stored by a build that decided forks by the stream's order: its
// record, in the layout of that build (no settled_through), and its log in
// a real store file, keyed as that build keyed it. Taking in traffic after
// the change reads both, and judges the whole log by its operations alone,
// as every updated member does.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/conversations/servers/server_intake.h"
#include "core/fs/fs.h"
#include "core/records/compact.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"
#include "core/servers/testing/log_builder.h"
#include "core/storage/test_support.h"

namespace orv::engine {
namespace {

namespace so = records::server_op;
namespace sm = records::server_message;
using records::ServerLogEntry;
using servers::testing::id16;
using servers::testing::key32;
using servers::testing::key_pair;

// old_record_bytes is a server record as the build before settled_through
// wrote it: the state, then the join fields all empty, and nothing after
// the log request's time.
// by_operations_then is the state the log with `more` added replays to.
records::ServerState by_operations_then(std::vector<ServerLogEntry> log,
                                        const std::vector<std::pair<uint64_t, records::SignedServerOp>>& more) {
  for (const auto& [seq, op] : more) log.push_back({seq, op});
  auto out = servers::replay_server_log(log);
  EXPECT_TRUE(out.has_value());
  return out ? out->state : records::ServerState{};
}

Bytes old_record_bytes(const records::ServerState& state) {
  records::CompactWriter w(Bytes{records::kRecordVersion});
  records::write_optional(w, std::optional<records::ServerState>(state));
  records::write_log_entries(w, {});
  records::write_optional(w, std::optional<Key32>(), records::item::key32);
  records::write_sequence(w, std::vector<records::QueuedServerMessage>{});
  w.boolean(false);
  records::write_optional(w, std::optional<Key32>(), records::item::key32);
  records::write_enum(w, records::LogRequestState::kNone);
  records::write_optional(w, std::optional<uint64_t>(), records::item::u64);
  return std::move(w).take();
}

TEST(StoredServerForks, AServerStoredBeforeTheChangeIsJudgedByItsOperationsOnceTrafficComes) {
  const auto o = key_pair(1);
  const auto x = key_pair(2);
  const auto self = key_pair(3);
  const auto m = key_pair(4);
  // The owner makes X an admin and admits M; X's ban of M and the owner's
  // revocation of X's role name one head, and the stream had the ban first:
  // the revocation was refused as concurrent, and M is banned, X an admin,
  // for every member.
  servers::testing::LogBuilder b(o);
  ASSERT_TRUE(b.add(o, so::AssignRole{x.public_key(), servers::kAdminRole}).has_value());
  ASSERT_TRUE(b.add(o, so::Admit{key32(9), m.public_key(), std::nullopt}).has_value());
  ASSERT_TRUE(b.add(o, so::Admit{key32(9), self.public_key(), std::nullopt}).has_value());
  const Key32 h = b.state().head;
  ASSERT_TRUE(b.add_at(x, h, so::Ban{m.public_key()}).has_value());
  ASSERT_EQ(b.add_at(o, h, so::UnassignRole{x.public_key(), servers::kAdminRole}).error().code,
            servers::refusal::kConcurrent);
  ASSERT_TRUE(b.add(o, so::CreateChannel{id16(1), std::nullopt, "after", records::ChannelKind::kText, false})
                  .has_value());
  const records::ServerState as_members_have = b.state();
  ASSERT_TRUE(servers::is_banned(as_members_have, m.public_key()));
  auto by_operations = servers::replay_server_log(b.log());
  ASSERT_TRUE(by_operations.has_value());
  ASSERT_FALSE(servers::is_banned(by_operations->state, m.public_key()))
      << "set-up: the new rule alone would decide this fork the other way";

  storage::testing::TempDir dir;
  auto opened = storage::Store::open(fs::PosixFileSystem::instance(), dir.path(), 0,
                                     storage::Key32::from(Bytes(32, 0x5A)));
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<storage::Store> store = std::move(opened).value();
  const Id16 server = as_members_have.id;
  {
    storage::WriteBatch batch;
    batch.add_put(kServersNamespace, server, old_record_bytes(as_members_have));
    for (const ServerLogEntry& e : b.log()) {
      batch.add_put(kServerLogNamespace, servers::id_seq_key(server, e.seq), e.to_versioned());
    }
    ASSERT_TRUE(store->commit_batch(batch).has_value());
  }
  auto loaded = get_server_record(*store, server);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->settled_through, as_members_have.last_seq) << "a record without the field reads as settled";
  EXPECT_TRUE(*loaded->state == as_members_have);

  // After the change, X and the owner act on one head again: X creates a
  // channel, the owner deletes "after". This device takes X's first, then
  // the owner's as a fork, and resolves its stored log again.
  records::HlcState clock;
  ServerPass pass{LoadedServer{server, std::move(loaded).value(), true, false, std::nullopt}, {}, {}};
  const ServerIntake in{self.public_key(), 1'000'000, &clock, store.get(), {}};
  const uint64_t seq = as_members_have.last_seq;
  const auto from_x = servers::testing::make_op(
      x, server, as_members_have.head,
      so::CreateChannel{id16(2), std::nullopt, "from-x", records::ChannelKind::kText, false});
  const auto from_o = servers::testing::make_op(o, server, as_members_have.head,
                                                so::DeleteChannel{servers::channel_room_id(server, id16(1))});
  receive_server_message(pass, in, records::ServerMessage{sm::Op{from_x}}, seq + 1, x.public_key(), id16(0xd1));
  receive_server_message(pass, in, records::ServerMessage{sm::Op{from_o}}, seq + 2, o.public_key(), id16(0xd2));

  const records::ServerState& now = *pass.loaded.record.state;
  EXPECT_FALSE(servers::is_banned(now, m.public_key()))
      << "the owner's revocation of X, concurrent with X's ban, has the ban come after it";
  EXPECT_FALSE(servers::held_roles(now, x.public_key()).contains(servers::kAdminRole));
  EXPECT_TRUE(now.channels.empty()) << "the owner's delete stands, X's channel (no longer an admin) does not";
  EXPECT_TRUE(now == by_operations_then(b.log(), {{seq + 1, from_x}, {seq + 2, from_o}}));
  EXPECT_EQ(pass.effects.release, std::vector<Key32>{m.public_key()}) << "M's removal is let go while only owed";
  EXPECT_EQ(now.last_seq, seq + 2);
  EXPECT_EQ(pass.effects.log_entries.size(), 2u) << "both entries of the new fork are kept";
  EXPECT_EQ(pass.effects.channels_deleted, std::vector<Id16>{servers::channel_room_id(server, id16(1))});
  EXPECT_EQ(pass.loaded.record.settled_through, as_members_have.last_seq) << "read and kept, though nothing reads it";
  // Written back, the record keeps where it was settled through.
  auto back = records::ServerRecord::from_versioned(pass.loaded.record.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->settled_through, as_members_have.last_seq);
}

// A member's store holding a server whose forks are decided by their
// operations (settled through the Create only).
struct StoredServer {
  explicit StoredServer(const records::ServerState& state, const std::vector<ServerLogEntry>& log) : server(state.id) {
    auto opened = storage::Store::open(fs::PosixFileSystem::instance(), dir.path(), 0,
                                       storage::Key32::from(Bytes(32, 0x5A)));
    EXPECT_TRUE(opened.has_value());
    store = std::move(opened).value();
    records::ServerRecord r;
    r.state = state;
    write(r, log);
  }
  void write(const records::ServerRecord& r, const std::vector<ServerLogEntry>& entries) {
    storage::WriteBatch batch;
    batch.add_put(kServersNamespace, server, r.to_versioned());
    for (const ServerLogEntry& e : entries) {
      batch.add_put(kServerLogNamespace, servers::id_seq_key(server, e.seq), e.to_versioned());
    }
    EXPECT_TRUE(store->commit_batch(batch).has_value());
  }
  // page takes `ops` (each with its seq) in one pass, as one page of the
  // stream, and writes what it did.
  ServerPass page(const Key32& self, const std::vector<std::pair<uint64_t, records::SignedServerOp>>& ops) {
    auto loaded = get_server_record(*store, server);
    EXPECT_TRUE(loaded.has_value());
    records::HlcState clock;
    ServerPass pass{LoadedServer{server, std::move(loaded).value(), true, false, std::nullopt}, {}, {}};
    const ServerIntake in{self, 1'000'000, &clock, store.get(), {}};
    for (const auto& [seq, op] : ops) {
      receive_server_message(pass, in, records::ServerMessage{sm::Op{op}}, seq, op.signer, id16(0xd1));
    }
    write(pass.loaded.record, pass.effects.log_entries);
    return pass;
  }
  storage::testing::TempDir dir;
  const Id16 server;
  std::unique_ptr<storage::Store> store;
};

// names lists a state's channels by name, in name order.
std::string names(const records::ServerState& s) {
  std::set<std::string> sorted;
  for (const auto& [id, c] : s.channels) sorted.insert(c.name);
  std::string out;
  for (const std::string& n : sorted) out += n + ";";
  return out;
}

// Several forks in one page: what the pass learnt from the first operation
// must be what it resolves the next ones against. X's channel and the
// owner's name one head, then each goes on on its own: all four stand.
// The member taking all four in one page ends where the owner ends taking
// them in its own order, one page each.
TEST(StoredServerForks, ForksInOnePageAreResolvedAgainstEverythingThePageTook) {
  const auto o = key_pair(1);
  const auto x = key_pair(2);
  const auto self = key_pair(3);
  servers::testing::LogBuilder b(o);
  ASSERT_TRUE(b.add(o, so::AssignRole{x.public_key(), servers::kAdminRole}).has_value());
  ASSERT_TRUE(b.add(o, so::Admit{key32(9), self.public_key(), std::nullopt}).has_value());
  const records::ServerState start = b.state();
  const Id16 server = start.id;
  const uint64_t seq = start.last_seq;
  auto channel = [&](const crypto::Ed25519KeyPair& by, const Key32& prev, uint8_t id, const char* name) {
    return servers::testing::make_op(
        by, server, prev, so::CreateChannel{id16(id), std::nullopt, name, records::ChannelKind::kText, false});
  };
  const auto from_x = channel(x, start.head, 1, "x");
  const auto from_o = channel(o, start.head, 2, "o");
  const auto x_on = channel(x, servers::next_server_log_head(start.head, from_x), 3, "x-again");
  const auto o_on = channel(o, servers::next_server_log_head(start.head, from_o), 4, "o-again");

  StoredServer member(start, b.log());
  const ServerPass taken = member.page(self.public_key(), {{seq + 1, from_x}, {seq + 2, from_o}, {seq + 3, x_on},
                                                           {seq + 4, o_on}});
  StoredServer owner(start, b.log());
  for (const auto& one : std::vector<std::pair<uint64_t, records::SignedServerOp>>{
           {seq + 2, from_o}, {seq + 1, from_x}, {seq + 4, o_on}, {seq + 3, x_on}}) {
    (void)owner.page(o.public_key(), {one});
  }
  auto owners = get_server_record(*owner.store, server);
  ASSERT_TRUE(owners.has_value() && owners->state.has_value());

  const records::ServerState& now = *taken.loaded.record.state;
  EXPECT_EQ(names(now), "o;o-again;x;x-again;") << "no branch is dropped: every entry is judged where it lands";
  EXPECT_TRUE(taken.loaded.record.held.empty()) << "the operation on the losing branch was placed, not held";
  EXPECT_EQ(taken.effects.log_entries.size(), 4u) << "every entry of the page is stored";
  EXPECT_EQ(names(*owners->state), names(now));
  EXPECT_EQ(owners->state->head, now.head);
  EXPECT_EQ(now.last_seq, seq + 4);
  // And both equal the log replayed whole.
  auto log = load_server_log(*member.store, server);
  ASSERT_TRUE(log.has_value());
  auto replayed = servers::replay_server_log(*log);
  ASSERT_TRUE(replayed.has_value());
  EXPECT_TRUE(replayed->state == now);
}

}  // namespace
}  // namespace orv::engine
