// The rooms area against a real engine and its real encrypted store: the
// clock record, room reads under the session lock, message lookups and
// emoji picks resolved through a test server source.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "core/engine/hub/events.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using namespace rooms::testing;
using engine::testing::EngineWorld;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, ByteView bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
}

TEST(RoomClock, AbsentSavedAndDamaged) {
  EngineWorld w;
  UnlockedSession* s = w.unlock();
  auto fresh = load_hlc(*s);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, (records::HlcState{s->identity().device_id, 0, 0}));

  const records::HlcState saved{s->identity().device_id, 1'700'000'000'123, 4};
  ASSERT_TRUE(save_hlc(*s, saved).has_value());
  auto back = load_hlc(*s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, saved);

  // A batch lands the clock like save_hlc does.
  storage::WriteBatch batch;
  put_hlc(batch, records::HlcState{s->identity().device_id, 9, 9});
  ASSERT_TRUE(s->identity().store->commit_batch(batch).has_value());
  EXPECT_EQ(load_hlc(*s)->wall_ms, 9u);

  const Bytes good = saved.to_versioned();
  struct Case {
    const char* why;
    Bytes value;
  };
  Bytes plus_one = good;
  plus_one.push_back(0);
  Bytes version_2 = good;
  version_2[0] = 2;
  const std::vector<Case> cases = {
      {"empty", Bytes{}},
      {"another version", version_2},
      {"a byte too many", plus_one},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
  };
  // A damaged record is worked out again from the stored operations: this
  // device's own and one it merged from another, in two rooms, so the next
  // stamp passes every stamp spent. It is saved, and the damage counted.
  {
    storage::WriteBatch ops;
    records::RoomOp own = message(stamp(5'000, 3, 1), 0xA1, "own");
    own.stamp.device = s->identity().device_id;
    storage::batch_op(ops, own);
    records::RoomOp theirs = message(stamp(7'000, 1, 9), 0xB1, "theirs");
    theirs.room = id16(0x72);
    storage::batch_op(ops, theirs);
    ASSERT_TRUE(s->identity().store->commit_batch(ops).has_value());
  }
  const records::HlcState rebuilt{s->identity().device_id, 7'000, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(s->identity().store->kv_put(kDmMetaNamespace, as_bytes(kHlcKey), c.value).has_value());
    const uint64_t damage = s->identity().store->damage_met();
    auto got = load_hlc(*s);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, rebuilt);
    EXPECT_EQ(s->identity().store->damage_met(), damage + 1);
    auto read = s->identity().store->kv_get(kDmMetaNamespace, as_bytes(kHlcKey));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(records::HlcState::from_versioned((*read)->span()).value(), rebuilt) << "saved over the damage";
  }
}

TEST(RoomRead, LockedEmptyAndOrdered) {
  EngineWorld w;
  const auto room = kRoom;
  auto locked = load_room_messages(*w.engine, room);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().kind(), records::EngineErrorKind::kNoVault);

  UnlockedSession* s = w.unlock();
  auto empty = load_room_messages(*w.engine, room);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  storage::Store& store = *s->identity().store;
  const auto m1 = message(stamp(10, 1, 1), 0xA1, "second");
  const auto m0 = message(stamp(10, 0, 1), 0xA1, "first");
  ASSERT_TRUE(store.append_op(m1).has_value());
  ASSERT_TRUE(store.append_op(m0).has_value());
  ASSERT_TRUE(store.append_op(react(stamp(11, 0, 2), 0xB2, rooms::message_id(m0.stamp), "+1")).has_value());
  auto list = load_room_messages(*w.engine, room);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].content->text, "first");
  EXPECT_EQ((*list)[1].content->text, "second");
  EXPECT_EQ((*list)[0].reactions.at("+1").size(), 1u);

  // find_room_message answers what the list holds for the id.
  auto found = w.with_session([&](UnlockedSession& u) { return find_room_message(u, room, rooms::message_id(m1.stamp)); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(describe(*found), describe((*list)[1]));
  auto missing = w.with_session([&](UnlockedSession& u) { return find_room_message(u, room, id16(0x99)); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // Locked again after a session: the vault file exists now.
  {
    SessionGuard g = w.engine->lock_session();
    w.engine->drop_unlocked_session(g);
  }
  auto relocked = load_room_messages(*w.engine, room);
  ASSERT_FALSE(relocked.has_value());
  EXPECT_EQ(relocked.error(), EngineError::locked());
}

// Room reads fold in memory the session keeps from one read to the next;
// whatever was read before, larger or smaller, each read answers what a
// fresh fold of the stored rows answers, and between reads the memory holds
// no operation. Locking drops it.
TEST(RoomRead, KeptFoldMemoryReadsAsAFreshFold) {
  EngineWorld w;
  UnlockedSession* s = w.unlock();
  storage::Store& store = *s->identity().store;
  const Id16 big = id16(0x71), small = id16(0x72), none = id16(0x73);
  std::vector<records::RoomOp> ops;
  for (uint32_t i = 0; i < 300; ++i) {
    const records::RoomOp m = message(stamp(100 + i, 0, 1 + i % 3), 0xA1 + i % 3, "big " + std::to_string(i));
    ops.push_back(m);
    const Id16 target = rooms::message_id(m.stamp);
    if (i % 3 == 0) ops.push_back(react(stamp(100 + i, 1, 2), 0xB2, target, i % 2 ? "+1" : "heart"));
    if (i % 5 == 0) ops.push_back(edit(stamp(100 + i, 2, 1 + i % 3), 0xA1 + i % 3, target, "edited"));
    if (i % 7 == 0) ops.push_back(del(stamp(100 + i, 3, 1 + i % 3), 0xA1 + i % 3, target));
  }
  for (records::RoomOp& o : ops) o.room = big;
  for (const auto& o : ops) ASSERT_TRUE(store.append_op(o).has_value());
  records::RoomOp lone = message(stamp(5, 0, 3), 0xA3, "alone");
  lone.room = small;
  ASSERT_TRUE(store.append_op(lone).has_value());

  const auto fresh_list = [&](const Id16& room) {
    return describe(rooms::room_messages_by_stamp(rooms::fold_ops(store.ops_for_room<records::RoomOp>(room).value())));
  };
  const auto fresh_heads = [&](const Id16& room) {
    return rooms::message_heads_by_stamp(rooms::fold_ops(store.ops_for_room<records::RoomOp>(room).value()));
  };
  const auto same_heads = [](const std::vector<rooms::MessageHead>& a, const std::vector<rooms::MessageHead>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].id != b[i].id || a[i].author != b[i].author || !(a[i].stamp == b[i].stamp) ||
          a[i].deleted != b[i].deleted) {
        return false;
      }
    }
    return true;
  };
  struct Case {
    const char* why;
    Id16 room;
    std::optional<records::RoomOp> stored_first;
  };
  records::RoomOp late_edit = edit(stamp(9'000, 0, 1), 0xA1, rooms::message_id(ops[0].stamp), "late edit");
  late_edit.room = big;
  const std::vector<Case> cases = {
      {"a large room into fresh memory", big, std::nullopt},
      {"a small room after the large one", small, std::nullopt},
      {"the large room again, after an edit", big, late_edit},
      {"a room with no operations", none, std::nullopt},
      {"the large room once more", big, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.stored_first) {
      ASSERT_TRUE(store.append_op(*c.stored_first).has_value());
    }
    auto list = load_room_messages(*w.engine, c.room);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(describe(*list), fresh_list(c.room));
    auto heads = load_room_heads(*w.engine, c.room);
    ASSERT_TRUE(heads.has_value());
    EXPECT_TRUE(same_heads(*heads, fresh_heads(c.room)));
    // find_room_message folds in the same memory.
    for (size_t at : {size_t{0}, list->size() / 2, list->size() - 1}) {
      if (list->empty()) break;
      const RoomMessage& m = (*list)[at];
      auto found = w.with_session([&](UnlockedSession& u) { return find_room_message(u, c.room, m.id); });
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(describe(*found), describe(m));
    }
    ASSERT_NE(s->room_fold_memory(), nullptr);
    const rooms::RoomFold& kept = s->room_fold_memory()->fold;
    EXPECT_TRUE(kept.ops.empty() && kept.earlier.empty() && kept.seen.size() == 0 && kept.messages.empty());
  }

  {
    SessionGuard g = w.engine->lock_session();
    w.engine->drop_unlocked_session(g);
  }
  EXPECT_EQ(w.unlock()->room_fold_memory(), nullptr);
}

// CountingServers holds fixed registries and counts how often each is read.
class CountingServers final : public ServerEmojiSource {
 public:
  EngineResult<std::optional<std::vector<ServerEmojiEntry>>> registry(UnlockedSession&, const Id16& server) override {
    ++reads[server];
    auto it = held.find(server);
    if (it == held.end()) return std::optional<std::vector<ServerEmojiEntry>>();
    return std::optional(it->second);
  }
  std::map<Id16, std::vector<ServerEmojiEntry>> held;
  std::map<Id16, int> reads;
};

// A room with one damaged row reads as the rest of the room, on every path
// that reads it; the page's read counts the row left out every time, and
// the page hears of it once in a session, by one RoomChanged for the room
// from the first read it asks for, and a new session tells it once again.
TEST(RoomRead, ADamagedRowCostsOnlyItselfAndIsToldOnceASession) {
  EngineWorld w;
  UnlockedSession* s = w.unlock();
  const Id16 other = id16(0x71);
  constexpr uint64_t kDamagedAt = 107;
  std::string want;  // the wall times of the messages that still read
  for (uint64_t at = 100; at < 130; ++at) {
    ASSERT_TRUE(s->identity().store->append_op(message(stamp(at, 0, 1), 0xA1, "at " + std::to_string(at))).has_value());
    if (at != kDamagedAt) want += (want.empty() ? "" : ",") + std::to_string(at);
  }
  records::RoomOp elsewhere = message(stamp(200, 0, 1), 0xA1, "other room");
  elsewhere.room = other;
  ASSERT_TRUE(s->identity().store->append_op(elsewhere).has_value());

  // One byte of the row's sealed payload changes, through a second
  // connection to the same file; nothing else does.
  const storage::Index row = s->identity().store->op_id_index(storage::make_op_id(kDamagedAt, 0, id16(1)));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((w.dir.path() + "/" + storage::Store::db_file_name(0)).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE ops SET payload = CAST(substr(payload, 1, 9) || (CASE WHEN substr(payload, "
                                 "10, 1) = x'00' THEN x'01' ELSE x'00' END) || substr(payload, 11) AS BLOB) WHERE "
                                 "id_index = ?1",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  auto times = [](const auto& list) {
    std::string out;
    for (const auto& m : list) out += (out.empty() ? "" : ",") + std::to_string(m.stamp.wall_ms);
    return out;
  };
  struct Read {
    const char* why;
    std::function<std::string()> read;
    std::string want;
    size_t told;  // RoomChanged events for the room the read raised
  };
  // list_of renders the page's read of a room as its wall times and the
  // rows it left out: "100,101; 1 left out".
  const auto list_of = [&](const Id16& of) {
    auto list = load_room_message_list(*w.engine, of);
    if (!list) return std::string(list.error().code());
    std::string out;
    for (uint32_t i = 0; i < list->rows.size(); ++i) {
      const MessageList::Row& r = list->rows[list->order.empty() ? i : list->order[i]];
      out += (out.empty() ? "" : ",") + std::to_string(r.stamp.wall_ms);
    }
    return out + "; " + std::to_string(list->unreadable) + " left out";
  };
  const auto list_read = [&] { return list_of(kRoom); };
  const std::string listed = want + "; 1 left out";
  const auto heads_read = [&] {
    auto heads = load_room_heads(*w.engine, kRoom);
    return heads ? times(*heads) : std::string(heads.error().code());
  };
  const auto messages_read = [&] {
    auto list = load_room_messages(*w.engine, kRoom);
    return list ? times(*list) : std::string(list.error().code());
  };
  const auto find = [&](uint64_t at) {
    return [&w, at] {
      auto found = w.with_session(
          [&](UnlockedSession& u) { return find_room_message(u, kRoom, rooms::message_id(stamp(at, 0, 1))); });
      if (!found) return std::string(found.error().code());
      return *found ? (*found)->content->text : std::string("none");
    };
  };
  const auto new_session = [&] {
    {
      SessionGuard g = w.engine->lock_session();
      w.engine->drop_unlocked_session(g);
    }
    w.unlock();
    return std::string("unlocked");
  };
  const Read reads[] = {
      {"the page's first read lists the rest and tells", list_read, listed, 1},
      {"the same read again counts the row and raises nothing more", list_read, listed, 0},
      {"the summaries' read", heads_read, want, 0},
      {"a whole read", messages_read, want, 0},
      {"a lookup finds its neighbour", find(kDamagedAt + 1), "at 108", 0},
      {"a lookup of the damaged message finds nothing", find(kDamagedAt), "none", 0},
      {"another room is whole", [&] { return list_of(other); }, "200; 0 left out", 0},
      {"a new session", new_session, "unlocked", 0},
      {"its first read tells once more", heads_read, want, 1},
      {"and no more", list_read, listed, 0},
  };
  auto sub = subscribe_engine_events(*w.engine);
  for (const Read& r : reads) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.read(), r.want);
    size_t told = 0, others = 0;
    for (auto got = sub.try_recv(); got.has_value(); got = sub.try_recv()) {
      const auto* e = std::get_if<EngineEvent>(&*got);
      ASSERT_NE(e, nullptr) << "no event may be lost";
      const auto* changed = std::get_if<event::RoomChanged>(e);
      ++(changed != nullptr && changed->room == kRoom ? told : others);
    }
    EXPECT_EQ(told, r.told);
    EXPECT_EQ(others, 0u);
  }
}

// One byte changed in copies of a real store file at points spread across
// it (and the file cut to half), opened the way an unlock opens it: the
// identity either opens or fails with StoreDamaged, never Storage (whose
// text is about the disk), and each room's page read either lists what
// reads and counts every message it leaves out, or fails with StoreDamaged.
TEST(RoomRead, DamageAnywhereInTheFileIsToldAsDamage) {
  EngineWorld w;
  UnlockedSession* s = w.unlock();
  const Id16 other = id16(0x71);
  constexpr uint64_t kInRoom = 400;
  constexpr uint64_t kInOther = 60;
  {
    storage::WriteBatch batch;
    for (uint64_t at = 0; at < kInRoom; ++at) {
      storage::batch_op(batch, message(stamp(1000 + 2 * at, 0, 1), 0xA1, "message " + std::to_string(at)));
    }
    for (uint64_t at = 0; at < kInOther; ++at) {
      records::RoomOp op = message(stamp(1001 + 2 * at, 0, 1), 0xA1, "elsewhere " + std::to_string(at));
      op.room = other;
      storage::batch_op(batch, op);
    }
    ASSERT_TRUE(s->identity().store->commit_batch(batch).has_value());
  }
  const auto drop = [&] {
    SessionGuard g = w.engine->lock_session();
    w.engine->drop_unlocked_session(g);
  };
  drop();  // closes the store: its log is checkpointed into the file
  const std::string path = w.dir.path() + "/" + storage::Store::db_file_name(0);
  const Bytes original = read_file(path);
  ASSERT_GT(original.size(), 40'000u);

  struct Case {
    const char* why;
    double at;  // where the byte is, as a share of the file; negative: cut the file to half
  };
  const Case cases[] = {
      {"the header", 20.0 / static_cast<double>(original.size())},
      {"at 4%", 0.04}, {"at 13%", 0.13}, {"at 30%", 0.30}, {"at 38%", 0.38}, {"at 50%", 0.50},
      {"at 63%", 0.63}, {"at 70%", 0.70}, {"at 79%", 0.79}, {"at 88%", 0.88}, {"at 90%", 0.90},
      {"at 96%", 0.96}, {"in the last page", 1.0 - 1500.0 / static_cast<double>(original.size())},
      {"cut to half", -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes file = original;
    if (c.at < 0) {
      file.resize(file.size() / 2);
    } else {
      file[static_cast<size_t>(c.at * static_cast<double>(file.size()))] ^= 0x5a;
    }
    write_file(path, file);
    auto opened = storage::open_vault_with_password(w.engine->file_system(), w.dir.path(), "password");
    ASSERT_TRUE(opened.has_value());
    storage::VaultRecord record = std::move(opened->record);
    auto id = identity::open_identity(w.engine->file_system(), w.dir.path(), opened->vault_key, record, 0);
    if (!id) {
      EXPECT_EQ(id.error().code(), "store_damaged");
      continue;
    }
    {
      SessionGuard g = w.engine->lock_session();
      w.engine->install_session(g, UnlockedSession(std::move(opened->vault_key), std::move(record), std::move(*id)));
    }
    for (const auto& [room, n] : {std::pair{kRoom, kInRoom}, std::pair{other, kInOther}}) {
      auto list = load_room_message_list(*w.engine, room);
      if (!list) {
        EXPECT_EQ(list.error().code(), "store_damaged");
        continue;
      }
      EXPECT_GE(list->rows.size() + list->unreadable, n)
          << list->rows.size() << " listed, " << list->unreadable << " left out";
      if (list->rows.size() == n) {
        EXPECT_EQ(list->unreadable, 0u);
      }
    }
    drop();
  }
}

TEST(EmojiPicks, OneReadPerServerAndExactNames) {
  EngineWorld w;
  CountingServers servers;
  const Id16 server = id16(0xAB);
  servers.held[server] = {
      {id16(0x01), records::CustomEmojiEntry{"wave", true, false, key32(1)}},
      {id16(0x02), records::CustomEmojiEntry{"party", false, true, key32(2)}},
      {id16(0x03), records::CustomEmojiEntry{"party", false, false, key32(3)}},
  };
  servers.held[id16(0xCD)] = {};

  // No picks: nothing touched, not even the lock (the engine is locked).
  auto none = resolve_emoji_pick(*w.engine, {}, servers);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(servers.reads.empty());
  const std::vector<EmojiPick> one = {{"abababababababababababababababab", "wave"}};
  auto locked = resolve_emoji_pick(*w.engine, one, servers);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), EngineError::no_vault());

  w.unlock();
  const std::vector<EmojiPick> picks = {{"abababababababababababababababab", "party"},
                                        {"ABABABABABABABABABABABABABABABAB", "wave"}};
  auto got = resolve_emoji_pick(*w.engine, picks, servers);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (records::EmojiUse{"party", records::CustomEmojiRef{server, id16(0x02), false, true}}))
      << "the first entry in id order";
  EXPECT_EQ((*got)[1], (records::EmojiUse{"wave", records::CustomEmojiRef{server, id16(0x01), true, false}}));
  EXPECT_EQ(servers.reads[server], 1) << "both cases of hex name one server, read once";

  struct Case {
    const char* why;
    std::vector<EmojiPick> picks;
    EngineError want;
  };
  const std::vector<Case> cases = {
      {"a shortcode differing only in case", {{"abababababababababababababababab", "Wave"}},
       EngineError::invalid_input("emoji")},
      {"a shortcode with a space", {{"abababababababababababababababab", "wave "}}, EngineError::invalid_input("emoji")},
      {"an empty registry", {{"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd", "wave"}}, EngineError::invalid_input("emoji")},
      {"31 hex digits", {{"abababababababababababababababa", "wave"}}, EngineError::invalid_input("server")},
      {"a server the device does not hold", {{"efefefefefefefefefefefefefefefef", "wave"}},
       EngineError::invalid_input("server")},
      {"a good pick then a bad one fails whole",
       {{"abababababababababababababababab", "wave"}, {"abababababababababababababababab", "nope"}},
       EngineError::invalid_input("emoji")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = resolve_emoji_pick(*w.engine, c.picks, servers);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }

  // Without servers wired in, every pick names an unknown server.
  NoServers no_servers;
  auto unwired = resolve_emoji_pick(*w.engine, one, no_servers);
  ASSERT_FALSE(unwired.has_value());
  EXPECT_EQ(unwired.error(), EngineError::invalid_input("server"));
}

}  // namespace
}  // namespace orv::engine
