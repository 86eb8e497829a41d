// The store's change mark, a room folded as its rows are opened, and rows
// opened many at once, on real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fs/fs.h"
#include "core/storage/store.h"
#include "core/storage/test_support.h"

namespace orv::storage {
namespace {

using testing::make_op;
using testing::TempDir;
using testing::TestRoomOp;

Key32 root_key() {
  Key32 k;
  std::memset(k.data(), 1, 32);
  return k;
}

std::unique_ptr<Store> open_store(const TempDir& dir) {
  auto s = Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, root_key());
  EXPECT_TRUE(s.has_value());
  return s ? std::move(s).value() : nullptr;
}

// exec runs sql on a plain connection of its own to the file.
void exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(StoreChangeMarkTest, MovesWithEveryWriteToTheFileAndWithNoRead) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->kv_put("ns", as_bytes("kept"), as_bytes("v")).has_value());
  ASSERT_TRUE(store->append_op(make_op(1, 1000, "first")).has_value());

  struct Case {
    const char* why;
    bool moves;
    std::function<void()> step;
  };
  const std::vector<Case> cases = {
      {"a read of an entry", false, [&] { EXPECT_TRUE(store->kv_get("ns", as_bytes("kept")).has_value()); }},
      {"a listing", false, [&] { EXPECT_TRUE(store->kv_list("ns").has_value()); }},
      {"a room read", false, [&] { EXPECT_TRUE(store->ops_for_room<TestRoomOp>(testing::id16(1)).has_value()); }},
      {"a put", true, [&] { EXPECT_TRUE(store->kv_put("ns", as_bytes("new"), as_bytes("v")).has_value()); }},
      {"a put of the same value again", true,
       [&] { EXPECT_TRUE(store->kv_put("ns", as_bytes("new"), as_bytes("v")).has_value()); }},
      {"a delete", true, [&] { EXPECT_TRUE(store->kv_delete("ns", as_bytes("new")).has_value()); }},
      {"an operation appended", true, [&] { EXPECT_TRUE(store->append_op(make_op(1, 1001, "second")).has_value()); }},
      {"a batch", true,
       [&] {
         WriteBatch batch;
         batch.add_put("ns", as_bytes("batched"), as_bytes("v"));
         batch.add_delete("ns", as_bytes("kept"));
         EXPECT_TRUE(store->commit_batch(batch).has_value());
       }},
      {"a second store on the same file writes", true,
       [&] {
         auto beside = open_store(dir);
         ASSERT_TRUE(beside);
         EXPECT_TRUE(beside->kv_put("ns", as_bytes("beside"), as_bytes("v")).has_value());
       }},
      {"another connection writes", true,
       [&] { exec(dir / "identity-0.db", "INSERT INTO kv VALUES (x'00', x'00', x'00', x'00')"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto before = store->change_mark();
    ASSERT_TRUE(before.has_value());
    c.step();
    auto after = store->change_mark();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after == *before, !c.moves);
  }
}

// fold_of renders a room folded by read_room_ops as "wall_ms=body,..." and
// the rows it counted as not read.
std::string fold_of(Store& store, uint8_t room) {
  size_t unreadable = 0;
  auto folded = store.read_room_ops<TestRoomOp, std::map<uint64_t, std::string>>(
      testing::id16(room),
      [](std::map<uint64_t, std::string>& m, const TestRoomOp& op) {
        m[op.stamp.wall_ms] = std::string(op.body.begin(), op.body.end());
      },
      &unreadable);
  if (!folded) return "error";
  std::string out;
  for (const auto& [wall, body] : *folded) out += std::to_string(wall) + "=" + body + ",";
  return out + " " + std::to_string(unreadable) + " not read";
}

// list_of renders the same room as ops_for_room gives it.
std::string list_of(Store& store, uint8_t room) {
  size_t unreadable = 0;
  auto ops = store.ops_for_room<TestRoomOp>(testing::id16(room), &unreadable);
  if (!ops) return "error";
  std::map<uint64_t, std::string> m;
  for (const TestRoomOp& op : *ops) m[op.stamp.wall_ms] = std::string(op.body.begin(), op.body.end());
  std::string out;
  for (const auto& [wall, body] : m) out += std::to_string(wall) + "=" + body + ",";
  return out + " " + std::to_string(unreadable) + " not read";
}

TEST(StoreFoldAsOpenedTest, FoldsWhatTheRoomReadGivesHealthyOrDamaged) {
  // The room of four rows, as the file names it.
  const std::string room_rows = "room_index = (SELECT room_index FROM ops GROUP BY room_index HAVING count(*) = 4)";
  struct Case {
    const char* why;
    // damage: sql run on the file once the rows are written; empty for none.
    std::string damage;
    size_t read;
    size_t not_read;
  };
  const Case cases[] = {
      {"a healthy room", "", 4, 0},
      {"one row's payload changed",
       "UPDATE ops SET payload = zeroblob(length(payload)) WHERE id_index = (SELECT min(id_index) FROM ops WHERE " +
           room_rows + ")",
       3, 1},
      {"the room's count lost, so the room is read again over the whole table", "DELETE FROM room_counts", 4, 0},
      {"the count lost and a row changed", "DELETE FROM room_counts; UPDATE ops SET nonce = zeroblob(24) WHERE "
                                           "id_index = (SELECT max(id_index) FROM ops WHERE " + room_rows + ")",
       3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    {
      auto store = open_store(dir);
      ASSERT_TRUE(store);
      WriteBatch batch;
      for (uint64_t i = 0; i < 4; ++i) batch_op(batch, make_op(1, 1000 + i, "m" + std::to_string(i)));
      batch_op(batch, make_op(2, 5000, "elsewhere"));
      ASSERT_TRUE(store->commit_batch(batch).has_value());
    }
    if (!c.damage.empty()) exec(dir / "identity-0.db", c.damage);
    auto store = open_store(dir);
    ASSERT_TRUE(store);
    const std::string folded = fold_of(*store, 1);
    EXPECT_EQ(folded, list_of(*store, 1)) << "the fold holds what the read gives";
    size_t entries = 0;
    for (char ch : folded) entries += ch == '=' ? 1 : 0;
    EXPECT_EQ(entries, c.read) << folded;
    EXPECT_TRUE(folded.ends_with(" " + std::to_string(c.not_read) + " not read")) << folded;
    EXPECT_EQ(fold_of(*store, 2), "5000=elsewhere, 0 not read");
  }
}

// Rows are opened up to sixteen at once where the processor allows; a read
// gives what opening each row as it is stepped gives, whichever rows of a
// set are damaged, and however damaged: a text changed (in a short row, in
// one too long to share the rounds), a nonce of the wrong size, an empty
// sealed text. A room and a namespace of 40 rows each, damaged at rows of
// their own stepping order (by row index), so damage falls at the first
// and the last of a set of lanes as well as amid one.
TEST(StoreManyAtOnceTest, ReadsGiveWhatRowByRowOpeningGives) {
  enum class Harm { kText, kNonce, kEmpty };
  struct Case {
    const char* why;
    std::vector<std::pair<size_t, Harm>> harmed;  // (place in stepping order, how)
  };
  const Case cases[] = {
      {"no row damaged", {}},
      {"texts changed at both ends of the first two sets and at the end",
       {{0, Harm::kText}, {15, Harm::kText}, {16, Harm::kText}, {31, Harm::kText}, {39, Harm::kText}}},
      {"a nonce of the wrong size between two changed texts",
       {{19, Harm::kText}, {20, Harm::kNonce}, {21, Harm::kText}}},
      {"an empty sealed text and a nonce of the wrong size", {{5, Harm::kEmpty}, {33, Harm::kNonce}}},
  };
  constexpr size_t kRows = 40;
  // Every seventh row is longer than the rounds are shared for.
  auto body_of = [](size_t i) { return i % 7 == 3 ? std::string(600, 'L') : "m" + std::to_string(i); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    std::vector<Index> op_rows, kv_rows;
    {
      auto store = open_store(dir);
      ASSERT_TRUE(store);
      WriteBatch batch;
      for (size_t i = 0; i < kRows; ++i) {
        batch_op(batch, make_op(1, 1000 + i, body_of(i)));
        batch_put(batch, "ns", as_bytes("k" + std::to_string(i)), as_bytes(body_of(i)));
        op_rows.push_back(store->op_id_index(make_op_id(1000 + i, 1, testing::id16(0xd0))));
        kv_rows.push_back(store->kv_key_index("ns", as_bytes("k" + std::to_string(i))));
      }
      batch_op(batch, make_op(2, 5000, "elsewhere"));
      ASSERT_TRUE(store->commit_batch(batch).has_value());
    }
    // Which op or entry stands at each place of the stepping order.
    auto order = [](const std::vector<Index>& rows) {
      std::vector<size_t> at(rows.size());
      for (size_t i = 0; i < at.size(); ++i) at[i] = i;
      std::sort(at.begin(), at.end(), [&](size_t a, size_t b) { return rows[a] < rows[b]; });
      return at;
    };
    const std::vector<size_t> op_at = order(op_rows), kv_at = order(kv_rows);
    std::string sql;
    std::vector<bool> op_harmed(kRows, false), kv_harmed(kRows, false);
    std::vector<Index> kv_named;
    for (const auto& [place, harm] : c.harmed) {
      const std::string set = harm == Harm::kText    ? "payload = zeroblob(length(payload))"
                              : harm == Harm::kNonce ? "nonce = zeroblob(23)"
                                                     : "payload = zeroblob(16)";
      sql += "UPDATE ops SET " + set + " WHERE id_index = x'" + hex_encode(op_rows[op_at[place]]) + "';";
      sql += "UPDATE kv SET " + set + " WHERE key_index = x'" + hex_encode(kv_rows[kv_at[place]]) + "';";
      op_harmed[op_at[place]] = true;
      kv_harmed[kv_at[place]] = true;
      kv_named.push_back(kv_rows[kv_at[place]]);
    }
    if (!sql.empty()) exec(dir / "identity-0.db", sql);
    std::sort(kv_named.begin(), kv_named.end());

    std::string want_room, want_ns;
    std::map<uint64_t, std::string> sound_ops;
    std::map<std::string, std::string> sound_entries;
    for (size_t i = 0; i < kRows; ++i) {
      if (!op_harmed[i]) sound_ops[1000 + i] = body_of(i);
      if (!kv_harmed[i]) sound_entries["k" + std::to_string(i)] = body_of(i);
    }
    for (const auto& [wall, body] : sound_ops) want_room += std::to_string(wall) + "=" + body + ",";
    want_room += " " + std::to_string(c.harmed.size()) + " not read";

    auto store = open_store(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(fold_of(*store, 1), want_room);
    EXPECT_EQ(list_of(*store, 1), want_room);
    EXPECT_EQ(fold_of(*store, 2), "5000=elsewhere, 0 not read");

    size_t damaged = 0;
    std::vector<Index> named;
    auto listed = store->kv_list("ns", &damaged, &named);
    ASSERT_TRUE(listed.has_value());
    std::map<std::string, std::string> entries;
    for (const KvEntry& e : *listed) {
      entries[std::string(e.key.span().begin(), e.key.span().end())] =
          std::string(e.value.span().begin(), e.value.span().end());
    }
    EXPECT_EQ(entries, sound_entries);
    EXPECT_EQ(damaged, c.harmed.size());
    EXPECT_EQ(named, kv_named);
  }
}

}  // namespace
}  // namespace orv::storage
