// The engine's event broadcast: which cached cards an event drops, events
// without a listener, and a listener that falls behind.
#include "core/engine/hub/events.h"

#include <gtest/gtest.h>

#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;

// The same b gives the same key and a different b a different one, so a test can name a key again
// later without keeping it.
Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

Id16 id_of(uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}

// cached lists which of the keys 1..3 still have a cached card.
std::string cached(Engine& e) {
  std::string out;
  // The keys are asked for in ascending order, so the result can be compared as a string: with key
  // 2 dropped it is "13", and with nothing cached it is empty.
  for (uint8_t b = 1; b <= 3; ++b) {
    if (e.cached_profile_card(key_of(b))) out += std::to_string(b);
  }
  return out;
}

TEST(EngineEvents, StaleCardsAreDroppedBeforeTheSend) {
  struct Case {
    const char* why;
    EngineEvent event;
    const char* left;
  };
  const Case cases[] = {
      {"an accepted friend's card is refetched", event::FriendAccepted{key_of(2)}, "13"},
      {"a friend not cached drops nothing", event::FriendAccepted{key_of(9)}, "123"},
      {"a changed server may have changed any member's card", event::ServerChanged{id_of(2)}, ""},
      {"a removed friend keeps the cache as it is", event::FriendRemoved{key_of(2)}, "123"},
      {"a room change touches no card", event::RoomChanged{id_of(2)}, "123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own engine, so a card dropped in one case cannot be missing in the next.
    EngineWorld w;
    for (uint8_t b = 1; b <= 3; ++b) w.engine->put_cached_profile_card(key_of(b), records::SignedProfileCard{});
    // The subscription has to exist before the emit, because a subscriber hears only later events.
    auto sub = subscribe_engine_events(*w.engine);
    emit_engine_event(*w.engine, c.event);
    // The cache is read before the event is received, so the drop cannot depend on a listener
    // taking the event.
    EXPECT_EQ(cached(*w.engine), c.left);
    auto got = sub.try_recv();
    ASSERT_TRUE(got.has_value());
    // A received value holds either the event (index 0) or a conc::Lagged (index 1), so this must
    // pass before std::get<0> is used.
    ASSERT_EQ(got->index(), 0u);
    // Only the kind of event is compared here; EveryEventIsCopiedWhole looks at the fields.
    EXPECT_EQ(std::get<0>(*got).index(), c.event.index());
  }
}

TEST(EngineEvents, NoSubscriberIsNoError) {
  EngineWorld w;
  w.engine->put_cached_profile_card(key_of(1), records::SignedProfileCard{});
  emit_engine_event(*w.engine, event::FriendAccepted{key_of(1)});
  EXPECT_EQ(cached(*w.engine), "") << "the cache is still kept current";
  // A subscriber made afterwards hears only later events.
  auto sub = subscribe_engine_events(*w.engine);
  // With the engine alive, an empty queue reports kTimedOut; kClosed is kept for an engine that is
  // gone.
  EXPECT_EQ(sub.try_recv().error(), conc::WaitError::kTimedOut);
  emit_engine_event(*w.engine, event::RoomChanged{id_of(7)});
  auto got = sub.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<event::RoomChanged>(std::get<0>(*got)).room, id_of(7));
}

uint64_t done_of(const conc::Received<EngineEvent>& r) {
  return std::get<event::TransferProgress>(std::get<0>(r)).done_bytes;
}

TEST(EngineEvents, FallingBehindGivesOneLaggedThenTheRestInOrder) {
  EngineWorld w;
  auto sub = subscribe_engine_events(*w.engine);
  // One event more than the queue holds. Each carries its number i in done_bytes, so the overflow
  // pushes out number 0 and leaves 1 to kEngineEventCapacity to be read.
  const uint64_t sent = kEngineEventCapacity + 1;
  for (uint64_t i = 0; i < sent; ++i) emit_engine_event(*w.engine, event::TransferProgress{id_of(1), i, sent});

  auto first = sub.try_recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->index(), 1u);
  EXPECT_EQ(std::get<conc::Lagged>(*first), conc::Lagged{1}) << "only the oldest event was lost";
  // Counting starts at 1 because event 0 is the one that Lagged{1} stands for.
  for (uint64_t i = 1; i < sent; ++i) {
    auto got = sub.try_recv();
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_EQ(got->index(), 0u) << "Lagged is told once";
    ASSERT_EQ(done_of(*got), i);
  }
  EXPECT_EQ(sub.try_recv().error(), conc::WaitError::kTimedOut);
}

TEST(EngineEvents, ClosedOnceTheEngineIsGone) {
  // The world is on the heap so that it can be destroyed while the subscription lives on.
  auto w = std::make_unique<EngineWorld>();
  auto sub = subscribe_engine_events(*w->engine);
  emit_engine_event(*w->engine, event::WelcomeUnreadable{id_of(3)});
  w.reset();
  auto got = sub.recv();
  ASSERT_TRUE(got.has_value()) << "what was queued is still delivered";
  EXPECT_EQ(std::get<event::WelcomeUnreadable>(std::get<0>(*got)).room, id_of(3));
  EXPECT_EQ(sub.recv().error(), conc::WaitError::kClosed);
  // Asked a second time to show that the closed state lasts and is not reported just once.
  EXPECT_EQ(sub.recv().error(), conc::WaitError::kClosed);
}

TEST(EngineEvents, EveryEventIsCopiedWhole) {
  // A message event crosses with its view intact, the attachment's fetch
  // reference shared rather than duplicated.
  EngineWorld w;
  auto sub = subscribe_engine_events(*w.engine);
  RoomMessage m;
  m.id = id_of(4);
  m.content = MessageContent{"hi", {}, std::nullopt};
  auto fetch = std::make_shared<AttachmentFetch>();
  m.content->attachments.push_back(MessageAttachment{"a.png", "image/png", 3, fetch});
  m.reactions["+1"].insert(key_of(5));
  emit_engine_event(*w.engine, event::Message{id_of(9), m});
  auto got = sub.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto& msg = std::get<event::Message>(std::get<0>(*got));
  EXPECT_EQ(msg.room, id_of(9));
  ASSERT_TRUE(msg.message.content);
  EXPECT_EQ(msg.message.content->text, "hi");
  // Comparing the raw pointers proves that both sides hold the same AttachmentFetch object; an
  // equal copy would fail here.
  EXPECT_EQ(msg.message.content->attachments.at(0).fetch.get(), fetch.get());
  EXPECT_EQ(msg.message.reactions.at("+1").count(key_of(5)), 1u);
}

}  // namespace
}  // namespace orv::engine
