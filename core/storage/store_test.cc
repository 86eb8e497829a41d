#include "core/storage/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/fs/fault_injection.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::make_op;
using testing::read_all;
using testing::TempDir;
using testing::TestRoomOp;

Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, 32);
  return k;
}

std::string show(StoreError e) { return store_error_name(e); }
template <typename T>
std::string show(const StoreResult<T>& r) {
  return r ? "ok" : show(r.error());
}

std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

// room_read renders a room read as "N read, M damaged", or its error.
std::string room_read(Store& store, uint8_t room) {
  size_t damaged = 0;
  auto r = store.ops_for_room<TestRoomOp>(testing::id16(room), &damaged);
  if (!r) return "error " + show(r.error());
  return std::to_string(r->size()) + " read, " + std::to_string(damaged) + " damaged";
}

// RawDb is a second, plain connection to the same file, for the test's own
// inspection and tampering.
class RawDb {
 public:
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  bool exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (err != nullptr) {
      ADD_FAILURE() << sql << ": " << err;
      sqlite3_free(err);
    }
    return rc == SQLITE_OK;
  }
  int64_t count(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
    int64_t n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::string hex_lit(ByteView b) { return "x'" + hex_encode(b) + "'"; }

class StoreTest : public ::testing::Test {
 public:
  void SetUp() override { store_ = open(); }
  std::unique_ptr<Store> open(uint8_t root = 1, StoreOptions opt = {}) {
    auto s = Store::open(fs::PosixFileSystem::instance(), dir_.path(), 0, key_of(root), opt);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(s).value() : nullptr;
  }
  std::string db_path() const { return dir_ / "identity-0.db"; }
  std::string get(std::string_view ns, std::string_view key) {
    auto r = store_->kv_get(ns, as_bytes(key));
    if (!r) return "error " + show(r.error());
    return *r ? "=" + str((*r)->span()) : "none";
  }
  // list renders the namespace's entries, sorted, and how many rows did not
  // read: "[a=1,b=2]" or "[b=2] 1 damaged".
  std::string list(std::string_view ns) {
    size_t damaged = 0;
    auto r = store_->kv_list(ns, &damaged);
    if (!r) return "error " + show(r.error());
    std::vector<std::string> items;
    for (const KvEntry& e : *r) items.push_back(str(e.key.span()) + "=" + str(e.value.span()));
    std::sort(items.begin(), items.end());
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
    return "[" + out + "]" + (damaged == 0 ? "" : " " + std::to_string(damaged) + " damaged");
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST(StoreBasicsTest, PairEncodingAndOpId) {
  EXPECT_EQ(encode_pair({}, {}), Bytes(16, 0));
  EXPECT_EQ(hex_encode(encode_pair(as_bytes("kv"), as_bytes("ab"))),
            "0200000000000000" "6b76" "0200000000000000" "6162");
  const OpId id = make_op_id(0x0102030405060708ull, 0x0a0b0c0d, testing::id16(0xee));
  EXPECT_EQ(hex_encode(id), "0807060504030201" "0d0c0b0a" + std::string(32, 'e'));
  EXPECT_EQ(kStoreSchema.size(), 650u);
  EXPECT_EQ(Store::db_file_name(2), "identity-2.db");
  EXPECT_EQ(Store::db_file_name(10), "identity-10.db");
}

TEST_F(StoreTest, OpenCreatesThePrivateFileWithTheSchema) {
  EXPECT_EQ(testing::mode_of(db_path()), 0600u);
  RawDb raw(db_path());
  EXPECT_EQ(raw.count("SELECT count(*) FROM sqlite_master WHERE name IN ('kv','ops','kv_by_ns','ops_by_room')"), 4);
  EXPECT_EQ(raw.count("SELECT count(*) FROM pragma_table_list WHERE name IN ('kv','ops') AND wr = 1"), 2);
  ASSERT_TRUE(store_->kv_put("friends", as_bytes("k"), as_bytes("v")).has_value());
  // Writes go through a write-ahead log, which is as private as the file.
  EXPECT_EQ(testing::mode_of(db_path() + "-wal"), 0600u);
  store_.reset();
  store_ = open();
  EXPECT_EQ(get("friends", "k"), "=v");

  EXPECT_EQ(Store::open(fs::PosixFileSystem::instance(), dir_ / "missing", 0, key_of(1)).error(), StoreError::kDatabase);
  ASSERT_EQ(::symlink(db_path().c_str(), (dir_ / "identity-5.db").c_str()), 0);
  EXPECT_EQ(Store::open(fs::PosixFileSystem::instance(), dir_.path(), 5, key_of(1)).error(), StoreError::kDatabase);
  auto two = Store::open(fs::PosixFileSystem::instance(), dir_.path(), 2, key_of(1));
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(testing::path_exists(dir_ / "identity-2.db"));
}

TEST(StoreOpenTest, GoesThroughTheFileLayer) {
  struct Case {
    const char* why;
    fs::FsOp op;
    bool ok;
  };
  const Case cases[] = {
      {"the metadata check fails", fs::FsOp::kStat, false},
      {"the new file cannot be created", fs::FsOp::kOpen, false},
      {"closing the new file fails: it is removed again", fs::FsOp::kClose, false},
      {"nothing fails: no removal on the way", fs::FsOp::kRemove, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    fs::FaultInjectingFileSystem faulty(fs::PosixFileSystem::instance());
    faulty.fail_on(c.op);
    auto store = Store::open(faulty, dir.path(), 0, key_of(1));
    EXPECT_EQ(store.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(store.error(), StoreError::kDatabase);
    }
    EXPECT_EQ(testing::path_exists(dir / "identity-0.db"), c.ok) << "a failure leaves no store behind";
    EXPECT_GE(faulty.calls(fs::FsOp::kStat), 1);
  }
}

TEST_F(StoreTest, DecryptedValuesComeInWipedBuffers) {
  // Values will hold group state and other secrets: what the store hands
  // out must not linger in freed heap.
  static_assert(std::is_same_v<decltype(store_->kv_get("", {})), StoreResult<std::optional<SecretBuffer>>>);
  static_assert(std::is_same_v<decltype(store_->read_app_state("")), StoreResult<std::optional<SecretBuffer>>>);
  static_assert(std::is_same_v<decltype(KvEntry::key), SecretBuffer>);
  static_assert(std::is_same_v<decltype(KvEntry::value), SecretBuffer>);
  ASSERT_TRUE(store_->kv_put("ns", as_bytes("k"), as_bytes("secret")).has_value());
  EXPECT_EQ(get("ns", "k"), "=secret");
  EXPECT_EQ(list("ns"), "[k=secret]");
}

TEST_F(StoreTest, KvSemantics) {
  struct Step {
    const char* why;
    std::function<std::string()> act;
    std::string want;
  };
  auto put = [&](std::string ns, std::string k, std::string v) {
    return [=, this] { return show(store_->kv_put(ns, as_bytes(k), as_bytes(v))); };
  };
  auto del = [&](std::string ns, std::string k) {
    return [=, this] {
      auto r = store_->kv_delete(ns, as_bytes(k));
      return r ? (*r ? std::string("removed") : std::string("absent")) : show(r.error());
    };
  };
  const Step steps[] = {
      {"never written", [&] { return get("friends", "a"); }, "none"},
      {"empty namespace", [&] { return list("friends"); }, "[]"},
      {"put", put("friends", "a", "1"), "ok"},
      {"get after put", [&] { return get("friends", "a"); }, "=1"},
      {"replace", put("friends", "a", "2"), "ok"},
      {"one entry with the second value", [&] { return list("friends"); }, "[a=2]"},
      {"empty value is present", put("friends", "b", ""), "ok"},
      {"get empty", [&] { return get("friends", "b"); }, "="},
      {"listed with its empty value", [&] { return list("friends"); }, "[a=2,b=]"},
      {"same key, other namespace", put("trust", "a", "t"), "ok"},
      {"namespaces apart", [&] { return list("trust"); }, "[a=t]"},
      {"first namespace untouched", [&] { return get("friends", "a"); }, "=2"},
      {"empty key", put("trust", "", "e"), "ok"},
      {"get empty key", [&] { return get("trust", ""); }, "=e"},
      {"delete present", del("friends", "a"), "removed"},
      {"gone", [&] { return get("friends", "a"); }, "none"},
      {"delete absent", del("friends", "a"), "absent"},
      {"delete in another namespace leaves it", [&] { return get("trust", "a"); }, "=t"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(s.act(), s.want);
  }
  RawDb raw(db_path());
  EXPECT_EQ(raw.count("SELECT count(*) FROM kv"), 3);
}

TEST_F(StoreTest, TheFileHoldsNothingReadable) {
  ASSERT_TRUE(store_->kv_put("mls-groups", as_bytes("group-key-alpha"), as_bytes("secret-value-omega")).has_value());
  ASSERT_TRUE(store_->write_app_state("theme-choice", as_bytes("midnight-blue")).has_value());
  ASSERT_TRUE(store_->append_op(make_op(3, 1000, "hello-room-text")).value());
  WriteBatch b;
  batch_put(batch_op(b, make_op(4, 2000, "batched-op-text")), "server-own", as_bytes("batch-key"),
            as_bytes("batch-value"));
  ASSERT_TRUE(store_->commit_batch(b).has_value());
  store_.reset();
  const Bytes file = read_all(db_path());
  ASSERT_GT(file.size(), 0u);
  for (const char* needle : {"mls-groups", "group-key-alpha", "secret-value-omega", "app-state", "theme-choice",
                             "midnight-blue", "hello-room-text", "batched-op-text", "server-own", "batch-key",
                             "batch-value"}) {
    SCOPED_TRACE(needle);
    EXPECT_FALSE(testing::contains(file, needle));
  }
}

TEST_F(StoreTest, AnotherRootKeyFindsNothing) {
  ASSERT_TRUE(store_->kv_put("friends", as_bytes("k"), as_bytes("v")).has_value());
  ASSERT_TRUE(store_->append_op(make_op(3, 1, "x")).value());
  store_.reset();
  store_ = open(2);
  EXPECT_EQ(get("friends", "k"), "none");
  EXPECT_EQ(list("friends"), "[]");
  EXPECT_EQ(store_->ops_for_room<TestRoomOp>(testing::id16(3))->size(), 0u);
}

// A kv row that does not hold what it should fails its read; an ops row is
// left out of its room's read and counted.
TEST_F(StoreTest, TamperedRowsReadAsCorruptOrAreLeftOut) {
  ASSERT_TRUE(store_->kv_put("ns", as_bytes("a"), as_bytes("1")).has_value());
  ASSERT_TRUE(store_->kv_put("ns", as_bytes("b"), as_bytes("2")).has_value());
  ASSERT_TRUE(store_->append_op(make_op(3, 1, "op")).value());
  const std::string ka = hex_lit(store_->kv_key_index("ns", as_bytes("a")));
  const std::string kb = hex_lit(store_->kv_key_index("ns", as_bytes("b")));
  const std::string pristine = dir_ / "pristine.db";
  store_.reset();
  ASSERT_TRUE(testing::path_exists(db_path()));
  testing::write_all(pristine, read_all(db_path()));

  struct Case {
    const char* why;
    std::string sql;
    std::string (*read)(StoreTest&);
    std::string want = "error Corrupt";
  };
  auto get_a = [](StoreTest& t) { return t.get("ns", "a"); };
  auto list_ns = [](StoreTest& t) { return t.list("ns"); };
  auto room3 = [](StoreTest& t) { return room_read(*t.store_, 3); };
  const Case cases[] = {
      {"b's sealed content moved into a's row",
       "UPDATE kv SET nonce = (SELECT nonce FROM kv WHERE key_index = " + kb +
           "), payload = (SELECT payload FROM kv WHERE key_index = " + kb + ") WHERE key_index = " + ka,
       get_a},
      {"the same, seen by a list, which gives b and counts a",
       "UPDATE kv SET nonce = (SELECT nonce FROM kv WHERE key_index = " + kb +
           "), payload = (SELECT payload FROM kv WHERE key_index = " + kb + ") WHERE key_index = " + ka,
       list_ns, "[b=2] 1 damaged"},
      {"an ops row's content moved into kv",
       "UPDATE kv SET nonce = (SELECT nonce FROM ops), payload = (SELECT payload FROM ops) WHERE key_index = " + ka,
       get_a},
      {"one payload byte changed",
       "UPDATE kv SET payload = CAST(substr(payload, 1, 3) || (CASE WHEN substr(payload, 4, 1) = x'00' THEN "
       "x'01' ELSE x'00' END) || substr(payload, 5) AS BLOB) WHERE key_index = " + ka,
       get_a},
      {"a 23-byte nonce", "UPDATE kv SET nonce = substr(nonce, 1, 23) WHERE key_index = " + ka, get_a},
      {"a 25-byte nonce, seen by a list", "UPDATE kv SET nonce = CAST(nonce || x'00' AS BLOB) WHERE key_index = " + ka,
       list_ns, "[b=2] 1 damaged"},
      {"an ops payload byte changed",
       "UPDATE ops SET payload = CAST(substr(payload, 1, 3) || (CASE WHEN substr(payload, 4, 1) = x'00' THEN "
       "x'01' ELSE x'00' END) || substr(payload, 5) AS BLOB)",
       room3, "0 read, 1 damaged"},
      {"an ops nonce of 23 bytes", "UPDATE ops SET nonce = substr(nonce, 1, 23)", room3, "0 read, 1 damaged"},
      {"an ops payload of 15 bytes, shorter than a tag", "UPDATE ops SET payload = substr(payload, 1, 15)", room3,
       "0 read, 1 damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_all(db_path(), read_all(pristine));
    {
      // The tampering keeps every column a blob.
      RawDb raw(db_path());
      ASSERT_TRUE(raw.exec(c.sql));
      EXPECT_EQ(raw.count("SELECT count(*) FROM kv WHERE typeof(nonce) != 'blob' OR typeof(payload) != 'blob'"), 0);
      EXPECT_EQ(raw.count("SELECT count(*) FROM ops WHERE typeof(nonce) != 'blob' OR typeof(payload) != 'blob'"), 0);
    }
    store_ = open();
    EXPECT_EQ(c.read(*this), c.want);
    store_.reset();
  }
}

// Every column is written as a blob. A row whose column holds another type
// (SQLite keeps what it is given in a BLOB column) is that row's damage: it
// is left out of the read and counted, and the room's other rows still read.
TEST_F(StoreTest, ColumnsOfAnotherTypeAreTheirRowsDamage) {
  for (uint64_t t = 1; t <= 3; ++t) ASSERT_TRUE(store_->append_op(make_op(3, t, "op " + std::to_string(t))).value());
  const std::string one = hex_lit(store_->op_id_index(make_op_id(1, 1, testing::id16(0xd0))));
  const std::string pristine = dir_ / "pristine.db";
  store_.reset();
  testing::write_all(pristine, read_all(db_path()));
  struct Case {
    const char* why;
    std::string sql;
  };
  const Case cases[] = {
      {"a text nonce", "UPDATE ops SET nonce = CAST(nonce AS TEXT) WHERE id_index = " + one},
      {"an integer payload", "UPDATE ops SET payload = 7 WHERE id_index = " + one},
      {"a real nonce", "UPDATE ops SET nonce = 2.5 WHERE id_index = " + one},
      {"a text row index", "UPDATE ops SET id_index = CAST(id_index AS TEXT) WHERE id_index = " + one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::write_all(db_path(), read_all(pristine));
    {
      RawDb raw(db_path());
      ASSERT_TRUE(raw.exec(c.sql));
      EXPECT_EQ(raw.count("SELECT count(*) FROM ops WHERE typeof(id_index) != 'blob' OR typeof(nonce) != 'blob' OR "
                          "typeof(payload) != 'blob'"),
                1);
    }
    store_ = open();
    EXPECT_EQ(room_read(*store_, 3), "2 read, 1 damaged");
    store_.reset();
  }
}

// Rows sealed correctly under their own index whose plaintext lies about the
// entry: the content checks after opening must catch them.
TEST_F(StoreTest, WellSealedRowsThatLie) {
  const Index ka = store_->kv_key_index("ns", as_bytes("a"));
  const Index ns = store_->blind_index("kv-ns", as_bytes("ns"));
  auto plant = [&](ByteView plaintext) {
    SealedRow row = store_->seal_row("kv", ka, plaintext).value();
    RawDb raw(db_path());
    ASSERT_TRUE(raw.exec("INSERT OR REPLACE INTO kv VALUES (" + hex_lit(ka) + ", " + hex_lit(ns) + ", " +
                         hex_lit(row.nonce) + ", " + hex_lit(row.payload) + ")"));
  };
  Bytes pair = encode_pair(as_bytes("a"), as_bytes("v"));
  struct Case {
    const char* why;
    Bytes plaintext;
    std::string get, list;
  };
  Bytes extra = pair;
  extra.push_back(0);
  Bytes third = pair;
  append(third, Bytes(8, 0));
  Bytes runs_over = encode_pair(as_bytes("a"), as_bytes("v"));
  runs_over[9 + 0] = 0xff;  // b's length
  const Case cases[] = {
      {"the honest row", pair, "=v", "[a=v]"},
      {"empty plaintext", {}, "error Corrupt", "[] 1 damaged"},
      {"one extra byte", extra, "error Corrupt", "[] 1 damaged"},
      {"a third part", third, "error Corrupt", "[] 1 damaged"},
      {"one part only", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 'a'}, "error Corrupt", "[] 1 damaged"},
      {"a length past the end", runs_over, "error Corrupt", "[] 1 damaged"},
      {"another key under a's index", encode_pair(as_bytes("z"), as_bytes("v")), "error Corrupt",
       "[] 1 damaged"},
      {"an empty value", encode_pair(as_bytes("a"), {}), "=", "[a=]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    plant(c.plaintext);
    EXPECT_EQ(get("ns", "a"), c.get);
    EXPECT_EQ(list("ns"), c.list);
  }
}

TEST_F(StoreTest, RoomOperations) {
  const TestRoomOp a = make_op(1, 100, "first");
  TestRoomOp a_again = a;
  a_again.body = to_bytes("second copy, same stamp");
  TestRoomOp other_room = a;
  other_room.room = testing::id16(2);
  const TestRoomOp call = make_op(1, 200, "ring", 7);
  const TestRoomOp b = make_op(1, 300, "third");

  EXPECT_EQ(store_->append_op(a).value(), true);
  EXPECT_EQ(store_->append_op(a_again).value(), false);
  EXPECT_EQ(store_->append_op(other_room).value(), false);  // the room is not part of the id
  EXPECT_EQ(store_->append_op(call).value(), false);
  EXPECT_EQ(store_->append_op(b).value(), true);

  auto ops = store_->ops_for_room<TestRoomOp>(testing::id16(1)).value();
  std::sort(ops.begin(), ops.end(), [](auto& x, auto& y) { return x.stamp.wall_ms < y.stamp.wall_ms; });
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], a);  // the first with a stamp wins
  EXPECT_EQ(ops[1], b);
  EXPECT_EQ(store_->ops_for_room<TestRoomOp>(testing::id16(2))->size(), 0u);

  auto folded = store_->read_room_ops<TestRoomOp, std::map<uint64_t, std::string>>(
      testing::id16(1), [](std::map<uint64_t, std::string>& s, const TestRoomOp& op) {
        s[op.stamp.wall_ms] = str(op.body);
      });
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded, (std::map<uint64_t, std::string>{{100, "first"}, {300, "third"}}));

  // A row refiled under another room still opens (the associated data binds
  // only its id) but fails that room's check: that room's read leaves it out.
  RawDb raw(db_path());
  const Index room2 = store_->blind_index("ops-room", testing::id16(2));
  ASSERT_TRUE(raw.exec("UPDATE ops SET room_index = " + hex_lit(room2) + " WHERE id_index = " +
                       hex_lit(store_->op_id_index(make_op_id(100, 1, testing::id16(0xd0))))));
  EXPECT_EQ(room_read(*store_, 2), "0 read, 1 damaged");
  size_t damaged = 0;
  auto refolded = store_->read_room_ops<TestRoomOp, std::map<uint64_t, std::string>>(
      testing::id16(1), [](std::map<uint64_t, std::string>& s, const TestRoomOp& op) { s[op.stamp.wall_ms] = str(op.body); },
      &damaged);
  ASSERT_TRUE(refolded.has_value());
  EXPECT_EQ(*refolded, (std::map<uint64_t, std::string>{{300, "third"}}));
  EXPECT_EQ(damaged, 1u) << "the row left room 1's index, but room 1's count still holds it";
  EXPECT_EQ(room_read(*store_, 1), "1 read, 1 damaged");
}

TEST_F(StoreTest, OpRowsThatLie) {
  const TestRoomOp op = make_op(1, 100, "x");
  const Index room = store_->blind_index("ops-room", testing::id16(1));
  const Index id = store_->op_id_index(make_op_id(100, 1, testing::id16(0xd0)));
  auto plant = [&](const Index& id_index, ByteView plaintext) {
    SealedRow row = store_->seal_row("ops", id_index, plaintext).value();
    RawDb raw(db_path());
    ASSERT_TRUE(raw.exec("DELETE FROM ops"));
    ASSERT_TRUE(raw.exec("INSERT INTO ops VALUES (" + hex_lit(id_index) + ", " + hex_lit(room) + ", " +
                         hex_lit(row.nonce) + ", " + hex_lit(row.payload) + ")"));
  };
  const EncodedOp enc = encode_op(op);
  const Bytes good(enc.versioned.span().begin(), enc.versioned.span().end());
  Bytes v2 = good;
  v2[0] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  TestRoomOp elsewhere = op;
  elsewhere.room = testing::id16(9);
  const EncodedOp enc_elsewhere = encode_op(elsewhere);
  const TestRoomOp later = make_op(1, 101, "x");
  const EncodedOp enc_later = encode_op(later);
  struct Case {
    const char* why;
    Index id_index;
    Bytes plaintext;
    std::string want;
  };
  const Case cases[] = {
      {"the honest row", id, good, "1 read, 0 damaged"},
      {"empty plaintext", id, {}, "0 read, 1 damaged"},
      {"version 2", id, v2, "0 read, 1 damaged"},
      {"byte left over", id, trailing, "0 read, 1 damaged"},
      {"truncated body", id, Bytes(good.begin(), good.end() - 1), "0 read, 1 damaged"},
      {"names another room", id,
       Bytes(enc_elsewhere.versioned.span().begin(), enc_elsewhere.versioned.span().end()), "0 read, 1 damaged"},
      {"another stamp under this id", id, Bytes(enc_later.versioned.span().begin(), enc_later.versioned.span().end()),
       "0 read, 1 damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    plant(c.id_index, c.plaintext);
    EXPECT_EQ(room_read(*store_, 1), c.want);
  }
}

// One byte of one row's sealed bytes changed in the database file itself,
// and nothing else: the room's read leaves that row out, counts it, and
// gives every other operation of the room as it was stored; other rooms do
// not notice. The file stays a sound database, so the byte is all that
// changed.
TEST(StoreDamageTest, OneChangedByteInTheFileCostsOnlyItsRow) {
  struct Case {
    const char* why;
    bool in_nonce;  // else in the payload
    size_t at;      // from the start of the nonce or payload; SIZE_MAX: its last byte
  };
  const Case cases[] = {
      {"the nonce's first byte", true, 0},
      {"the nonce's last byte", true, 23},
      {"the ciphertext's first byte", false, 0},
      {"a byte inside the ciphertext", false, 9},
      {"the tag's last byte", false, SIZE_MAX},
  };
  constexpr uint64_t kDamagedAt = 1000 + 17;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::string path = dir / "identity-0.db";
    std::vector<TestRoomOp> room1, room2;
    {
      auto store = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1)).value();
      for (uint64_t i = 0; i < 40; ++i) room1.push_back(make_op(1, 1000 + i, "room one, message " + std::to_string(i)));
      for (uint64_t i = 0; i < 5; ++i) room2.push_back(make_op(2, 5000 + i, "room two, message " + std::to_string(i)));
      WriteBatch batch;
      for (const TestRoomOp& op : room1) batch_op(batch, op);
      for (const TestRoomOp& op : room2) batch_op(batch, op);
      ASSERT_TRUE(store->commit_batch(batch).has_value());
      // Read the target row's sealed bytes as the file holds them.
      const Index target = store->op_id_index(make_op_id(kDamagedAt, 1, testing::id16(0xd0)));
      Bytes sealed;
      {
        RawDb raw(path);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw.get(), c.in_nonce ? "SELECT nonce FROM ops WHERE id_index = ?1"
                                                           : "SELECT payload FROM ops WHERE id_index = ?1",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(st, 1, target.data(), static_cast<int>(target.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
        sealed.assign(b, b + sqlite3_column_bytes(st, 0));
        sqlite3_finalize(st);
      }
      store.reset();  // the last connection: the log is checkpointed into the file
      ASSERT_FALSE(testing::path_exists(path + "-wal"));
      Bytes file = read_all(path);
      auto found = std::search(file.begin(), file.end(), sealed.begin(), sealed.end());
      ASSERT_NE(found, file.end());
      ASSERT_EQ(std::search(found + 1, file.end(), sealed.begin(), sealed.end()), file.end()) << "found once";
      const size_t offset =
          static_cast<size_t>(found - file.begin()) + (c.at == SIZE_MAX ? sealed.size() - 1 : c.at);
      file[offset] ^= 0x01;
      testing::write_all(path, file);
    }
    {
      RawDb raw(path);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "ok");
      sqlite3_finalize(st);
      EXPECT_EQ(raw.count("SELECT count(*) FROM ops"), 45) << "the damaged row is still there";
    }
    auto store = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1)).value();
    size_t damaged = 0;
    auto ops = store->ops_for_room<TestRoomOp>(testing::id16(1), &damaged);
    ASSERT_TRUE(ops.has_value()) << show(ops.error());
    EXPECT_EQ(damaged, 1u);
    std::sort(ops->begin(), ops->end(), [](auto& x, auto& y) { return x.stamp.wall_ms < y.stamp.wall_ms; });
    std::vector<TestRoomOp> want;
    for (const TestRoomOp& op : room1) {
      if (op.stamp.wall_ms != kDamagedAt) want.push_back(op);
    }
    EXPECT_EQ(*ops, want);
    EXPECT_EQ(room_read(*store, 2), "5 read, 0 damaged");
    // The row stays as it is: a second read meets it again.
    EXPECT_EQ(room_read(*store, 1), "39 read, 1 damaged");
  }
}

// One byte changed in one page of a real store file, one case per page kind
// (and per part of a page), each on a fresh copy: the header, the schema
// page, the table's and the room index's interior and leaf pages, the
// counts' page, the key-value pages and the file's last page. Whatever the
// byte breaks, no read crashes, no read hands back an operation that was not
// stored, and every room's read either gives every operation or counts each
// one it does not give; a read or an open that cannot go on says the file is
// damaged (Corrupt), never Database (which the user is told is about the
// disk).
TEST(StoreDamageTest, OneChangedByteInAnyPageIsReadPastOrCounted) {
  TempDir dir;
  const std::string path = dir / "identity-0.db";
  // Rooms of 600, 150 and 12 operations, so the table and the room index
  // each have interior pages above their leaves.
  const std::pair<uint8_t, uint64_t> rooms[] = {{1, 600}, {2, 150}, {3, 12}};
  std::map<uint8_t, std::map<uint64_t, TestRoomOp>> stored;
  {
    auto store = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1)).value();
    for (const auto& [room, n] : rooms) {
      WriteBatch batch;
      for (uint64_t i = 0; i < n; ++i) {
        // Stamps interleave across rooms, so each room's rows spread over
        // the table's pages.
        const uint64_t wall = 1000 + i * 4 + room;
        TestRoomOp op = make_op(room, wall, "room " + std::to_string(room) + " message " + std::to_string(i) +
                                               std::string(60, 'x'));
        stored[room][wall] = op;
        batch_op(batch, op);
      }
      for (uint64_t i = 0; i < 30; ++i) {
        batch_put(batch, "friends", as_bytes("k" + std::to_string(room) + "-" + std::to_string(i)),
                  as_bytes(std::string(40, 'v')));
      }
      ASSERT_TRUE(store->commit_batch(batch).has_value());
    }
  }  // the last connection: the log is checkpointed into the file
  ASSERT_FALSE(testing::path_exists(path + "-wal"));
  const Bytes original = read_all(path);

  // The pages of each b-tree, by kind, as SQLite's own page table lists them.
  std::map<std::string, std::vector<int64_t>> pages;  // "name/kind" -> page numbers
  int64_t page_size = 0;
  {
    RawDb raw(path);
    page_size = raw.count("PRAGMA page_size");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "SELECT name, pagetype, pageno FROM dbstat ORDER BY pageno", -1, &st,
                                 nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw.get());
    while (sqlite3_step(st) == SQLITE_ROW) {
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string kind = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      pages[name + "/" + kind].push_back(sqlite3_column_int64(st, 2));
    }
    sqlite3_finalize(st);
  }
  for (const char* needed : {"ops/internal", "ops/leaf", "ops_by_room/internal", "ops_by_room/leaf"}) {
    ASSERT_FALSE(pages[needed].empty()) << needed << ": the file must have pages of every kind";
  }
  auto page_at = [&](const std::string& tree, size_t which, int64_t at) -> size_t {
    const std::vector<int64_t>& list = pages[tree];
    EXPECT_FALSE(list.empty()) << tree;
    if (list.empty()) return 0;
    const int64_t page = list[std::min(which, list.size() - 1)];
    return static_cast<size_t>((page - 1) * page_size + (at >= 0 ? at : page_size + at));
  };

  struct Case {
    std::string why;
    size_t offset;
  };
  std::vector<Case> cases = {
      {"header: file format write version", 18},
      {"header: in-header page count", 31},
      {"header: schema cookie", 43},
      {"schema page: a byte in its records", page_at("sqlite_schema/leaf", 0, -200)},
  };
  // In each b-tree page: its type byte, its cell count, the first cell
  // pointer, a byte in the middle and one near the end (the cells).
  const std::pair<const char*, int64_t> spots[] = {
      {"type byte", 0}, {"cell count", 4}, {"first cell pointer", 8}, {"middle", -2048}, {"near the end", -40}};
  for (const char* tree : {"ops/internal", "ops/leaf", "ops_by_room/internal", "ops_by_room/leaf", "room_counts/leaf",
                           "kv/leaf", "kv_by_ns/leaf"}) {
    for (size_t which : {size_t{0}, SIZE_MAX}) {
      if (pages[tree].empty()) continue;
      for (const auto& [spot, at] : spots) {
        cases.push_back({std::string(tree) + (which == 0 ? " first" : " last") + " page, " + spot,
                         page_at(tree, which, at)});
      }
    }
  }
  cases.push_back({"the file's last page, near its end", original.size() - 1500});
  cases.push_back({"the file's last byte", original.size() - 1});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why + " (offset " + std::to_string(c.offset) + ")");
    ASSERT_LT(c.offset, original.size());
    TempDir copy;
    Bytes file = original;
    file[c.offset] ^= 0x5a;
    testing::write_all(copy / "identity-0.db", file);
    auto store = Store::open(fs::PosixFileSystem::instance(), copy.path(), 0, key_of(1));
    if (!store) {
      EXPECT_EQ(show(store.error()), "Corrupt") << "a store that does not open says it is damaged";
      continue;
    }
    for (const auto& [room, n] : rooms) {
      SCOPED_TRACE("room " + std::to_string(room));
      size_t unreadable = 0;
      auto ops = (*store)->ops_for_room<TestRoomOp>(testing::id16(room), &unreadable);
      if (!ops) {
        EXPECT_EQ(show(ops.error()), "Corrupt");
        continue;
      }
      std::set<uint64_t> seen;
      for (const TestRoomOp& op : *ops) {
        auto it = stored[room].find(op.stamp.wall_ms);
        ASSERT_NE(it, stored[room].end()) << "an operation that was never stored";
        EXPECT_EQ(op, it->second);
        EXPECT_TRUE(seen.insert(op.stamp.wall_ms).second) << "given twice";
      }
      EXPECT_GE(ops->size() + unreadable, n) << ops->size() << " read, " << unreadable << " counted";
      if (ops->size() == n) {
        EXPECT_EQ(unreadable, 0u) << "nothing was lost, so nothing is told";
      }
    }
  }
}

