/*
 * Checks the server record, channel index and server log readers against a real store opened in a
 * temporary folder. Each test writes rows directly, some of them malformed, then reads them
 * through the functions under test and compares both the result and what is left in the store. The
 * store's damage counter is the link between steps: a repair or deletion must raise it once, and a
 * second read must leave it alone. That second read therefore has to follow the first on the same
 * store.
 */
#include "core/engine/hub/room_records/server_store.h"

#include <gtest/gtest.h>

#include "core/fs/fs.h"
#include "core/records/signing.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/servers/derive.h"
#include "core/servers/testing/log_builder.h"
#include "core/storage/test_support.h"

namespace orv::engine {
namespace {

using records::Id16;
using records::Key32;
using records::ServerLogEntry;
using records::ServerRecord;

// Fills all 16 bytes with one value, so ids made from different arguments never collide and a test
// can tell servers apart by a single number.
Id16 id16(uint8_t b) {
  Id16 v;
  v.fill(b);
  return v;
}
Key32 key32(uint8_t b) {
  Key32 v;
  v.fill(b);
  return v;
}

// Builds a log key as the 16 id bytes followed by the seq in 8 bytes, highest byte first. Seq 5
// gives seven zero bytes and then 05, 24 bytes in all. With that byte order, comparing keys as
// bytes agrees with comparing seqs as numbers.
Bytes seq_key(const Id16& id, uint64_t n) {
  Bytes k(id.begin(), id.end());
  for (int i = 7; i >= 0; --i) k.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return k;
}

// A real store file in a scratch folder.
class ServerStoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow.
  ServerStoreTest() {
    auto s = storage::Store::open(fs::PosixFileSystem::instance(), dir_.path(), 0,
                                  storage::Key32::from(Bytes(32, 0x5A)));
    EXPECT_TRUE(s.has_value());
    store_ = std::move(s).value();
  }
  // Signs with a key from a fixed seed, so every entry has the same signer. The one-character name
  // is what makes two entries with the same seq differ.
  ServerLogEntry entry(uint64_t seq, uint8_t name) {
    auto k = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, 1)));
    records::ServerOp op{Id16{}, Key32{}, records::server_op::Create{std::string(1, static_cast<char>(name)), id16(2)}};
    return ServerLogEntry{seq, records::sign_server_op(op, k)};
  }
  // Declared before the store because members are destroyed in reverse order: the store closes
  // before its folder goes.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Store> store_;
};

// Folds a read into one word to compare with a case's want. A failed read yields its error code,
// which matches neither wanted word, so a storage error cannot pass for an empty record.
std::string outcome(const ServerStoreResult<ServerRecord>& r) {
  if (!r.has_value()) return std::string(r.error().code());
  return r.value() == ServerRecord{} ? "empty record" : "record";
}

TEST_F(ServerStoreTest, ReadingTheRecord) {
  storage::WriteBatch batch;
  record_joined_server(batch, id16(1), key32(9));
  ASSERT_TRUE(store_->commit_batch(batch).has_value());
  auto back = get_server_record(*store_, id16(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->state.has_value());
  EXPECT_TRUE(back->joined);
  EXPECT_EQ(back->log_source, key32(9)) << "the Welcome's sender is the log source";
  EXPECT_TRUE(back->collected_ops.empty() && back->held.empty() && !back->collecting_from && !back->log_requested_at_ms);
  EXPECT_EQ(back->log_request, records::LogRequestState::kNone);

  // The state makes this record differ from a default one; otherwise outcome would report the
  // valid case as an empty record.
  ServerRecord with_state;
  with_state.state = records::ServerState{};
  with_state.state->name = "s";
  const Bytes good = with_state.to_versioned();
  Bytes extra = good;
  extra.push_back(0);
  Bytes v2 = good;
  v2[0] = 2;
  Bytes log_request_3 = ServerRecord{}.to_versioned();
  // Counts back from the end of an empty record's encoding to reach the log_request byte. A field
  // added after it would shift this position.
  log_request_3[log_request_3.size() - 2] = 3;
  struct Case {
    const char* why;
    std::optional<Bytes> value;
    std::string want;
  };
  const Case cases[] = {
      {"no entry", std::nullopt, "empty record"},
      {"valid", good, "record"},
      // Damaged, with no log of the server to make it again from: read as
      // none, counted, and the entry goes.
      {"empty value", Bytes{}, "empty record"},
      {"version byte alone", Bytes{1}, "empty record"},
      {"version 2", v2, "empty record"},
      {"a byte left over", extra, "empty record"},
      {"log_request 3", log_request_3, "empty record"},
  };
  // The seven cases use servers 0x41 to 0x47, clear of server 1 stored above and of 0x77, which
  // must stay without a record.
  uint8_t n = 0x40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Id16 server = id16(++n);
    if (c.value) {
      ASSERT_TRUE(store_->kv_put(kServersNamespace, server, *c.value).has_value());
    }
    // The counter covers the whole store and grows from case to case, so each case compares with
    // its own starting value.
    const uint64_t damage_before = store_->damage_met();
    const bool damaged = c.value && c.want == "empty record";
    EXPECT_EQ(outcome(get_server_record(*store_, server)), c.want);
    EXPECT_EQ(store_->damage_met(), damage_before + (damaged ? 1 : 0));
    // The outer result says whether the read worked, the inner optional whether a row exists.
    auto kept = store_->kv_get(kServersNamespace, server);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->has_value(), c.value && !damaged) << "a damaged entry goes";
    // Reads again after the damaged row has gone. Had it stayed, the counter would rise a second
    // time.
    EXPECT_EQ(outcome(get_server_record(*store_, server)), c.want);
    EXPECT_EQ(store_->damage_met(), damage_before + (damaged ? 1 : 0)) << "counted once";
  }
  auto none = server_state_of(*store_, id16(0x77));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto not_yet = server_state_of(*store_, id16(1));
  ASSERT_TRUE(not_yet.has_value());
  EXPECT_FALSE(not_yet->has_value()) << "joined, log not arrived";
}

