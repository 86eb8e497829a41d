// The event task with a real desktop state and real engines, the page's
// channel a recording fake. Where a test needs the task held still at a
// known point, the fake holds it inside a send until released.
#include "desktop/commands/events/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/channel/testing/recording_channel.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

using bridge::testing::ChannelLog;
using bridge::testing::RecordingPageChannel;
using testing::config_for;
using testing::kIdA;
using testing::kIdB;
using testing::kUrlA;
using testing::kUrlB;

namespace ev = engine::event;
using records::Id16;
using records::Key32;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

Id16 id16(uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}

std::string room_changed(uint8_t b) {
  return R"({"type":"roomChanged","room":")" + repeat(std::string(1, "0123456789abcdef"[b >> 4]) +
                                                         std::string(1, "0123456789abcdef"[b & 15]),
                                                     16) +
         R"("})";
}
const std::string kResync = R"({"type":"resync"})";
const std::string kLock = R"({"type":"lockRequested"})";

std::string progress(uint64_t done, uint64_t total) {
  return R"({"type":"transferProgress","transfer":"t","doneBytes":)" + std::to_string(done) +
         R"(,"totalBytes":)" + std::to_string(total) + "}";
}

struct EventsWorld {
  ~EventsWorld() {
    // Every task is stopped and its thread joined before the world goes.
    close_event_tasks(*w.state);
    std::vector<EventThread> threads;
    {
      conc::MutexLock lock(w.state->events_stop_mu);
      threads.swap(w.state->event_threads);
    }
  }

  std::shared_ptr<ChannelLog> subscribe() {
    auto log = std::make_shared<ChannelLog>();
    auto r = subscribe_events(w.state, std::make_unique<RecordingPageChannel>(log));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return log;
  }

  void configure(const std::string& url, const std::string& id) {
    auto r = save_config(*w.state, config_for(url, id));
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  void emit(engine::EngineEvent e) {
    EngineHandle engine = w.engine();
    ASSERT_TRUE(engine);
    engine::emit_engine_event(*engine, std::move(e));
  }

  void page(PageEvent e) { w.state->page_events.send(e); }

  testing::StateWorld w;
};

TEST(EventTask, ASecondSubscriptionReplacesTheFirst) {
  EventsWorld world;
  world.configure(kUrlA, kIdA);
  auto first = world.subscribe();
  auto second = world.subscribe();
  // The first task was told to stop and let go of its channel.
  ASSERT_TRUE(first->wait_dropped());
  world.emit(ev::RoomChanged{id16(1)});
  ASSERT_TRUE(second->wait_for(1));
  world.page(LockRequested{});
  ASSERT_TRUE(second->wait_for(2));
  EXPECT_EQ(second->messages(), (std::vector<std::string>{room_changed(1), kLock}));
  EXPECT_TRUE(first->messages().empty());
}

TEST(EventTask, WithoutAnEngineDesktopEventsArriveAndTheFirstEngineBringsResync) {
  EventsWorld world;
  auto log = world.subscribe();
  world.page(LockRequested{});
  ASSERT_TRUE(log->wait_for(1));
  world.configure(kUrlA, kIdA);
  ASSERT_TRUE(log->wait_for(2));
  // The resync comes once the new engine is followed: what it raises now
  // reaches the page.
  world.emit(ev::RoomChanged{id16(2)});
  ASSERT_TRUE(log->wait_for(3));
  EXPECT_EQ(log->messages(), (std::vector<std::string>{kLock, kResync, room_changed(2)}));
}

TEST(EventTask, BumpsBeforeTheSubscriptionDoNotCount) {
  EventsWorld world;
  world.configure(kUrlA, kIdA);  // an engine change before the task
  world.w.state->bump(world.w.state->resync);
  auto log = world.subscribe();
  world.page(LockRequested{});
  ASSERT_TRUE(log->wait_for(1));
  world.w.state->bump(world.w.state->resync);
  ASSERT_TRUE(log->wait_for(2));
  EXPECT_EQ(log->messages(), (std::vector<std::string>{kLock, kResync}));
}

TEST(EventTask, EachLagGivesExactlyOneResync) {
  EventsWorld world;
  world.configure(kUrlA, kIdA);
  auto log = world.subscribe();
  log->hold_at(0);
  world.page(TransferProgress{"t", 0, 1000});
  ASSERT_TRUE(log->held());
  // While the task sits in its first send, both broadcasts overflow: 300
  // page events into room for 256, 1,100 engine events into room for 1,024.
  for (uint64_t i = 1; i <= 300; ++i) world.page(TransferProgress{"t", i, 1000});
  for (uint64_t i = 0; i < 1100; ++i) world.emit(ev::TransferProgress{id16(0xab), i, 1100});
  log->release();
  // A last event after the others, so the whole stream is known to be in.
  ASSERT_TRUE(log->wait_for(1283));
  world.page(LockRequested{});
  ASSERT_TRUE(log->wait_for(1284));

  std::vector<std::string> want = {progress(0, 1000), kResync};
  for (uint64_t i = 45; i <= 300; ++i) want.push_back(progress(i, 1000));
  want.push_back(kResync);
  for (uint64_t i = 76; i < 1100; ++i) {
    want.push_back(R"({"type":"transferProgress","transfer":")" + repeat("ab", 16) + R"(","doneBytes":)" +
                   std::to_string(i) + R"(,"totalBytes":1100})");
  }
  want.push_back(kLock);
  EXPECT_EQ(log->messages(), want);
}

TEST(EventTask, AStopReadyWithEventsSendsNothingMore) {
  EventsWorld world;
  world.configure(kUrlA, kIdA);
  auto log = world.subscribe();
  log->hold_at(0);
  world.page(LockRequested{});
  ASSERT_TRUE(log->held());
  world.page(LockRequested{});
  world.emit(ev::RoomChanged{id16(3)});
  close_event_tasks(*world.w.state);
  log->release();
  ASSERT_TRUE(log->wait_dropped());
  EXPECT_EQ(log->messages(), (std::vector<std::string>{kLock}));
}

TEST(EventTask, ADroppedEngineEndsEngineEventsOnlyAndTheNextEngineIsFollowed) {
  EventsWorld world;
  world.configure(kUrlA, kIdA);
  auto log = world.subscribe();
  world.emit(ev::RoomChanged{id16(4)});
  ASSERT_TRUE(log->wait_for(1));
  {
    // The engine goes without an engine change: its broadcast closes.
    EngineHandle gone;
    {
      conc::WriteLock lock(world.w.state->engine_mu);
      gone = std::move(world.w.state->engine);
    }
  }
  world.page(LockRequested{});
  ASSERT_TRUE(log->wait_for(2));
  world.configure(kUrlB, kIdB);
  ASSERT_TRUE(log->wait_for(3));
  world.emit(ev::RoomChanged{id16(5)});
  ASSERT_TRUE(log->wait_for(4));
  EXPECT_EQ(log->messages(), (std::vector<std::string>{room_changed(4), kLock, kResync, room_changed(5)}));
}

TEST(EventTask, AFailedSendEndsTheTask) {
  EventsWorld world;
  auto log = world.subscribe();
  log->fail_from(1);
  world.page(LockRequested{});
  world.page(TransferProgress{"t", 1, 2});
  ASSERT_TRUE(log->wait_dropped());
  EXPECT_EQ(log->messages(), (std::vector<std::string>{kLock}));
  // The page subscribes again and hears what follows.
  auto again = world.subscribe();
  world.page(TransferProgress{"t", 2, 2});
  ASSERT_TRUE(again->wait_for(1));
  EXPECT_EQ(again->messages(), (std::vector<std::string>{progress(2, 2)}));
}

TEST(EventTask, AUsernameThatIsNotUtf8IsDelivered) {
  EventsWorld world;
  world.configure(kUrlA, kIdA);
  auto log = world.subscribe();
  Key32 from{};
  from.fill(0xcd);
  world.emit(ev::FriendRequest{from, "x\xff\xfey"});
  ASSERT_TRUE(log->wait_for(1));
  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{"{\"type\":\"friendRequest\",\"from\":\"" + repeat("cd", 32) +
                                      "\",\"username\":\"x\xEF\xBF\xBD\xEF\xBF\xBDy\"}"}));
}