// store_file_with holds what the damage tests below write: rooms and
// namespaces filled through the store's own API, closed, so that the file
// alone holds them.
struct Contents {
  std::map<uint8_t, std::map<uint64_t, TestRoomOp>> rooms;        // room -> wall_ms -> op
  std::map<std::string, std::map<std::string, std::string>> kv;  // ns -> key -> value
};

void write_contents(const std::string& dir, const Contents& c) {
  auto store = Store::open(fs::PosixFileSystem::instance(), dir, 0, key_of(1)).value();
  WriteBatch batch;
  for (const auto& [room, ops] : c.rooms) {
    for (const auto& [wall, op] : ops) batch_op(batch, op);
  }
  for (const auto& [ns, entries] : c.kv) {
    for (const auto& [key, value] : entries) batch_put(batch, ns, as_bytes(key), as_bytes(value));
  }
  ASSERT_TRUE(store->commit_batch(batch).has_value());
}

// check_reads holds a store to its promise over a damaged file: every room
// and namespace reads, nothing is given that was not stored, nothing twice,
// and every entry not given is counted. It renders what each read lost, as
// "ns:friends 1" or "room:1 4", for the caller to compare.
// With exact, every entry not given must be counted, no more.
std::string check_reads(Store& store, const Contents& c, bool exact = false) {
  std::string lost;
  for (const auto& [room, ops] : c.rooms) {
    SCOPED_TRACE("room " + std::to_string(room));
    size_t unreadable = 0;
    auto read = store.ops_for_room<TestRoomOp>(testing::id16(room), &unreadable);
    if (!read) {
      ADD_FAILURE() << "room read failed: " << show(read.error());
      continue;
    }
    std::set<uint64_t> seen;
    for (const TestRoomOp& op : *read) {
      auto it = ops.find(op.stamp.wall_ms);
      EXPECT_TRUE(it != ops.end() && it->second == op) << "an operation that was never stored";
      EXPECT_TRUE(seen.insert(op.stamp.wall_ms).second) << "given twice";
    }
    EXPECT_GE(read->size() + unreadable, ops.size()) << read->size() << " read, " << unreadable << " counted";
    if (exact) {
      EXPECT_EQ(read->size() + unreadable, ops.size());
    }
    if (read->size() == ops.size()) {
      EXPECT_EQ(unreadable, 0u) << "nothing was lost, so nothing is told";
    }
    if (unreadable != 0) lost += " room:" + std::to_string(room) + " " + std::to_string(unreadable);
  }
  for (const auto& [ns, entries] : c.kv) {
    SCOPED_TRACE("namespace " + ns);
    size_t damaged = 0;
    auto listed = store.kv_list(ns, &damaged);
    if (!listed) {
      ADD_FAILURE() << "list failed: " << show(listed.error());
      continue;
    }
    std::set<std::string> seen;
    for (const KvEntry& e : *listed) {
      auto it = entries.find(str(e.key.span()));
      EXPECT_TRUE(it != entries.end() && it->second == str(e.value.span())) << "an entry that was never stored";
      EXPECT_TRUE(seen.insert(str(e.key.span())).second) << "given twice";
    }
    EXPECT_GE(listed->size() + damaged, entries.size()) << listed->size() << " listed, " << damaged << " counted";
    if (exact) {
      EXPECT_EQ(listed->size() + damaged, entries.size());
    }
    if (listed->size() == entries.size()) {
      EXPECT_EQ(damaged, 0u) << "nothing was lost, so nothing is told";
    }
    if (damaged != 0) lost += " ns:" + ns + " " + std::to_string(damaged);
  }
  return lost.empty() ? "nothing" : lost.substr(1);
}

