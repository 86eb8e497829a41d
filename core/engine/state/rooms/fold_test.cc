// The room fold: what each kind of operation makes of a message, whatever
// the order of arrival, and one convergence check over a busy room's mixed
// history applied in many orders, directly, through a real store and
// through the pass cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/engine/room_logic/fold.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/fs/fs.h"
#include "core/storage/store.h"
#include "core/storage/test_support.h"

namespace orv::engine::rooms {
namespace {

using namespace testing;

constexpr uint8_t kAlice = 0xA1, kBob = 0xB2, kCarol = 0xC3;

RoomFold fold_all(const std::vector<records::RoomOp>& ops) {
  RoomFold f;
  for (const auto& o : ops) apply_room_op(f, o);
  return f;
}

// Each scenario is applied forwards and backwards: the fold must not care.
TEST(RoomFold, EachOperationKindInEitherOrder) {
  const auto m1 = stamp(1000, 0, 0x01);
  const auto id = message_id(m1);
  const auto custom = records::CustomEmojiRef{id16(0x5E), id16(0xE1), true, false};
  const auto custom2 = records::CustomEmojiRef{id16(0x5E), id16(0xE2), false, false};
  const std::string base = short_hex(id) + " by a1a1 @1000.0.0101";
  struct Case {
    const char* why;
    std::vector<records::RoomOp> ops;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a message alone", {message(m1, kAlice, "hi")}, base + " \"hi\""},
      {"the author's latest edit wins whatever came first",
       {edit(stamp(1003, 0, 1), kAlice, id, "third"), message(m1, kAlice, "hi"), edit(stamp(1002, 0, 1), kAlice, id, "second")},
       base + " \"third\" edited"},
      {"someone else's edit is never shown and sets nothing",
       {message(m1, kAlice, "hi"), edit(stamp(1005, 0, 2), kBob, id, "forged")}, base + " \"hi\""},
      {"the author's delete hides the text even when older than the message",
       {message(m1, kAlice, "hi"), del(stamp(999, 0, 1), kAlice, id)}, base + " deleted"},
      {"a deleted message still says it was edited",
       {message(m1, kAlice, "hi"), edit(stamp(1001, 0, 1), kAlice, id, "x"), del(stamp(1002, 0, 1), kAlice, id)},
       base + " deleted edited"},
      {"someone else's delete changes nothing", {message(m1, kAlice, "hi"), del(stamp(1001, 0, 2), kBob, id)},
       base + " \"hi\""},
      {"React at 5 then Unreact at 3: shown",
       {message(m1, kAlice, "hi"), react(stamp(1005, 0, 2), kBob, id, "+1"), unreact(stamp(1003, 0, 2), kBob, id, "+1")},
       base + " \"hi\" [+1 b2b2]"},
      {"React at 3 then Unreact at 5: gone",
       {message(m1, kAlice, "hi"), react(stamp(1003, 0, 2), kBob, id, "+1"), unreact(stamp(1005, 0, 2), kBob, id, "+1")},
       base + " \"hi\""},
      {"a reaction before its message shows once the message is there",
       {react(stamp(900, 0, 2), kBob, id, "+1"), message(m1, kAlice, "hi")}, base + " \"hi\" [+1 b2b2]"},
      {"the custom emoji is the smallest reactor's that carries one",
       {message(m1, kAlice, "hi"), react(stamp(1001, 0, 2), kBob, id, "party"),
        react(stamp(1002, 0, 3), kCarol, id, "party", custom), react(stamp(1003, 0, 4), 0xD4, id, "party", custom2)},
       base + " \"hi\" [party b2b2 c3c3 d4d4 custom:e1e1]"},
      {"pin and unpin at equal wall and counter: the greater device wins",
       {message(m1, kAlice, "hi"), pin(stamp(1005, 0, 0x09), kBob, id), unpin(stamp(1005, 0, 0x08), kCarol, id)},
       base + " \"hi\" pinned"},
      {"the unpin from the greater device wins",
       {message(m1, kAlice, "hi"), pin(stamp(1005, 0, 0x08), kBob, id), unpin(stamp(1005, 0, 0x09), kCarol, id)},
       base + " \"hi\""},
      {"operations on an unknown message show nowhere",
       {react(stamp(900, 0, 2), kBob, id, "+1"), pin(stamp(901, 0, 2), kBob, id)}, ""},
      {"a reply keeps its target", {message(m1, kAlice, "re", id16(0x77))}, base + " \"re\" reply:7777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<records::RoomOp> backwards(c.ops.rbegin(), c.ops.rend());
    const RoomFold f = fold_all(c.ops);
    EXPECT_EQ(f, fold_all(backwards));
    const std::string got = describe(room_messages_by_stamp(f));
    EXPECT_EQ(got, c.want.empty() ? "" : c.want + "\n");
    EXPECT_EQ(describe(fold_message(f, id)), c.want.empty() ? "none" : c.want);
  }
}

TEST(RoomFold, RepeatsAndCallSignalsChangeNothing) {
  RoomFold f;
  const auto m = message(stamp(10, 0, 1), kAlice, "once");
  EXPECT_TRUE(apply_room_op(f, m));
  const RoomFold once = f;
  EXPECT_FALSE(apply_room_op(f, m));
  // A refused operation handed over to be moved from is left whole.
  records::RoomOp again = m;
  EXPECT_FALSE(apply_room_op(f, std::move(again)));
  EXPECT_EQ(again, m);  // NOLINT(bugprone-use-after-move)
  // A different operation under a stamp already seen is the same stamp.
  EXPECT_FALSE(apply_room_op(f, message(stamp(10, 0, 1), kBob, "impostor")));
  EXPECT_FALSE(apply_room_op(f, op(stamp(11, 0, 1), kAlice,
                                   records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}})));
  EXPECT_EQ(f, once);
  EXPECT_EQ(describe(room_messages_by_stamp(f)), describe(room_messages_by_stamp(once)));
}