TEST(EventTask, NoSubscriptionOnceShutdownBegan) {
  EventsWorld world;
  auto running = world.subscribe();
  close_event_tasks(*world.w.state);
  ASSERT_TRUE(running->wait_dropped());
  auto log = std::make_shared<ChannelLog>();
  auto r = subscribe_events(world.w.state, std::make_unique<RecordingPageChannel>(log));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json(), R"({"code":2003,"kind":"io","message":"no async runtime","field":null})");
  EXPECT_TRUE(log->dropped());
  conc::MutexLock lock(world.w.state->events_stop_mu);
  EXPECT_EQ(world.w.state->event_threads.size(), 1u);
}

TEST(EventTask, EndedThreadsAreJoinedAtTheNextSubscription) {
  EventsWorld world;
  for (int i = 0; i < 4; ++i) {
    auto log = world.subscribe();
    log->fail_from(0);
    world.page(LockRequested{});
    ASSERT_TRUE(log->wait_dropped());
  }
  // A task marks itself ended just after its channel is dropped, and on a
  // busy machine any number of them may still be between the two. Wait for
  // the marks, so the next subscription meets every ended thread.
  for (bool all_ended = false; !all_ended; std::this_thread::yield()) {
    conc::MutexLock lock(world.w.state->events_stop_mu);
    all_ended = std::all_of(world.w.state->event_threads.begin(), world.w.state->event_threads.end(),
                            [](const EventThread& t) { return t.ended->load(); });
  }
  auto last = world.subscribe();
  conc::MutexLock lock(world.w.state->events_stop_mu);
  // Every ended task's thread was joined; only the running one is kept.
  EXPECT_EQ(world.w.state->event_threads.size(), 1u);
}

}  // namespace
}  // namespace orv::desktop
