// The clock's tick and merge rules, the lead an incoming stamp may have, and
// the caps on operations, each bound tried on both sides.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/limits.h"
#include "core/engine/room_logic/op_limits.h"
#include "core/engine/room_logic/room_test_support.h"

namespace orv::engine::rooms {
namespace {

using namespace testing;

constexpr uint64_t kWallMax = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kCounterMax = std::numeric_limits<uint32_t>::max();

// Prints the state as wall.counter, such as 100.7, and adds a suffix when the device is not 0xD0.
// The expected strings carry no suffix, so a state whose device was changed fails the same
// comparison as a wrong time.
std::string show(const records::HlcState& s) {
  return std::to_string(s.wall_ms) + "." + std::to_string(s.counter) + (s.device == id16(0xD0) ? "" : " other device");
}

// The rows cover each branch of tick_hlc: a newer reading, a counter with room, a full counter
// with room in the wall time, and both full. The row at wall 5000 and counter 2 with now at 1000
// takes the second branch and gives 5000.3.
TEST(Clock, TickTable) {
  struct Case {
    const char* why;
    records::HlcState before;
    uint64_t now;
    std::string after;  // the state and the stamp, or "internal"
  };
  const auto dev = id16(0xD0);
  const std::vector<Case> cases = {
      {"a fresh clock's first stamp is {now, 0}", fresh_hlc(dev), 1000, "1000.0"},
      {"the same millisecond counts up", {dev, 1000, 0}, 1000, "1000.1"},
      {"a newer reading restarts the counter", {dev, 1000, 9}, 1001, "1001.0"},
      {"a clock behind the state keeps the state's wall", {dev, 5000, 2}, 1000, "5000.3"},
      {"a full counter moves the wall on", {dev, 5000, kCounterMax}, 1000, "5001.0"},
      {"a full counter at the same millisecond too", {dev, 5000, kCounterMax}, 5000, "5001.0"},
      {"the largest wall still counts", {dev, kWallMax, 7}, 1, std::to_string(kWallMax) + ".8"},
      {"nothing is left at both largest values", {dev, kWallMax, kCounterMax}, kWallMax, "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The tick changes its argument, so it runs on a copy and c.before stays available for the
    // check after a refusal.
    records::HlcState s = c.before;
    auto stamp = tick_hlc(s, c.now);
    if (c.after == "internal") {
      ASSERT_FALSE(stamp.has_value());
      EXPECT_EQ(stamp.error(), records::EngineError::internal());
      EXPECT_EQ(s, c.before) << "a refused tick leaves the clock alone";
      // A refused tick holds no stamp, so the dereference below must not be reached.
      continue;
    }
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(show(s), c.after);
    EXPECT_EQ(*stamp, (records::Stamp{s.wall_ms, s.counter, dev})) << "the stamp is the new state, with its device";
  }
}

// Incoming stamps carry device 0xEE while the local clock is 0xD0, so taking over the stamp's
// device would show up in the printed state.
TEST(Clock, MergeTakesOnlyGreaterPairsAndKeepsTheDevice) {
  struct Case {
    const char* why;
    records::Stamp incoming;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"a greater counter at the same wall", stamp(100, 7, 0xEE), "100.7"},
      {"a smaller counter changes nothing", stamp(100, 4, 0xEE), "100.5"},
      {"an older wall with a larger counter changes nothing", stamp(99, 9, 0xEE), "100.5"},
      {"the same pair changes nothing (no +1)", stamp(100, 5, 0xEE), "100.5"},
      {"a newer wall with counter 0", stamp(101, 0, 0xEE), "101.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row starts again from (100, 5). The stamp (99, 9) leaves it alone because the counter
    // counts only when the walls are equal, while (101, 0) wins on its wall and lowers the counter
    // to 0.
    records::HlcState s{id16(0xD0), 100, 5};
    merge_hlc(s, c.incoming);
    EXPECT_EQ(show(s), c.after);
  }
  // The same stamp (100, 5) arriving at clocks in three places.
  struct Into {
    const char* why;
    records::HlcState before;
    std::string after;
  };
  // Here the stamp stays fixed and the clock varies. In the last row the clock's counter drops
  // from 9 to 5, which is still a move forward because its wall goes from 99 to 100.
  const std::vector<Into> into = {
      {"a clock ahead on the counter stays", {id16(0xD0), 100, 7}, "100.7"},
      {"a clock behind on the counter takes it", {id16(0xD0), 100, 4}, "100.5"},
      {"a clock on an older wall takes it whatever its counter", {id16(0xD0), 99, 9}, "100.5"},
  };
  for (const auto& c : into) {
    SCOPED_TRACE(c.why);
    records::HlcState s = c.before;
    merge_hlc(s, stamp(100, 5, 0xEE));
    EXPECT_EQ(show(s), c.after);
  }
}

// The limit itself is accepted: with now at 1000, a wall of 1000 plus the lead passes and one
// millisecond more is refused. With now five below the maximum, the limit saturates at the
// maximum, which no wall time can exceed.
TEST(Clock, LeadIsRefusedPastFiveMinutesAndTheSumSaturates) {
  struct Case {
    const char* why;
    uint64_t wall;
    uint64_t now;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"exactly the lead", 1000 + kMaxClockLeadMs, 1000, false},
      {"one past the lead", 1001 + kMaxClockLeadMs, 1000, true},
      {"behind the clock", 10, 1000, false},
      {"a local clock near the top cannot overflow into refusing", kWallMax, kWallMax - 5, false},
      {"the largest wall against an ordinary clock", kWallMax, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Only the wall time enters the decision, so the counter and device are the same in each row.
    EXPECT_EQ(too_far_ahead(stamp(c.wall, 0, 1), c.now), c.refused);
  }
}

// Only the length of the shortcode matters to these rows; the emoji reference keeps its default
// value.
records::EmojiUse use(size_t shortcode_len) {
  return records::EmojiUse{std::string(shortcode_len, 's'), records::CustomEmojiRef{}};
}

// The default shortcode length of 4 lies within the accepted range of 1 to 64, so a row about body
// size or number of uses can fail only on the bound it names.
records::RoomOp message_with(size_t body_len, size_t uses, size_t shortcode_len = 4) {
  records::room_op::Message m;
  m.body = Bytes(body_len, 'b');
  for (size_t i = 0; i < uses; ++i) m.emoji.push_back(use(shortcode_len));
  return op(stamp(1, 0, 1), 1, std::move(m));
}

// Builds the same shape as message_with for an edit, since an edit has its own body and emoji list
// and is held to the same bounds.
records::RoomOp edit_with(size_t body_len, size_t uses, size_t shortcode_len = 4) {
  records::room_op::Edit e;
  e.body = Bytes(body_len, 'b');
  for (size_t i = 0; i < uses; ++i) e.emoji.push_back(use(shortcode_len));
  return op(stamp(1, 0, 1), 1, std::move(e));
}

// Takes both lengths so that a row can push one to its bound while the other stays at a small,
// accepted 10.
records::RoomOp invite_with(size_t address_len, size_t cert_len) {
  records::call_signal::Invite inv{std::string(address_len, 'a'), Bytes(cert_len, 'c'), id16(9)};
  return op(stamp(1, 0, 1), 1, records::room_op::Call{records::CallSignal{inv}});
}

// Pairs the largest accepted size with the first refused one, such as 8,192 and 8,193 body bytes,
// so a bound off by one in either direction fails a row. Where empty input is refused, length 0 is
// tried as well.
TEST(OperationLimits, EveryBoundOnBothSides) {
  struct Case {
    const char* why;
    records::RoomOp op;
    bool ok;
  };
  const auto t = id16(3);
  std::vector<Case> cases;
  cases.push_back({"a body of 8,192 bytes", message_with(8192, 0), true});
  cases.push_back({"a body of 8,193 bytes", message_with(8193, 0), false});
  cases.push_back({"an edit body of 8,192 bytes", edit_with(8192, 0), true});
  cases.push_back({"an edit body of 8,193 bytes", edit_with(8193, 0), false});
  cases.push_back({"32 emoji uses", message_with(10, 32), true});
  cases.push_back({"33 emoji uses", message_with(10, 33), false});
  cases.push_back({"33 emoji uses in an edit", edit_with(10, 33), false});
  // Shortcodes have a lower bound too: one use with an empty shortcode refuses the whole
  // operation, although the body and the number of uses are fine.
  cases.push_back({"an empty shortcode", message_with(10, 1, 0), false});
  cases.push_back({"a one-byte shortcode", message_with(10, 1, 1), true});
  cases.push_back({"a 64-byte shortcode", message_with(10, 1, 64), true});
  cases.push_back({"a 65-byte shortcode", message_with(10, 1, 65), false});
  cases.push_back({"a 65-byte shortcode in an edit", edit_with(10, 1, 65), false});
  cases.push_back({"an empty reaction", react(stamp(1, 0, 1), 1, t, ""), false});
  cases.push_back({"a one-byte reaction", react(stamp(1, 0, 1), 1, t, "x"), true});
  cases.push_back({"a 64-byte reaction", react(stamp(1, 0, 1), 1, t, std::string(64, 'x')), true});
  cases.push_back({"a 65-byte reaction", react(stamp(1, 0, 1), 1, t, std::string(65, 'x')), false});
  // Withdrawing a reaction is held to the same range as making one, with 64 bytes accepted and 0
  // or 65 refused.
  cases.push_back({"an empty withdrawal", unreact(stamp(1, 0, 1), 1, t, ""), false});
  cases.push_back({"a 64-byte withdrawal", unreact(stamp(1, 0, 1), 1, t, std::string(64, 'x')), true});
  cases.push_back({"a 65-byte withdrawal", unreact(stamp(1, 0, 1), 1, t, std::string(65, 'x')), false});
  // The address and the certificate have separate bounds, 128 and 4,096 bytes, each tried with the
  // other kept small.
  cases.push_back({"an invite address of 128 bytes", invite_with(128, 10), true});
  cases.push_back({"an invite address of 129 bytes", invite_with(129, 10), false});
  cases.push_back({"an invite certificate of 4,096 bytes", invite_with(10, 4096), true});
  cases.push_back({"an invite certificate of 4,097 bytes", invite_with(10, 4097), false});
  // From here on the operations have no text or list whose size these rows vary; they check that
  // the limits let such kinds through.
  cases.push_back({"a leave signal", op(stamp(1, 0, 1), 1, records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}}), true});
  cases.push_back({"a delete", del(stamp(1, 0, 1), 1, t), true});
  cases.push_back({"a pin", pin(stamp(1, 0, 1), 1, t), true});
  cases.push_back({"an unpin", unpin(stamp(1, 0, 1), 1, t), true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = check_op_limits(c.op);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r.has_value()) {
      // The error is the same for each refused row, reactions and invites included, so it does not
      // tell which bound was passed; the trace names the row.
      EXPECT_EQ(r.error(), records::EngineError::invalid_input("message"));
    }
  }
}

}  // namespace
}  // namespace orv::engine::rooms