// A fold whose messages arrived in stamp order lists them without sorting;
// any other is sorted. Both must give the same list, whatever else the fold
// holds between the messages.
TEST(RoomFold, ListIsOrderedByStamp) {
  const auto zeroth = message(stamp(9, 7, 9), kBob, "zeroth"), first = message(stamp(10, 0, 1), kAlice, "first");
  const auto second = message(stamp(10, 1, 1), kAlice, "second"), third = message(stamp(10, 1, 2), kBob, "third");
  const auto later = stamp(11, 0, 3);
  // A reaction to a message not yet known holds an entry with no view.
  const auto early_react = react(stamp(10, 0, 3), kCarol, message_id(later), "+1");
  struct Case {
    const char* why;
    std::vector<records::RoomOp> ops;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"arrived out of order", {second, first, third, zeroth}, {"zeroth", "first", "second", "third"}},
      {"arrived in order", {zeroth, first, second, third}, {"zeroth", "first", "second", "third"}},
      {"in order around a message not yet known",
       {zeroth, first, early_react, edit(stamp(12, 0, 1), kAlice, message_id(first.stamp), "first, edited"), second},
       {"zeroth", "first, edited", "second"}},
      {"in order, then the message a reaction waited for, then an older one",
       {zeroth, early_react, message(later, kCarol, "later"), first},
       {"zeroth", "first", "later"}},
      {"messages in stamp order, one of them waited for by an earlier reaction",
       {zeroth, early_react, first, message(later, kCarol, "later")},
       {"zeroth", "first", "later"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> texts;
    for (const auto& m : room_messages_by_stamp(fold_all(c.ops))) texts.push_back(m.content->text);
    EXPECT_EQ(texts, c.want);
    std::vector<records::RoomOp> backwards(c.ops.rbegin(), c.ops.rend());
    EXPECT_EQ(describe(room_messages_by_stamp(fold_all(backwards))), describe(room_messages_by_stamp(fold_all(c.ops))));
  }
}

// busy_history is a room of three authors: messages, edits and deletions by
// their authors and by others, a deletion older than its message, reaction
// registers decided both ways, pins and unpins with equal wall and counter,
// operations on messages that come later, and repeats.
std::vector<records::RoomOp> busy_history() {
  const uint8_t authors[] = {kAlice, kBob, kCarol};
  std::vector<records::RoomOp> ops;
  std::vector<records::Id16> ids;
  uint64_t wall = 1'000'000;
  for (int i = 0; i < 60; ++i) {
    const uint8_t a = authors[i % 3];
    const auto s = stamp(wall += 3, static_cast<uint32_t>(i % 2), static_cast<uint8_t>(a & 0x0F));
    ops.push_back(message(s, a, "m" + std::to_string(i), i > 0 ? std::optional(ids[static_cast<size_t>(i - 1)]) : std::nullopt));
    ids.push_back(message_id(s));
  }
  for (int i = 0; i < 60; ++i) {
    const auto& id = ids[static_cast<size_t>(i)];
    const uint8_t author = authors[i % 3];
    const uint8_t other = authors[(i + 1) % 3];
    const uint8_t dev = static_cast<uint8_t>(author & 0x0F), odev = static_cast<uint8_t>(other & 0x0F);
    const uint64_t w = 2'000'000 + static_cast<uint64_t>(i) * 10;
    switch (i % 6) {
      case 0:
        ops.push_back(edit(stamp(w + 1, 0, dev), author, id, "e1-" + std::to_string(i)));
        ops.push_back(edit(stamp(w + 2, 0, dev), author, id, "e2-" + std::to_string(i)));
        ops.push_back(edit(stamp(w + 3, 0, odev), other, id, "forged"));
        break;
      case 1:
        ops.push_back(del(stamp(w, 0, odev), other, id));
        ops.push_back(react(stamp(w + 5, 0, odev), other, id, "+1"));
        ops.push_back(unreact(stamp(w + 3, 0, odev), other, id, "+1"));
        break;
      case 2:
        ops.push_back(del(stamp(10 + static_cast<uint64_t>(i), 0, dev), author, id));  // older than the message
        ops.push_back(react(stamp(w + 3, 0, odev), other, id, "+1"));
        ops.push_back(unreact(stamp(w + 5, 0, odev), other, id, "+1"));
        break;
      case 3:
        ops.push_back(pin(stamp(w + 5, 2, 0x0B), other, id));
        ops.push_back(unpin(stamp(w + 5, 2, 0x0A), author, id));
        ops.push_back(react(stamp(w + 1, 0, dev), author, id, "party",
                            records::CustomEmojiRef{id16(0x5E), id16(static_cast<uint8_t>(i)), false, true}));
        break;
      case 4:
        ops.push_back(pin(stamp(w + 5, 2, 0x0A), other, id));
        ops.push_back(unpin(stamp(w + 5, 2, 0x0B), author, id));
        ops.push_back(react(stamp(w + 1, 0, odev), other, id, "party"));
        break;
      default:
        ops.push_back(edit(stamp(w + 1, 0, dev), author, id, "e-" + std::to_string(i)));
        ops.push_back(del(stamp(w + 2, 0, dev), author, id));
        ops.push_back(react(stamp(w + 3, 0, odev), other, ids[static_cast<size_t>((i + 7) % 60)], "later"));
        break;
    }
  }
  // Operations on messages whose own operation is never stored.
  for (int i = 0; i < 20; ++i) ops.push_back(react(stamp(3'000'000 + static_cast<uint64_t>(i), 0, 1), kAlice, id16(static_cast<uint8_t>(0xE0 + i)), "ghost"));
  // Repeats: the first forty again.
  const std::vector<records::RoomOp> first(ops.begin(), ops.begin() + 40);
  ops.insert(ops.end(), first.begin(), first.end());
  return ops;
}

// heads_from_views is what message_heads_by_stamp must answer: each
// listed view's id, author and stamp, deleted where it has no content.
std::string heads_from_views(const std::vector<RoomMessage>& list) {
  std::string s;
  for (const auto& m : list) {
    s += short_hex(m.id) + " by " + short_hex(m.author) + " @" + std::to_string(m.stamp.wall_ms) + "." +
         std::to_string(m.stamp.counter) + "." + short_hex(m.stamp.device) + (m.content ? "\n" : " deleted\n");
  }
  return s;
}
std::string heads(const RoomFold& f) {
  std::string s;
  for (const auto& h : message_heads_by_stamp(f)) {
    s += short_hex(h.id) + " by " + short_hex(h.author) + " @" + std::to_string(h.stamp.wall_ms) + "." +
         std::to_string(h.stamp.counter) + "." + short_hex(h.stamp.device) + (h.deleted ? " deleted\n" : "\n");
  }
  return s;
}

TEST(RoomFold, BusyHistoryConvergesInEveryOrder) {
  std::vector<records::RoomOp> ops = busy_history();
  ASSERT_GE(ops.size(), 290u);
  const RoomFold reference = fold_all(ops);
  const std::string want = describe(room_messages_by_stamp(reference));
  // Spot checks that the history is the one described, not a trivial one.
  const auto list = room_messages_by_stamp(reference);
  ASSERT_EQ(list.size(), 60u);
  EXPECT_NE(describe(list[0]).find("\"e2-0\" edited"), std::string::npos) << describe(list[0]);
  EXPECT_NE(describe(list[1]).find("\"m1\" reply:"), std::string::npos) << describe(list[1]);
  EXPECT_NE(describe(list[1]).find("[+1 c3c3]"), std::string::npos) << describe(list[1]);
  EXPECT_NE(describe(list[2]).find("deleted"), std::string::npos) << describe(list[2]);
  EXPECT_EQ(describe(list[2]).find("[+1"), std::string::npos) << describe(list[2]);
  EXPECT_NE(describe(list[3]).find("pinned"), std::string::npos) << describe(list[3]);
  EXPECT_NE(describe(list[3]).find("custom:"), std::string::npos) << describe(list[3]);
  EXPECT_EQ(describe(list[4]).find("pinned"), std::string::npos) << describe(list[4]);
  EXPECT_NE(describe(list[5]).find(" deleted reply:"), std::string::npos) << describe(list[5]);
  EXPECT_NE(describe(list[5]).find(" edited"), std::string::npos) << describe(list[5]);
  const std::string want_heads = heads_from_views(list);
  EXPECT_EQ(heads(reference), want_heads);

  std::mt19937 rng(20261216);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("order " + std::to_string(round));
    std::shuffle(ops.begin(), ops.end(), rng);
    const RoomFold f = fold_all(ops);
    ASSERT_EQ(f, reference);
    ASSERT_EQ(describe(room_messages_by_stamp(f)), want);
    ASSERT_EQ(heads(f), want_heads);
  }
}

