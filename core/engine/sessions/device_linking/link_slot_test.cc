// The device-link slot: generations, stale stores, and the outcomes a
// waiting link completion sees when the slot is reset.
#include "core/engine/sessions/device_linking/link_slot.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using records::EngineError;

// Makes a link that meets the record's rule of at least one identity. Callers pass a copy of their
// receiver, and since copies share the channel's state, the test can still watch the waiter
// through its own.
PendingLink pending(LinkReceiver cancel) {
  PendingLink p;
  p.identities = {0};
  std::fill(p.secret.data(), p.secret.data() + 32, 0x42);
  p.created_at = 1'700'000'000'000;
  p.cancel = std::move(cancel);
  return p;
}

TEST(LinkSlotTest, ResetsRaiseTheGenerationByOne) {
  LinkSlot slot;
  EXPECT_EQ(slot.generation(), 0u);
  const uint64_t a = slot.reset(EngineError::link_expired());
  const uint64_t b = slot.reset(EngineError::link_expired());
  EXPECT_EQ(a, 1u) << "resetting an empty slot still raises the generation";
  EXPECT_EQ(b, a + 1);
  EXPECT_FALSE(slot.has_pending());
}

TEST(LinkSlotTest, StoreUnderAStaleGenerationFails) {
  LinkSlot slot;
  const uint64_t mine = slot.reset(EngineError::link_expired());
  // The generation goes from 1 to 2 here while mine stays 1, so the store below must be refused.
  slot.reset(EngineError::locked());  // lands between the maker's reset and its store
  auto [tx, rx] = make_link_channel();
  auto stored = slot.store(mine, pending(rx), std::move(tx));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), EngineError::link_expired());
  EXPECT_FALSE(slot.has_pending());
  // The outcome is an expiry and not the reset's locked, because this waiter never entered the
  // slot and its channel was only closed.
  EXPECT_EQ(rx.poll(), EngineError::link_expired()) << "the dropped waiter closes its channel";
}

TEST(LinkSlotTest, TakeHandsThePendingLinkOutOnce) {
  LinkSlot slot;
  const uint64_t g = slot.reset(EngineError::link_expired());
  auto [tx, rx] = make_link_channel();
  ASSERT_TRUE(slot.store(g, pending(rx), std::move(tx)).has_value());
  auto taken = slot.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->identities, std::vector<uint32_t>{0});
  EXPECT_FALSE(slot.take().has_value());
  EXPECT_EQ(slot.generation(), g) << "taking changes neither the generation nor the waiter";
  EXPECT_FALSE(rx.poll().has_value());
}

TEST(LinkSlotTest, ResetSendsItsOutcomeToTheWaiter) {
  struct Case {
    const char* why;
    EngineError outcome;
  };
  // A channel closed without an outcome also reads as expired, so the locked row is the one that
  // shows the reset's own outcome being delivered.
  const Case cases[] = {
      {"a new code or a cancel", EngineError::link_expired()},
      {"a lock, sign-out, wipe or reset", EngineError::locked()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LinkSlot slot;
    const uint64_t g = slot.reset(EngineError::link_expired());
    auto [tx, rx] = make_link_channel();
    ASSERT_TRUE(slot.store(g, pending(rx), std::move(tx)).has_value());
    (void)slot.take();  // the completion took the code and now waits on the relay
    slot.reset(c.outcome);
    EXPECT_EQ(rx.wait(), c.outcome);
  }
}

TEST(LinkSlotTest, LockingTheEngineEndsAWaitingCompletion) {
  testing::EngineWorld w;
  w.unlock();
  LinkSlot& slot = w.engine->link_slot();
  const uint64_t g = slot.reset(EngineError::link_expired());
  auto [tx, rx] = make_link_channel();
  ASSERT_TRUE(slot.store(g, pending(rx), std::move(tx)).has_value());
  // Written by the waiting thread and read only after join, so it needs no lock of its own.
  std::optional<EngineError> seen;
  std::thread waiter([&, rx = rx] { seen = rx.wait(); });
  // This may run before or after the thread starts to wait. Both orders give the same result,
  // because the outcome stays in the channel's state and wait tests for it before sleeping.
  lock_engine(*w.engine);
  waiter.join();
  EXPECT_EQ(seen, EngineError::locked());
  EXPECT_FALSE(slot.has_pending());
  EXPECT_TRUE(std::holds_alternative<Locked>(w.engine->status()));
}

TEST(LinkSlotTest, AChannelClosedWithoutAnOutcomeReadsAsExpired) {
  // The sender is moved into an inner scope so that its destructor closes the channel before the
  // wait; with no deadline given, an open channel would block the test.
  auto [tx, rx] = make_link_channel();
  { LinkSender gone = std::move(tx); }
  EXPECT_EQ(rx.wait(), EngineError::link_expired());
}

}  // namespace
}  // namespace orv::engine
