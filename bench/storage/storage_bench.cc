// The encrypted store beside a plain SQLite table holding the same rows in
// the clear, so the cost of sealing and blind indexing shows as a ratio.
// Both run on the same pragmas, the store's: a write-ahead log with a full
// sync and a 32 MiB page cache. The store's side seals each row
// (XChaCha20-Poly1305) under blind indexes and, reading, opens each row and
// checks it hashes back to its id; the plain side writes and reads the
// same encoded rows in the clear, with the same statements, transactions
// and decoding.
//
// Targets: batched writes within 1.5x of the plain table; reading a
// 10,000-operation room within 1.5x of the plain read and under 50 ms.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench/common/timing_reporter.h"
#include "core/crypto/blake3.h"
#include "core/storage/store.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::make_op;
using testing::TempDir;
using testing::TestRoomOp;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "storage_bench: %s failed\n", what);
    std::abort();
  }
}

Key32 root() {
  Key32 k;
  std::memset(k.data(), 0x42, 32);
  return k;
}

const Bytes kValue(200, 'v');
// Keys are 32 bytes that look random, as the engine's keys do (identity
// keys, room and group ids), for the plain table as for the store.
std::string key_of(uint64_t i) {
  const auto h = crypto::blake3(as_bytes(std::to_string(i)));
  return std::string(h.begin(), h.end());
}
TestRoomOp op_of(uint8_t room, uint64_t i) { return make_op(room, i + 1, std::string(120, 'm')); }