// A fold and a list kept and refilled must answer exactly as fresh ones:
// nothing of the room folded before may leak into the next, whether the
// next is larger, smaller, the same room after an edit, or empty.
TEST(RoomFold, AKeptFoldRefoldsAsAFreshOne) {
  const std::vector<records::RoomOp> busy = busy_history();
  std::vector<records::RoomOp> edited = busy;
  const auto first = message(stamp(1, 0, 1), kAlice, "kept first");
  edited.push_back(first);
  edited.push_back(edit(stamp(2, 0, 1), kAlice, message_id(first.stamp), "kept first, edited"));
  edited.push_back(react(stamp(3, 0, 2), kBob, message_id(first.stamp), "+1"));
  const std::vector<records::RoomOp> small(busy.begin(), busy.begin() + 7);
  std::vector<records::RoomOp> shuffled = busy;
  std::mt19937 rng(83);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  // A refold takes the ids of the refold before where the stamps match,
  // walking both in order: rows gone or added since, in one place or in
  // several, and another room's rows at the same positions must each still
  // get the id of their own stamp.
  std::vector<records::RoomOp> one_gone = busy;
  one_gone.erase(one_gone.begin() + 10);
  std::vector<records::RoomOp> some_gone;
  for (size_t i = 0; i < busy.size(); ++i) {
    if (i % 7 != 3 && i % 11 != 5) some_gone.push_back(busy[i]);
  }
  std::vector<records::RoomOp> one_added = busy;
  one_added.insert(one_added.begin() + 10, message(stamp(7, 0, 5), kCarol, "added between"));
  std::vector<records::RoomOp> other_room;
  for (const records::RoomOp& op : busy) {
    records::RoomOp moved = op;
    moved.stamp.counter += 1;
    other_room.push_back(std::move(moved));
  }
  struct Case {
    const char* why;
    std::vector<records::RoomOp> ops;
  };
  const std::vector<Case> cases = {
      {"a busy room into a fresh fold", busy},
      {"the same room after an edit and a reaction", edited},
      {"a smaller room after a larger one", small},
      {"no operations at all", {}},
      {"the busy room again, out of order", shuffled},
      {"a single message", {message(stamp(5, 0, 3), kCarol, "alone")}},
      {"the busy room in order again", busy},
      {"one row gone from the middle", one_gone},
      {"the busy room after that", busy},
      {"rows gone here and there", some_gone},
      {"a message added in the middle", one_added},
      {"another room's rows, every stamp a little different", other_room},
      {"the busy room once more", busy},
  };
  RoomFold kept;
  // A fold refolded from rows as a store hands them over: one per stamp.
  RoomFold kept_stored;
  std::vector<RoomMessage> kept_list;
  MessageList kept_rows;
  // One view refilled row after row and moved from after each, as the
  // page's reply converts a room.
  RoomMessage reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const RoomFold fresh = fold_all(c.ops);
    refold_ops(kept, std::vector<records::RoomOp>(c.ops));
    EXPECT_EQ(kept, fresh);
    EXPECT_EQ(kept.seen.size(), fresh.seen.size());
    room_messages_by_stamp(kept, kept_list);
    EXPECT_EQ(describe(kept_list), describe(room_messages_by_stamp(fresh)));
    // In stamp order and whole, whether or not the fold saw its messages
    // arrive in order.
    EXPECT_TRUE(std::is_sorted(kept_list.begin(), kept_list.end(),
                               [](const RoomMessage& a, const RoomMessage& b) { return stamp_less(a.stamp, b.stamp); }));
    EXPECT_EQ(kept_list.size(), message_heads_by_stamp(kept).size());
    room_message_list(kept, kept_rows);
    ASSERT_EQ(kept_rows.size(), kept_list.size());
    EXPECT_EQ(describe(kept_rows.views()), describe(kept_list));
    for (size_t i = 0; i < kept_rows.size(); ++i) {
      kept_rows.view(i, reused);
      EXPECT_EQ(describe(reused), describe(kept_list[i]));
      RoomMessage taken = std::move(reused);
    }
    EXPECT_EQ(heads(kept), heads(fresh));
    for (const RoomMessage& m : kept_list) {
      EXPECT_EQ(describe(fold_message(kept, m.id)), describe(fold_message(fresh, m.id)));
    }
    std::vector<records::RoomOp> rows;
    std::set<records::Stamp> stamps;
    for (const records::RoomOp& op : c.ops) {
      if (stamps.insert(op.stamp).second) rows.push_back(op);
    }
    refold_stored_ops(kept_stored, std::vector<records::RoomOp>(rows));
    EXPECT_EQ(kept_stored, fresh);
    EXPECT_EQ(describe(room_messages_by_stamp(kept_stored)), describe(kept_list));
    // What the kept folds learn next is what a fresh one would, a row they
    // hold already included.
    const auto late = message(stamp(4'000'000, 0, 4), kBob, "late");
    RoomFold fresh_late = fresh;
    EXPECT_EQ(apply_room_op(kept, late), apply_room_op(fresh_late, late));
    EXPECT_EQ(kept, fresh_late);
    if (!rows.empty()) {
      EXPECT_FALSE(apply_room_op(kept_stored, rows.back()));
    }
    EXPECT_TRUE(apply_room_op(kept_stored, late));
    EXPECT_FALSE(apply_room_op(kept_stored, late));
    EXPECT_EQ(kept_stored, fresh_late);
  }
}