TEST_F(ServerStoreTest, ChannelIndex) {
  struct Case {
    const char* why;
    std::optional<Bytes> value;
    std::optional<Id16> want;
  };
  // Lengths 15 and 17 sit on either side of the only accepted one. The 16-byte value is returned
  // although no record of server 0xAB is stored.
  const Case cases[] = {
      {"no entry", std::nullopt, std::nullopt},
      {"16 bytes", Bytes(16, 0xAB), id16(0xAB)},
      {"15 bytes", Bytes(15, 0xAB), std::nullopt},
      {"17 bytes", Bytes(17, 0xAB), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Id16 room = id16(++n);
    if (c.value) {
      ASSERT_TRUE(store_->kv_put(kChannelIndexNamespace, room, *c.value).has_value());
    }
    auto r = channel_server(*store_, room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
    // A value that is no server id is damage; no server names the room, so
    // the entry goes.
    auto kept = store_->kv_get(kChannelIndexNamespace, room);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->has_value(), c.want.has_value());
  }
}

// A damaged record or channel entry is made again from the other rows:
// the record from the server's own log, replayed, and the channel entry
// from the state that names the channel. Each is written over the damaged
// row, counted once and met no more.
TEST_F(ServerStoreTest, ADamagedRecordOrChannelEntryIsMadeAgainFromTheOtherRows) {
  servers::testing::LogBuilder log(servers::testing::key_pair(3));
  ASSERT_TRUE(
      log.add(servers::testing::key_pair(3), records::server_op::CreateChannel{id16(0x51), std::nullopt, "general"})
          .has_value());
  const Id16 server = log.state().id;
  const Id16 channel = log.channel(0x51);
  struct Case {
    const char* why;
    bool record;       // the server's record, else the channel's entry
    bool opens;        // the row opens but holds nothing readable
  };
  const Case cases[] = {
      {"record: does not open", true, false},
      {"record: does not decode", true, true},
      {"channel entry: does not open", false, false},
      {"channel entry: holds no server id", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh store for each case starts the damage count at zero, so the check below can expect
    // exactly 1.
    storage::testing::TempDir dir;
    auto opened = storage::Store::open(fs::PosixFileSystem::instance(), dir.path(), 0,
                                       storage::Key32::from(Bytes(32, 0x5A)));
    ASSERT_TRUE(opened.has_value());
    std::unique_ptr<storage::Store> store = std::move(opened).value();
    ServerRecord kept;
    kept.state = log.state();
    // log_request keeps its default, so a later kWanted can only come from the record being made
    // again.
    kept.joined = true;
    storage::WriteBatch batch;
    batch.add_put(kServersNamespace, server, kept.to_versioned());
    batch.add_put(kChannelIndexNamespace, channel, server);
    // These rows are what a damaged record is rebuilt from. Each key also takes the log head that
    // follows the entry, worked out from the entry's own prev_head and operation.
    for (const ServerLogEntry& e : log.log()) {
      batch.add_put(kServerLogNamespace,
                    servers::server_log_entry_key(server, e.seq, servers::next_server_log_head(e.op.body.prev_head, e.op)),
                    e.to_versioned());
    }
    ASSERT_TRUE(store->commit_batch(batch).has_value());
    const std::string_view ns = c.record ? kServersNamespace : kChannelIndexNamespace;
    const Id16& key = c.record ? server : channel;
    // Writing through the store gives a row that opens, but the single byte 9 is neither a version
    // 1 record nor a 16-byte server id. The other branch alters the row in the database file
    // itself, so it no longer opens.
    if (c.opens) {
      ASSERT_TRUE(store->kv_put(ns, key, Bytes{9}).has_value());
    } else {
      testing::damage_kv_row(dir.path() + "/" + storage::Store::db_file_name(0), store->kv_key_index(ns, key));
    }
    // The first pass repairs the row. The second expects the same answers with the count still 1,
    // which holds only if the repair was written back.
    for (int read = 0; read < 2; ++read) {
      SCOPED_TRACE(read == 0 ? "the read that meets it" : "the next read");
      auto record = get_server_record(*store, server);
      ASSERT_TRUE(record.has_value()) << record.error().code();
      ASSERT_TRUE(record->state.has_value());
      EXPECT_EQ(record->state->to_versioned(), log.state().to_versioned()) << "the log replays to the state";
      EXPECT_TRUE(record->joined);
      EXPECT_EQ(record->log_request, c.record ? records::LogRequestState::kWanted : records::LogRequestState::kNone)
          << "a made-again record asks the members for the log once";
      auto of = channel_server(*store, channel);
      ASSERT_TRUE(of.has_value());
      EXPECT_EQ(*of, std::optional<Id16>(server));
      EXPECT_EQ(store->damage_met(), 1u) << "counted once";
    }
  }
}

TEST_F(ServerStoreTest, LoadingTheLog) {
  const Id16 server = id16(1);
  // Written out of order, so the ascending result does not rest on the order of insertion.
  for (uint64_t seq : {5, 0, 9}) {
    ASSERT_TRUE(store_->kv_put(kServerLogNamespace, seq_key(server, seq), entry(seq, 'a').to_versioned()).has_value());
  }
  // Another server's entry and a short key are skipped, whatever they hold.
  ASSERT_TRUE(store_->kv_put(kServerLogNamespace, seq_key(id16(2), 1), Bytes{}).has_value());
  // These 15 bytes equal the start of server 1's id, so only the key's length rules the row out.
  ASSERT_TRUE(store_->kv_put(kServerLogNamespace, Bytes(15, 1), Bytes{}).has_value());
  auto log = load_server_log(*store_, server);
  ASSERT_TRUE(log.has_value());
  std::vector<uint64_t> seqs;
  for (const auto& e : *log) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 5, 9}));
  EXPECT_TRUE(load_server_log(*store_, id16(3)).value().empty());

  // A damaged value of this server fails the whole call.
  struct Case {
    const char* why;
    Bytes value;
  };
  Bytes extra = entry(7, 'a').to_versioned();
  extra.push_back(0);
  const Case cases[] = {
      {"empty", Bytes{}},
      {"version 2", Bytes{2}},
      {"a byte left over", extra},
  };
  // Each case overwrites the row at seq 7, so one bad value at a time stands beside the three good
  // entries, and the call must fail instead of returning those three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(store_->kv_put(kServerLogNamespace, seq_key(server, 7), c.value).has_value());
    auto bad = load_server_log(*store_, server);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), records::EngineError::store_damaged()) << "damage, never the disk-space error";
  }
}

TEST_F(ServerStoreTest, EqualSeqsKeepTheirListingOrder) {
  // Two keys of this server that carry the same seq (only a damaged or
  // foreign writer makes them): a stable sort keeps them in listing order,
  // so two reads agree.
  const Id16 server = id16(1);
  // The second key is the first plus a zero byte: same id and seq, yet a separate row. The names
  // 'a' and 'b' make a swapped order show up when the two reads are compared; which comes first is
  // left open.
  Bytes k1 = seq_key(server, 4);
  Bytes k2 = k1;
  k2.push_back(0);
  ASSERT_TRUE(store_->kv_put(kServerLogNamespace, k1, entry(4, 'a').to_versioned()).has_value());
  ASSERT_TRUE(store_->kv_put(kServerLogNamespace, k2, entry(4, 'b').to_versioned()).has_value());
  auto a = load_server_log(*store_, server).value();
  auto b = load_server_log(*store_, server).value();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace orv::engine