// sealed_payload is a kv row's sealed payload as the file holds it.
Bytes sealed_payload(const std::string& path, const Index& key_index) {
  RawDb raw(path);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.get(), "SELECT payload FROM kv WHERE key_index = ?1", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, key_index.data(), static_cast<int>(key_index.size()), SQLITE_STATIC);
  Bytes out;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    out.assign(b, b + sqlite3_column_bytes(st, 0));
  }
  sqlite3_finalize(st);
  return out;
}

// One byte changed in the middle of one key-value row's sealed bytes in the
// file itself, one case per namespace, in a file holding namespaces shaped
// as those a device lists whole: that namespace's list gives every other
// entry and counts the one, a read of that entry alone says the file is
// damaged (StoreDamaged to the user, never the disk-space text), and every
// other namespace and room reads in full.
TEST(StoreDamageTest, OneChangedByteInAListedNamespaceCostsOnlyItsEntry) {
  struct Shape {
    const char* ns;
    int rows;
    size_t value_size;
  };
  const Shape shapes[] = {
      {"room-posts-pending", 2, 180}, {"room-posts-removed", 2, 16},  {"friends", 1, 160},
      {"mls-device-lists", 2, 100},   {"mls-state", 1, 380},          {"mls-groups", 3, 120},
      {"friend-steps-kept", 2, 90},   {"trust-steps-kept", 1, 90},    {"dm-own-copies", 2, 150},
      {"own-friend-notes", 1, 60},    {"mls-outbox", 1, 200},         {"server-log", 4, 240},
      {"dm-own-copies-sealed", 2, 300}, {"channel-post-held", 2, 170},  {"server-log-asked", 1, 40},
      {"server-owed", 2, 50},         {"own-joined-devices", 2, 1},    {"pending-joins", 1, 110},
      {"trust-own", 2, 130},          {"trust-own-out", 1, 70},        {"mls-held", 2, 260},
      {"mls-own-sent/000102030405060708090a0b0c0d0e0f", 2, 48}, {"servers", 2, 150},
  };
  Contents c;
  for (uint64_t i = 0; i < 12; ++i) c.rooms[1][1000 + i] = make_op(1, 1000 + i, "message " + std::to_string(i));
  for (const Shape& shape : shapes) {
    for (int i = 0; i < shape.rows; ++i) {
      c.kv[shape.ns]["key " + std::to_string(i)] = std::string(shape.value_size, static_cast<char>('a' + i));
    }
  }
  TempDir dir;
  const std::string path = dir / "identity-0.db";
  write_contents(dir.path(), c);
  ASSERT_FALSE(testing::path_exists(path + "-wal"));
  const Bytes original = read_all(path);

  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.ns);
    const std::string damaged_key = "key " + std::to_string(shape.rows - 1);
    TempDir copy;
    const std::string copy_path = copy / "identity-0.db";
    Index key_index{};
    {
      auto store = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1)).value();
      key_index = store->kv_key_index(shape.ns, as_bytes(damaged_key));
    }
    const Bytes sealed = sealed_payload(path, key_index);
    ASSERT_FALSE(sealed.empty());
    Bytes file = original;
    auto found = std::search(file.begin(), file.end(), sealed.begin(), sealed.end());
    ASSERT_NE(found, file.end());
    found[static_cast<ptrdiff_t>(sealed.size() / 2)] ^= 0x01;
    testing::write_all(copy_path, file);
    {
      RawDb raw(copy_path);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "ok")
          << "only the row's bytes changed";
      sqlite3_finalize(st);
    }
    auto store = Store::open(fs::PosixFileSystem::instance(), copy.path(), 0, key_of(1)).value();
    EXPECT_EQ(store->damage_met(), 0u);
    EXPECT_EQ(check_reads(*store, c, true), std::string("ns:") + shape.ns + " 1");
    EXPECT_EQ(store->damage_met(), 1u) << "the list's damage is known to the store's owner";
    auto alone = store->kv_get(shape.ns, as_bytes(damaged_key));
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(store_engine_error(alone.error()).code(), "store_damaged");
    EXPECT_EQ(store->damage_met(), 2u);
    // The row stays until its owner replaces or deletes it; a second list
    // meets it again, and a write over it mends it.
    EXPECT_EQ(check_reads(*store, c), std::string("ns:") + shape.ns + " 1");
    ASSERT_TRUE(store->kv_put(shape.ns, as_bytes(damaged_key), as_bytes(c.kv[shape.ns][damaged_key])).has_value());
    EXPECT_EQ(check_reads(*store, c), "nothing");
  }
}

