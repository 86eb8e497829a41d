// Two mailbox passes started at once on one engine, with a page command and
// an event subscriber on threads of their own: the session lock makes the
// passes run one after the other, so every item is handled and its event
// heard exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/testing/mailbox_world.h"

namespace orv::engine {
namespace {

constexpr int kItems = 30;
constexpr Id16 kSentinel{0xff, 0xff};

TEST(MailboxPassConcurrencyTest, ConcurrentPassesHandleEachItemOnce) {
  testing::MailboxWorld w;
  w.fakes->handled_events = [](const envelope::EnvelopeBody& body) {
    return std::vector<EngineEvent>{event::RoomChanged{Id16{0xee, static_cast<uint8_t>(body.sent_ms)}}};
  };
  const uint64_t now = w.clock->now_unix_ms();
  for (int i = 0; i < kItems; ++i) {
    envelope::payload::DirectOp op;
    w.me->inject(w.peer->seal(*w.me, op, now - static_cast<uint64_t>(i)));
  }

  auto sub = subscribe_engine_events(w.me->engine());
  int heard = 0;
  std::thread listener([&] {
    for (;;) {
      auto got = sub.recv();
      if (!got || got->index() != 0) return;
      const auto* room = std::get_if<event::RoomChanged>(&std::get<0>(*got));
      if (room && room->room == kSentinel) return;
      ++heard;
    }
  });
  std::thread command([&] {
    for (int i = 0; i < 20; ++i) (void)w.me->engine().status();
  });
  std::optional<EngineResult<std::vector<EngineEvent>>> first;
  std::optional<EngineResult<std::vector<EngineEvent>>> second;
  std::thread a([&] { first.emplace(process_inbox(w.me->engine())); });
  std::thread b([&] { second.emplace(process_inbox(w.me->engine())); });
  a.join();
  b.join();
  command.join();
  emit_engine_event(w.me->engine(), event::RoomChanged{kSentinel});
  listener.join();

  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*first)->size() + (*second)->size(), static_cast<size_t>(kItems));
  const auto lines = w.log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "dm"), kItems);
  EXPECT_EQ(heard, kItems);
  EXPECT_TRUE(w.me->waiting().empty());
}

// A pass over three pages fetches each page while it handles the one
// before, and acknowledges from the same helper thread: while that thread
// reads and acknowledges through the relay session and the relay client,
// the pass opens and hands over items, fetches the sender's list over the
// same client and gathers events.
TEST(MailboxPassConcurrencyTest, APassOverManyPagesHandlesEachItemOnce) {
  constexpr int kManyItems = 250;
  testing::MailboxWorld w;
  w.fakes->handled_events = [](const envelope::EnvelopeBody& body) {
    return std::vector<EngineEvent>{event::RoomChanged{Id16{0xee, static_cast<uint8_t>(body.sent_ms)}}};
  };
  const uint64_t now = w.clock->now_unix_ms();
  for (int i = 0; i < kManyItems; ++i) {
    envelope::payload::DirectOp op;
    w.me->inject(w.peer->seal(*w.me, op, now - static_cast<uint64_t>(i)));
  }
  // The pass starts without a token or a pooled connection.
  w.me->engine().session_cache().clear_session();

  auto r = process_inbox(w.me->engine());

  ASSERT_TRUE(r.has_value()) << r.error().code();
  EXPECT_EQ(r->size(), static_cast<size_t>(kManyItems));
  const auto lines = w.log->lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "dm"), kManyItems);
  EXPECT_TRUE(w.me->waiting().empty());
}

}  // namespace
}  // namespace orv::engine