// Plain is the unsealed comparison: the same two tables with readable
// columns, the same statements, the same transactions.
class Plain {
 public:
  explicit Plain(const std::string& dir) {
    check(sqlite3_open_v2((dir + "/plain.db").c_str(), &db_, 0x8046, nullptr) == SQLITE_OK, "plain open");
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-32768;");
    exec(
        "CREATE TABLE IF NOT EXISTS ops (id BLOB PRIMARY KEY, room BLOB NOT NULL, payload BLOB NOT NULL) WITHOUT "
        "ROWID; CREATE INDEX IF NOT EXISTS ops_by_room ON ops (room);"
        "CREATE TABLE IF NOT EXISTS kv (key BLOB PRIMARY KEY, ns BLOB NOT NULL, value BLOB NOT NULL) WITHOUT "
        "ROWID; CREATE INDEX IF NOT EXISTS kv_by_ns ON kv (ns);");
    put_ = prepare("INSERT OR REPLACE INTO kv (key, ns, value) VALUES (?1, ?2, ?3)");
    op_ = prepare("INSERT OR IGNORE INTO ops (id, room, payload) VALUES (?1, ?2, ?3)");
    list_ = prepare("SELECT key, value FROM kv WHERE ns = ?1");
    room_ = prepare("SELECT id, payload FROM ops WHERE room = ?1");
  }
  ~Plain() {
    for (sqlite3_stmt* s : {put_, op_, list_, room_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
  void put(std::string_view ns, std::string_view key, ByteView value) {
    // The key column holds namespace and key together, as the store's index does.
    const std::string k = std::string(ns) + "/" + std::string(key);
    bind(put_, 1, as_bytes(k));
    bind(put_, 2, as_bytes(ns));
    bind(put_, 3, value);
    step_done(put_);
  }
  void op(const TestRoomOp& o) {
    const EncodedOp e = encode_op(o);
    bind(op_, 1, e.id);
    bind(op_, 2, e.room);
    bind(op_, 3, e.versioned.span());
    step_done(op_);
  }
  size_t list(std::string_view ns) {
    bind(list_, 1, as_bytes(ns));
    size_t n = 0;
    while (sqlite3_step(list_) == SQLITE_ROW) {
      Bytes key(static_cast<const uint8_t*>(sqlite3_column_blob(list_, 0)),
                static_cast<const uint8_t*>(sqlite3_column_blob(list_, 0)) + sqlite3_column_bytes(list_, 0));
      Bytes value(static_cast<const uint8_t*>(sqlite3_column_blob(list_, 1)),
                  static_cast<const uint8_t*>(sqlite3_column_blob(list_, 1)) + sqlite3_column_bytes(list_, 1));
      benchmark::DoNotOptimize(key);
      benchmark::DoNotOptimize(value);
      ++n;
    }
    sqlite3_reset(list_);
    return n;
  }
  std::map<uint64_t, size_t> room(const Id16& room) {
    bind(room_, 1, room);
    std::map<uint64_t, size_t> folded;
    while (sqlite3_step(room_) == SQLITE_ROW) {
      ByteView p(static_cast<const uint8_t*>(sqlite3_column_blob(room_, 1)),
                 static_cast<size_t>(sqlite3_column_bytes(room_, 1)));
      records::CompactReader r(p.subspan(1));
      auto o = TestRoomOp::decode(r);
      check(o.has_value(), "plain decode");
      folded[o->stamp.wall_ms] = o->body.size();
    }
    sqlite3_reset(room_);
    return folded;
  }

  // tally is room with the fold of BM_StoreTallyRoomOps10000.
  size_t tally(const Id16& room) {
    bind(room_, 1, room);
    size_t n = 0;
    uint64_t sum = 0;
    while (sqlite3_step(room_) == SQLITE_ROW) {
      ByteView p(static_cast<const uint8_t*>(sqlite3_column_blob(room_, 1)),
                 static_cast<size_t>(sqlite3_column_bytes(room_, 1)));
      records::CompactReader r(p.subspan(1));
      auto o = TestRoomOp::decode(r);
      check(o.has_value(), "plain decode");
      ++n;
      sum += o->stamp.wall_ms + o->body.size();
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_reset(room_);
    return n;
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK, sql);
    return s;
  }
  static void bind(sqlite3_stmt* s, int i, ByteView v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  static void step_done(sqlite3_stmt* s) {
    check(sqlite3_step(s) == SQLITE_DONE, "plain step");
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *put_ = nullptr, *op_ = nullptr, *list_ = nullptr, *room_ = nullptr;
};

struct Fixture {
  TempDir dir;
  std::unique_ptr<Store> store = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, root()).value();
  Plain plain{dir.path()};
  uint64_t next = 0;
};

void BM_StoreKvPutSingle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) check(f.store->kv_put("friends", as_bytes(key_of(f.next++)), kValue).has_value(), "kv_put");
  state.SetItemsProcessed(state.iterations());
}
void BM_PlainKvPutSingle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.plain.put("friends", key_of(f.next++), kValue);
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreKvPutBatch1000(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    WriteBatch b;
    for (int i = 0; i < 1000; ++i) batch_put(b, "friends", as_bytes(key_of(f.next++)), kValue);
    check(f.store->commit_batch(b).has_value(), "commit_batch");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_PlainKvPutBatch1000(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.plain.exec("BEGIN DEFERRED");
    for (int i = 0; i < 1000; ++i) f.plain.put("friends", key_of(f.next++), kValue);
    f.plain.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_StoreAppendOpSingle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) check(f.store->append_op(op_of(1, f.next++)).value(), "append_op");
  state.SetItemsProcessed(state.iterations());
}
void BM_PlainAppendOpSingle(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.plain.op(op_of(1, f.next++));
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreAppendOpBatch1000(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    WriteBatch b;
    for (int i = 0; i < 1000; ++i) batch_op(b, op_of(1, f.next++));
    check(f.store->commit_batch(b).has_value(), "commit_batch");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_PlainAppendOpBatch1000(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.plain.exec("BEGIN DEFERRED");
    for (int i = 0; i < 1000; ++i) f.plain.op(op_of(1, f.next++));
    f.plain.exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Readers over 10,000 rows, with as many rows of other namespaces and rooms
// beside them.
std::unique_ptr<Fixture> filled() {
  auto f = std::make_unique<Fixture>();
  for (uint8_t ns = 0; ns < 2; ++ns) {
    WriteBatch b;
    f->plain.exec("BEGIN");
    for (uint64_t i = 0; i < 10000; ++i) {
      const std::string n = ns == 0 ? "friends" : "servers";
      batch_put(b, n, as_bytes(key_of(i)), kValue);
      batch_op(b, op_of(ns + 1, ns * 100000 + i));
      f->plain.put(n, key_of(i), kValue);
      f->plain.op(op_of(ns + 1, ns * 100000 + i));
    }
    f->plain.exec("COMMIT");
    check(f->store->commit_batch(b).has_value(), "fill");
  }
  return f;
}

void BM_StoreKvList10000(benchmark::State& state) {
  auto f = filled();
  for (auto _ : state) check(f->store->kv_list("friends")->size() == 10000, "kv_list");
  state.SetItemsProcessed(state.iterations() * 10000);
}
void BM_PlainKvList10000(benchmark::State& state) {
  auto f = filled();
  for (auto _ : state) check(f->plain.list("friends") == 10000, "plain list");
  state.SetItemsProcessed(state.iterations() * 10000);
}

void BM_StoreReadRoomOps10000(benchmark::State& state) {
  auto f = filled();
  for (auto _ : state) {
    auto folded = f->store->read_room_ops<TestRoomOp, std::map<uint64_t, size_t>>(
        testing::id16(1), [](std::map<uint64_t, size_t>& m, const TestRoomOp& op) { m[op.stamp.wall_ms] = op.body.size(); });
    check(folded.has_value() && folded->size() == 10000, "read_room_ops");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
void BM_PlainReadRoomOps10000(benchmark::State& state) {
  auto f = filled();
  for (auto _ : state) check(f->plain.room(testing::id16(1)).size() == 10000, "plain room");
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The room read with a fold that keeps no structure (a count and a sum),
// on both sides: what the read costs without the fold's own memory. The
// store hands its rows over in the order of their blind row indexes, which
// has nothing to do with their stamps, where the plain table's order
// follows its ids; a fold into an ordered structure keyed by stamp (the
// map above) therefore costs the store more than the plain read, and this
// pair shows the read without that part.
struct Tally {
  size_t n = 0;
  uint64_t sum = 0;
};
void BM_StoreTallyRoomOps10000(benchmark::State& state) {
  auto f = filled();
  for (auto _ : state) {
    auto t = f->store->read_room_ops<TestRoomOp, Tally>(testing::id16(1), [](Tally& m, const TestRoomOp& op) {
      ++m.n;
      m.sum += op.stamp.wall_ms + op.body.size();
    });
    check(t.has_value() && t->n == 10000, "tally");
    benchmark::DoNotOptimize(t->sum);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
void BM_PlainTallyRoomOps10000(benchmark::State& state) {
  auto f = filled();
  for (auto _ : state) check(f->plain.tally(testing::id16(1)) == 10000, "plain tally");
  state.SetItemsProcessed(state.iterations() * 10000);
}

// The SQLite part of a room read alone: a second connection to each file
// steps the room's rows with the read's own statement and reads every
// column it gives, and nothing is opened, decoded or folded. The store's
// rows are wider (a 32-byte room and row index, a 24-byte nonce, a 16-byte
// tag), so this ratio is the floor the stored format sets under the read's.
size_t step_room_rows(sqlite3_stmt* st, ByteView room) {
  sqlite3_bind_blob(st, 1, room.data(), static_cast<int>(room.size()), SQLITE_STATIC);
  size_t rows = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      benchmark::DoNotOptimize(sqlite3_column_blob(st, c));
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
  }
  sqlite3_reset(st);
  benchmark::DoNotOptimize(bytes);
  return rows;
}
void step_rows_of(benchmark::State& state, const std::string& file, const char* sql, ByteView room) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, 0x8046, nullptr) == SQLITE_OK, "step open");
  check(sqlite3_exec(db, "PRAGMA cache_size=-32768;", nullptr, nullptr, nullptr) == SQLITE_OK, "step pragma");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "step prepare");
  for (auto _ : state) check(step_room_rows(st, room) == 10000, "step rows");
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 10000);
}
void BM_StoreStepRoomRows10000(benchmark::State& state) {
  auto f = filled();
  const Index room = f->store->blind_index("ops-room", testing::id16(1));
  step_rows_of(state, f->dir.path() + "/identity-0.db",
               "SELECT id_index, nonce, payload FROM ops WHERE room_index = ?1 ORDER BY id_index", room);
}
void BM_PlainStepRoomRows10000(benchmark::State& state) {
  auto f = filled();
  const Id16 room = testing::id16(1);
  step_rows_of(state, f->dir.path() + "/plain.db", "SELECT id, payload FROM ops WHERE room = ?1", room);
}

BENCHMARK(BM_StoreKvPutSingle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainKvPutSingle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreKvPutBatch1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainKvPutBatch1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreAppendOpSingle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PlainAppendOpSingle)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StoreAppendOpBatch1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainAppendOpBatch1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreKvList10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainKvList10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreReadRoomOps10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadRoomOps10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreTallyRoomOps10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainTallyRoomOps10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreStepRoomRows10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainStepRoomRows10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// print_ratios shows each store benchmark's time over the plain table's.
void print_ratios(const bench::TimingReporter& t) {
  std::printf("\nsealed store / plain table (time per iteration):\n");
  for (const auto& [name, secs] : t.all()) {
    if (name.rfind("BM_Store", 0) != 0) continue;
    auto plain = t.seconds("BM_Plain" + name.substr(8));
    if (!plain) continue;
    std::printf("  %-22s %6.2fx  (%.3f ms vs %.3f ms)\n", name.substr(8).c_str(), secs / *plain, secs * 1e3,
                *plain * 1e3);
  }
}

}  // namespace
}  // namespace orv::storage

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  orv::storage::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