// A table's statement in the file's schema changed so that a column the
// store reads is gone (a damaged name), one table at a time: reads of that
// table say the file is damaged (StoreDamaged to the user, never the
// disk-space text), and the other tables read as before.
TEST(StoreDamageTest, ASchemaThatLostAColumnIsDamageToItsTableOnly) {
  Contents c;
  for (uint64_t i = 0; i < 3; ++i) c.rooms[1][1000 + i] = make_op(1, 1000 + i, "message " + std::to_string(i));
  c.kv["friends"]["ann"] = "entry";
  TempDir dir;
  const std::string path = dir / "identity-0.db";
  write_contents(dir.path(), c);
  const Bytes original = read_all(path);
  struct Case {
    const char* why;
    const char* table;
    const char* room;  // the room read, rendered
    const char* list;  // the list of "friends", rendered
  };
  const Case cases[] = {
      {"the ops table", "ops", "error Corrupt", "1 listed, 0 damaged"},
      {"the kv table", "kv", "3 read, 0 damaged", "error Corrupt"},
      {"the counts table: the rooms read without their counts", "room_counts", "3 read, 0 damaged",
       "1 listed, 0 damaged"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    testing::write_all(path, original);
    {
      RawDb raw(path);
      ASSERT_TRUE(raw.exec(std::string("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, ") +
                           (std::string(k.table) == "room_counts" ? "'tag BLOB'" : "'payload BLOB'") +
                           ", 'paylod BLOB') WHERE name = '" + k.table + "'; PRAGMA writable_schema = OFF;"));
    }
    auto store = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1));
    ASSERT_TRUE(store.has_value()) << show(store.error());
    EXPECT_EQ(room_read(**store, 1), k.room);
    size_t damaged = 0;
    auto listed = (*store)->kv_list("friends", &damaged);
    EXPECT_EQ(listed ? std::to_string(listed->size()) + " listed, " + std::to_string(damaged) + " damaged"
                     : "error " + show(listed.error()),
              k.list);
  }
}