SecretArray<32> root_key() { return SecretArray<32>::from(key32(0x42)); }

TEST(RoomFold, ThroughARealStoreAndThePassCache) {
  storage::testing::TempDir dir;
  auto store = storage::Store::open(fs::PosixFileSystem::instance(), dir.path(), 0, root_key());
  ASSERT_TRUE(store.has_value());
  std::vector<records::RoomOp> ops = busy_history();
  const RoomFold reference = fold_all(ops);
  std::mt19937 rng(7);
  std::shuffle(ops.begin(), ops.end(), rng);

  // The pass cache is fed in three batches: the first lookup reads what is
  // stored so far, and each operation stored afterwards is reported to it.
  RoomFoldCache cache;
  const size_t third = ops.size() / 3;
  for (size_t i = 0; i < third; ++i) ASSERT_TRUE((*store)->append_op(ops[i]).has_value());
  auto first = cache.fold(**store, kRoom);
  ASSERT_TRUE(first.has_value());
  for (size_t i = third; i < ops.size(); ++i) {
    auto stored = (*store)->append_op(ops[i]);
    ASSERT_TRUE(stored.has_value());
    if (*stored) cache.stored(ops[i]);
    if (i == 2 * third) {
      // A lookup in the middle answers what a fresh read answers.
      const auto any = message_id(ops[0].stamp);
      auto cached = cache.find(**store, kRoom, any);
      auto fresh = read_room_fold(**store, kRoom);
      ASSERT_TRUE(cached.has_value() && fresh.has_value());
      EXPECT_EQ(describe(*cached), describe(fold_message(*fresh, any)));
    }
  }
  auto read = read_room_fold(**store, kRoom);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, reference);
  auto cached = cache.fold(**store, kRoom);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(**cached, reference);
  EXPECT_EQ(describe(room_messages_by_stamp(**cached)), describe(room_messages_by_stamp(reference)));
  // Another room of the same store is empty.
  auto other = read_room_fold(**store, id16(0x71));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->messages.empty());
}

}  // namespace
}  // namespace orv::engine::rooms
