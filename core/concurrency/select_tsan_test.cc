#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrency/concurrency.h"

namespace orv::conc {
namespace {

using namespace std::chrono_literals;

// A failure guard only: every wait here ends long before it.
Deadline guard() { return deadline_after(30s); }

std::string show(const Result<size_t, WaitError>& r) {
  if (!r) return wait_error_name(r.error());
  return std::to_string(*r);
}

TEST(WaitFirst, TakesTheFirstReadySourceInOrder) {
  struct Case {
    const char* why;
    bool stop, high, middle, low, low_present, lowest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"stop comes before everything ready", true, true, true, true, true, true, "stopped"},
      {"the first watch before every later source", false, true, true, true, true, true, "0"},
      {"the second watch before both broadcasts", false, false, true, true, true, true, "1"},
      {"a queued event before a later one", false, false, false, true, true, true, "2"},
      {"an absent source is passed over", false, false, false, true, false, true, "3"},
      {"nothing ready: the deadline", false, false, false, false, true, false, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Watch<uint64_t> high(0), middle(0);
    Broadcast<int> low(4), lowest(4);
    auto high_obs = high.observe();
    auto middle_obs = middle.observe();
    auto low_sub = low.subscribe();
    auto lowest_sub = lowest.subscribe();
    std::stop_source stop;
    if (c.stop) stop.request_stop();
    if (c.high) high.set(1);
    if (c.middle) middle.set(1);
    if (c.low) low.send(1);
    if (c.lowest) lowest.send(1);
    Subscription<int>* maybe_low = c.low_present ? &low_sub : nullptr;
    EXPECT_EQ(show(wait_first(stop.get_token(), SteadyClock::now(), &high_obs, &middle_obs, maybe_low, &lowest_sub)),
              c.want);
    // Nothing was taken: the source reported is still ready.
    if (c.want == "0") {
      EXPECT_TRUE(high_obs.ready());
    }
  }
}

TEST(WaitFirst, ClosedSourcesAreReady) {
  Watch<uint64_t> signal(0);
  auto obs = signal.observe();
  Subscription<int> sub;
  {
    Broadcast<int> events(2);
    sub = events.subscribe();
  }  // the broadcast is gone: its subscription is ready with kClosed
  EXPECT_EQ(show(wait_first({}, guard(), &obs, &sub)), "1");
  EXPECT_EQ(sub.try_recv().error(), WaitError::kClosed);
  signal.close();
  EXPECT_EQ(show(wait_first({}, guard(), &obs, &sub)), "0");
  EXPECT_EQ(obs.try_changed().error(), WaitError::kClosed);
}

TEST(WaitFirst, StopFromAnotherThreadWakesTheWait) {
  Watch<uint64_t> signal(0);
  auto obs = signal.observe();
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(show(wait_first(stop.get_token(), guard(), &obs)), "stopped");
  stopper.join();
}

// Senders on every source at once, the waiter taking whatever the wait
// reports. A lost wake-up leaves the waiter asleep with work queued and
// ends the test at the guard instead of with every event counted.
TEST(WaitFirst, ConcurrentSendersOnEverySourceLoseNoWakeUp) {
  constexpr int kEvents = 3000;
  constexpr int kBumps = 500;
  Watch<uint64_t> first(0), second(0);
  Broadcast<int> events_a(kEvents), events_b(kEvents);
  auto first_obs = first.observe();
  auto second_obs = second.observe();
  auto sub_a = events_a.subscribe();
  auto sub_b = events_b.subscribe();

  std::vector<std::thread> senders;
  senders.emplace_back([&] {
    for (uint64_t i = 1; i <= kBumps; ++i) first.set(i);
  });
  senders.emplace_back([&] {
    for (uint64_t i = 1; i <= kBumps; ++i) second.set(i);
  });
  senders.emplace_back([&] {
    for (int i = 0; i < kEvents; ++i) events_a.send(i);
  });
  senders.emplace_back([&] {
    for (int i = 0; i < kEvents; ++i) events_b.send(i);
  });

  uint64_t first_seen = 0, second_seen = 0;
  int next_a = 0, next_b = 0;
  bool out_of_order = false;
  while (first_seen < kBumps || second_seen < kBumps || next_a < kEvents || next_b < kEvents) {
    auto r = wait_first({}, guard(), &first_obs, &second_obs, &sub_a, &sub_b);
    ASSERT_TRUE(r.has_value()) << wait_error_name(r.error()) << " with " << first_seen << " " << second_seen << " "
                               << next_a << " " << next_b;
    switch (*r) {
      case 0:
        first_seen = first_obs.try_changed().value();
        break;
      case 1:
        second_seen = second_obs.try_changed().value();
        break;
      case 2:
        out_of_order |= std::get<int>(sub_a.try_recv().value()) != next_a++;
        break;
      case 3:
        out_of_order |= std::get<int>(sub_b.try_recv().value()) != next_b++;
        break;
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_FALSE(out_of_order);
  EXPECT_EQ(first_seen, static_cast<uint64_t>(kBumps));
  EXPECT_EQ(second_seen, static_cast<uint64_t>(kBumps));
}

// Ping-pong: each change is the only one in flight until the waiter has
// taken it, so a wake-up lost between the waiter's look and its sleep
// leaves it asleep until the guard, once per lost wake-up: the test then
// runs into its time limit instead of passing in a moment.
TEST(WaitFirst, EveryLoneChangeWakesTheWait) {
  constexpr uint64_t kRounds = 2000;
  Watch<uint64_t> first(0), second(0), ack(0);
  Broadcast<uint64_t> events_a(4), events_b(4);
  auto first_obs = first.observe();
  auto second_obs = second.observe();
  auto sub_a = events_a.subscribe();
  auto sub_b = events_b.subscribe();
  std::thread sender([&] {
    auto acks = ack.observe();
    for (uint64_t r = 1; r <= kRounds; ++r) {
      switch (r % 4) {
        case 0:
          first.set(r);
          break;
        case 1:
          second.set(r);
          break;
        case 2:
          events_a.send(r);
          break;
        default:
          events_b.send(r);
          break;
      }
      if (!acks.wait_changed(guard()).has_value()) return;
    }
  });
  uint64_t taken = 0;
  for (uint64_t r = 1; r <= kRounds; ++r) {
    auto got = wait_first({}, guard(), &first_obs, &second_obs, &sub_a, &sub_b);
    ASSERT_TRUE(got.has_value()) << "round " << r << ": " << wait_error_name(got.error());
    switch (*got) {
      case 0:
        taken = first_obs.try_changed().value();
        break;
      case 1:
        taken = second_obs.try_changed().value();
        break;
      case 2:
        taken = std::get<uint64_t>(sub_a.try_recv().value());
        break;
      default:
        taken = std::get<uint64_t>(sub_b.try_recv().value());
        break;
    }
    ASSERT_EQ(taken, r);
    ASSERT_EQ(*got, r % 4);
    ack.set(r);
  }
  sender.join();
}

// A sender sets the high-priority watch and only then queues a marker on
// the low-priority broadcast, while another floods that broadcast. When the
// wait hands out the marker the watch was already changed, so its change
// must have been handed out first.
TEST(WaitFirst, PriorityHoldsWhileSendersRace) {
  constexpr int kRounds = 200;
  constexpr int kMarker = -1;
  Watch<uint64_t> high(0);
  Broadcast<int> low(100000);
  auto high_obs = high.observe();
  auto low_sub = low.subscribe();
  std::thread flood([&] {
    for (int i = 0; i < 20 * kRounds; ++i) low.send(i);
  });
  std::thread marker([&] {
    for (uint64_t r = 1; r <= kRounds; ++r) {
      high.set(r);
      low.send(kMarker);
    }
  });

  uint64_t high_seen = 0;
  int markers = 0, floods = 0;
  int violations = 0;
  while (markers < kRounds || floods < 20 * kRounds) {
    auto r = wait_first({}, guard(), &high_obs, &low_sub);
    ASSERT_TRUE(r.has_value()) << wait_error_name(r.error());
    if (*r == 0) {
      high_seen = high_obs.try_changed().value();
      continue;
    }
    const int got = std::get<int>(low_sub.try_recv().value());
    if (got == kMarker) {
      ++markers;
      // The marker of round r follows set(r): r changes were made.
      if (high_seen < static_cast<uint64_t>(markers)) ++violations;
    } else {
      ++floods;
    }
  }
  flood.join();
  marker.join();
  EXPECT_EQ(violations, 0);
}

}  // namespace
}  // namespace orv::conc