// interior_pages lists the pages of one b-tree that are interior pages, by
// SQLite's own page table.
std::vector<int64_t> interior_pages(const std::string& path, const std::string& tree, int64_t* page_size) {
  RawDb raw(path);
  *page_size = raw.count("PRAGMA page_size");
  std::vector<int64_t> out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(raw.get(), "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'internal'", -1,
                               &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(st, 1, tree.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return out;
}

uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// One interior page changed so that two of its children name one leaf (its
// right-most child pointer made the same as its last cell's child), in the
// table of operations and in the key-value table: SQLite reads such a file
// without a word, walking that leaf twice and never reaching the one that
// was named before. Every read gives each row it reaches once, and counts
// the rows the lost leaf held.
TEST(StoreDamageTest, TwoChildrenNamingOneLeafAreReadOnceAndTheLostLeafCounted) {
  Contents c;
  for (uint64_t i = 0; i < 30; ++i) {
    c.rooms[1][1000 + 2 * i] = make_op(1, 1000 + 2 * i, "room one " + std::to_string(i) + std::string(100, 'x'));
  }
  for (uint64_t i = 0; i < 18; ++i) {
    c.rooms[2][1001 + 2 * i] = make_op(2, 1001 + 2 * i, "room two " + std::to_string(i) + std::string(100, 'y'));
  }
  for (int i = 0; i < 40; ++i) c.kv["friends"]["friend " + std::to_string(i)] = std::string(150, 'f');
  for (int i = 0; i < 14; ++i) c.kv["mls-state"]["group " + std::to_string(i)] = std::string(150, 's');
  TempDir dir;
  const std::string path = dir / "identity-0.db";
  write_contents(dir.path(), c);
  ASSERT_FALSE(testing::path_exists(path + "-wal"));
  const Bytes original = read_all(path);

  for (const char* tree : {"ops", "kv"}) {
    SCOPED_TRACE(tree);
    int64_t page_size = 0;
    const std::vector<int64_t> interior = interior_pages(path, tree, &page_size);
    ASSERT_EQ(interior.size(), 1u) << "one interior page over the leaves";
    Bytes file = original;
    uint8_t* page = file.data() + (interior[0] - 1) * page_size;
    ASSERT_EQ(page[0], 0x02) << "an interior page of an index b-tree (a table without row ids)";
    const uint32_t cells = (uint32_t{page[3]} << 8) | page[4];
    ASSERT_GE(cells, 2u);
    const uint32_t last_cell = (uint32_t{page[12 + 2 * (cells - 1)]} << 8) | page[13 + 2 * (cells - 1)];
    const uint32_t shared = get_be32(page + last_cell);
    ASSERT_NE(get_be32(page + 8), shared);
    std::memcpy(page + 8, page + last_cell, 4);
    TempDir copy;
    testing::write_all(copy / "identity-0.db", file);
    auto store = Store::open(fs::PosixFileSystem::instance(), copy.path(), 0, key_of(1)).value();
    EXPECT_NE(check_reads(*store, c, true), "nothing") << "a leaf's rows are out of reach, and that is told";
  }
}

// A deleted operation leaves its room, row and count alike: the room then
// reads whole with nothing counted as lost, and a delete that names another
// room, or an operation never stored, changes nothing.
TEST_F(StoreTest, ADeletedOperationLeavesItsRowAndItsCount) {
  WriteBatch batch;
  for (uint64_t i = 1; i <= 3; ++i) batch_op(batch, make_op(1, i, "room one " + std::to_string(i)));
  batch_op(batch, make_op(2, 10, "room two"));
  ASSERT_TRUE(store_->commit_batch(batch).has_value());
  const TestRoomOp gone = make_op(1, 2, "room one 2");
  const OpId gone_id = make_op_id(gone.stamp.wall_ms, gone.stamp.counter, gone.stamp.device);
  const TestRoomOp other = make_op(2, 10, "room two");

  WriteBatch deletes;
  deletes.add_op_delete(gone_id, testing::id16(1));
  deletes.add_op_delete(make_op_id(other.stamp.wall_ms, other.stamp.counter, other.stamp.device), testing::id16(1));
  deletes.add_op_delete(make_op_id(99, 1, gone.stamp.device), testing::id16(1));
  ASSERT_TRUE(store_->commit_batch(deletes).has_value());
  EXPECT_EQ(room_read(*store_, 1), "2 read, 0 damaged");
  EXPECT_EQ(room_read(*store_, 2), "1 read, 0 damaged");
  EXPECT_FALSE(store_->has_op(gone.stamp.wall_ms, gone.stamp.counter, gone.stamp.device).value());
  {
    RawDb raw(db_path());
    EXPECT_EQ(raw.count("SELECT count(*) FROM ops"), 3);
    EXPECT_EQ(raw.count("SELECT count(*) FROM ops WHERE id_index = " + hex_lit(store_->op_id_index(gone_id))), 0);
  }
  // The count went down with the row: a room whose rows a damaged index
  // hides is still known to be short by exactly what it lost.
  ASSERT_TRUE(store_->append_op(make_op(1, 4, "room one 4")).value());
  {
    RawDb raw(db_path());
    ASSERT_TRUE(raw.exec("DELETE FROM ops WHERE id_index = " +
                         hex_lit(store_->op_id_index(make_op_id(4, 1, gone.stamp.device)))));
  }
  EXPECT_EQ(room_read(*store_, 1), "2 read, 1 damaged");
}

TEST_F(StoreTest, Batches) {
  const TestRoomOp a = make_op(1, 100, "a");
  const TestRoomOp b = make_op(1, 300, "b");
  ASSERT_TRUE(store_->append_op(b).value());

  WriteBatch batch;
  batch_op(batch, a);
  batch_op(batch, make_op(1, 200, "ring", 7));
  batch_op(batch, b);
  batch_put(batch, "friends", as_bytes("k"), as_bytes("1"));
  batch_put(batch, "friends", as_bytes("k"), as_bytes("2"));  // the later put wins
  batch_put(batch, "trust", as_bytes("t"), as_bytes(""));
  EXPECT_EQ(store_->commit_batch(batch).value(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(store_->ops_for_room<TestRoomOp>(testing::id16(1))->size(), 2u);
  EXPECT_EQ(get("friends", "k"), "=2");
  EXPECT_EQ(get("trust", "t"), "=");

  WriteBatch twice;
  const TestRoomOp c = make_op(1, 400, "c");
  batch_op(batch_op(twice, c), c);
  EXPECT_EQ(store_->commit_batch(twice).value(), (std::vector<bool>{true, false}));
  EXPECT_EQ(store_->commit_batch(WriteBatch()).value(), std::vector<bool>{});

  // Deletes land after the puts of the same batch; a missing key is no
  // failure.
  WriteBatch gone;
  gone.add_put("friends", as_bytes("k"), as_bytes("3"));
  gone.add_delete("friends", as_bytes("k"));
  gone.add_delete("trust", as_bytes("never-there"));
  gone.add_put("trust", as_bytes("kept"), as_bytes("4"));
  ASSERT_TRUE(store_->commit_batch(gone).has_value());
  EXPECT_EQ(get("friends", "k"), "none");
  EXPECT_EQ(get("trust", "kept"), "=4");
}

TEST_F(StoreTest, ABatchThatFailsMidwayLeavesNothing) {
  WriteBatch batch;
  batch_op(batch, make_op(1, 100, "a"));
  batch_put(batch, "ns", as_bytes("first"), as_bytes("1"));
  batch_put(batch, "ns", as_bytes("second"), as_bytes("2"));
  // A trigger, made by another connection, fails the second put.
  {
    RawDb raw(db_path());
    ASSERT_TRUE(raw.exec("CREATE TRIGGER fail_second BEFORE INSERT ON kv WHEN NEW.key_index = " +
                         hex_lit(store_->kv_key_index("ns", as_bytes("second"))) +
                         " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  }
  EXPECT_EQ(show(store_->commit_batch(batch)), "Database");
  EXPECT_EQ(get("ns", "first"), "none");
  EXPECT_EQ(store_->ops_for_room<TestRoomOp>(testing::id16(1))->size(), 0u);
  // No transaction was left open: the next batch works.
  {
    RawDb raw(db_path());
    ASSERT_TRUE(raw.exec("DROP TRIGGER fail_second"));
  }
  EXPECT_EQ(store_->commit_batch(batch).value(), std::vector<bool>{true});
  EXPECT_EQ(get("ns", "second"), "=2");
}

TEST_F(StoreTest, ALockHeldElsewhereTimesOutThenRollsBack) {
  store_.reset();
  store_ = open(1, StoreOptions{50});
  RawDb other(db_path());
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

  WriteBatch batch;
  batch_op(batch, make_op(1, 100, "a"));
  batch_put(batch, "ns", as_bytes("k"), as_bytes("v"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(show(store_->commit_batch(batch)), "Database");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(show(store_->kv_put("ns", as_bytes("x"), as_bytes("y"))), "Database");

  ASSERT_TRUE(other.exec("COMMIT"));
  // The failed batch was rolled back: nothing of it, and the connection is
  // out of its transaction, so the same batch now lands.
  EXPECT_EQ(get("ns", "k"), "none");
  EXPECT_EQ(store_->commit_batch(batch).value(), std::vector<bool>{true});
  EXPECT_EQ(get("ns", "k"), "=v");
}

TEST_F(StoreTest, AppStateLimits) {
  struct Case {
    const char* why;
    std::string key;
    size_t value_size;
    std::string want;
  };
  std::string two_byte_43, two_byte_65;
  for (int i = 0; i < 43; ++i) two_byte_43 += "\xc3\xa9";
  for (int i = 0; i < 65; ++i) two_byte_65 += "\xc3\xa9";
  const Case cases[] = {
      {"key tested first", std::string(129, 'k'), 70000, "KeyTooLong"},
      {"value one over", std::string(128, 'k'), 65537, "ValueTooLong"},
      {"both at the limit", std::string(128, 'k'), 65536, "ok"},
      {"86 bytes of two-byte letters", two_byte_43, 1, "ok"},
      {"130 bytes of two-byte letters", two_byte_65, 1, "KeyTooLong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(show(store_->write_app_state(c.key, Bytes(c.value_size, 'v'))), c.want);
    if (c.want == "KeyTooLong") {
      EXPECT_EQ(show(store_->read_app_state(c.key)), "KeyTooLong");
      EXPECT_EQ(show(store_->remove_app_state(c.key)), "KeyTooLong");
    }
  }
  EXPECT_EQ(store_->read_app_state(std::string(128, 'k'))->value().size(), 65536u);
  EXPECT_EQ(store_->remove_app_state(std::string(128, 'k')).value(), true);
  EXPECT_EQ(store_->remove_app_state(std::string(128, 'k')).value(), false);
  EXPECT_EQ(app_state_engine_error(StoreError::kKeyTooLong).display(), "invalid key");
  EXPECT_EQ(app_state_engine_error(StoreError::kValueTooLong).display(), "invalid value");
  EXPECT_EQ(app_state_engine_error(StoreError::kCorrupt), records::EngineError::store_damaged());
  EXPECT_EQ(app_state_engine_error(StoreError::kDatabase), records::EngineError::storage());
  EXPECT_EQ(store_engine_error(StoreError::kKeyTooLong), records::EngineError::storage());
  EXPECT_EQ(store_engine_error(StoreError::kCorrupt), records::EngineError::store_damaged());
}

TEST_F(StoreTest, ConcurrentUseFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_->kv_put("ns", as_bytes(key), as_bytes(key)).has_value());
        WriteBatch b;
        batch_op(b, make_op(static_cast<uint8_t>(t), static_cast<uint64_t>(i + 1), key));
        EXPECT_TRUE(store_->commit_batch(b).has_value());
        EXPECT_TRUE(store_->kv_list("ns").has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->kv_list("ns")->size(), 40u);
  // Same stamps across threads: only the first of each stamp is stored.
  size_t ops = 0;
  for (int t = 0; t < 4; ++t) ops += store_->ops_for_room<TestRoomOp>(testing::id16(static_cast<uint8_t>(t)))->size();
  EXPECT_EQ(ops, 10u);
}

// A row a list met as damaged is named by its key index and can be dropped
// by it, so that it is not met again, also after the store opens again;
// the drop leaves every row that reads where it is: one written over the
// damaged row since, one of another namespace under the index named, and
// the namespace's other rows.
TEST_F(StoreTest, ADamagedRowANamedListMetIsDroppedAndNothingThatReads) {
  struct Case {
    const char* name;
    // before_drop runs between the list that names the row and its drop.
    std::function<void(Store&)> before_drop;
    const char* drop_ns;
    bool dropped;
    const char* after;  // the namespace's list after the drop, and after a reopen
  };
  const Case cases[] = {
      {"dropped", nullptr, "ns", true, "[a=1,c=3]"},
      {"written over since", [](Store& s) { ASSERT_TRUE(s.kv_put("ns", as_bytes("b"), as_bytes("2 again")).has_value()); },
       "ns", false, "[a=1,b=2 again,c=3]"},
      {"deleted since", [](Store& s) { ASSERT_TRUE(s.kv_delete("ns", as_bytes("b")).has_value()); }, "ns", false,
       "[a=1,c=3]"},
      {"named under another namespace", nullptr, "other", false, "[a=1,c=3] 1 damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto open_store = [&] { return Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1)).value(); };
    auto listed = [](Store& store) {
      size_t damaged = 0;
      auto r = store.kv_list("ns", &damaged);
      if (!r) return "error " + show(r.error());
      std::vector<std::string> items;
      for (const KvEntry& e : *r) items.push_back(str(e.key.span()) + "=" + str(e.value.span()));
      std::sort(items.begin(), items.end());
      std::string out;
      for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
      return "[" + out + "]" + (damaged == 0 ? "" : " " + std::to_string(damaged) + " damaged");
    };
    Index named{};
    {
      auto store = open_store();
      for (const char* k : {"a", "b", "c"}) {
        const std::string v(1, static_cast<char>('1' + (k[0] - 'a')));
        ASSERT_TRUE(store->kv_put("ns", as_bytes(k), as_bytes(v)).has_value());
      }
      ASSERT_TRUE(store->kv_put("other", as_bytes("x"), as_bytes("9")).has_value());
      named = store->kv_key_index("ns", as_bytes("b"));
      RawDb raw(dir / "identity-0.db");
      ASSERT_TRUE(raw.exec("UPDATE kv SET payload = CAST(substr(payload, 1, 20) || (CASE WHEN substr(payload, 21, 1) "
                           "= x'00' THEN x'01' ELSE x'00' END) || substr(payload, 22) AS BLOB) WHERE key_index = " +
                           hex_lit(named)));
      size_t damaged = 0;
      std::vector<Index> rows;
      auto r = store->kv_list("ns", &damaged, &rows);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), 2u);
      EXPECT_EQ(damaged, 1u);
      ASSERT_EQ(rows, std::vector<Index>{named}) << "the damaged row is named by its key index";
      std::vector<Index> none{named};
      ASSERT_TRUE(store->kv_list("other", nullptr, &none).has_value());
      EXPECT_TRUE(none.empty()) << "a list that met no damage names none";
      if (c.before_drop) c.before_drop(*store);
      auto drop = store->kv_drop_damaged(c.drop_ns, named);
      ASSERT_TRUE(drop.has_value()) << show(drop);
      EXPECT_EQ(*drop, c.dropped);
      EXPECT_EQ(listed(*store), c.after);
      auto again = store->kv_drop_damaged("ns", store->kv_key_index("ns", as_bytes("a")));
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(*again) << "a row that reads is never dropped";
    }
    auto store = open_store();
    EXPECT_EQ(listed(*store), c.after) << "after the store opens again";
    const bool still_damaged = std::string(c.after).find("damaged") != std::string::npos;
    EXPECT_EQ(store->damage_met(), still_damaged ? 1u : 0u) << "a dropped row is not met again";
    auto other = store->kv_get("other", as_bytes("x"));
    ASSERT_TRUE(other.has_value() && other->has_value());
    EXPECT_EQ(str((*other)->span()), "9");
  }
}

TEST_F(StoreTest, AListThatDropsWhatItMetCountsEachDamagedRowOnce) {
  TempDir dir;
  auto open_store = [&] { return Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, key_of(1)).value(); };
  {
    auto store = open_store();
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(store->kv_put("ns", as_bytes(k), as_bytes(k)).has_value());
    ASSERT_TRUE(store->kv_put("other", as_bytes("b"), as_bytes("9")).has_value());
    RawDb raw(dir / "identity-0.db");
    for (const char* k : {"a", "c"}) {
      ASSERT_TRUE(raw.exec("UPDATE kv SET payload = CAST(substr(payload, 1, 20) || (CASE WHEN substr(payload, 21, 1) "
                           "= x'00' THEN x'01' ELSE x'00' END) || substr(payload, 22) AS BLOB) WHERE key_index = " +
                           hex_lit(store->kv_key_index("ns", as_bytes(k)))));
    }
    auto first = store->kv_list_dropping_damaged("ns");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(str((*first)[0].key.span()), "b");
    EXPECT_EQ(store->damage_met(), 2u) << "each damaged row is counted at the read that met it";
    auto second = store->kv_list_dropping_damaged("ns");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size(), 1u);
    EXPECT_EQ(store->damage_met(), 2u) << "and not again at the next read";
  }
  auto store = open_store();
  size_t damaged = 0;
  auto listed = store->kv_list("ns", &damaged);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(damaged, 0u) << "nor after the store opens again";
  auto other = store->kv_get("other", as_bytes("b"));
  ASSERT_TRUE(other.has_value() && other->has_value()) << "another namespace keeps its rows";
}

}  // namespace
}  // namespace orv::storage
