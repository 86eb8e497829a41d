/*
 * Exercises the broadcast, watch and stop behaviour with real threads, so that a race detector can
 * observe the locking as well as the results. Single-threaded cases fix exact sequences of values,
 * while concurrent ones check properties that hold under any scheduling, such as order, totals and
 * the final value. Waits that should succeed carry a long guard deadline, which turns a lost
 * wakeup into a failed expectation instead of a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/concurrency/concurrency.h"

namespace orv::conc {
namespace {

using namespace std::chrono_literals;

// Tests hand the session lock across threads and scopes, which the static
// analysis cannot follow; these helpers opt out of it.
void hold(SessionMutex& m) ORV_NO_THREAD_SAFETY_ANALYSIS { m.lock(); }
void release(SessionMutex& m) ORV_NO_THREAD_SAFETY_ANALYSIS { m.unlock(); }
bool hold_until(SessionMutex& m, Deadline d, std::stop_token st) ORV_NO_THREAD_SAFETY_ANALYSIS {
  return m.lock_until(d, st);
}

// A failure guard only: waits in these tests end long before it.
Deadline guard() { return deadline_after(30s); }

// Turns a value, a lag notice or an error into text, so one vector comparison can check a whole
// sequence of mixed outcomes.
std::string show(const Result<Received<int>, WaitError>& r) {
  if (!r) return wait_error_name(r.error());
  if (auto* lag = std::get_if<Lagged>(&*r)) return "lagged " + std::to_string(lag->missed);
  return std::to_string(std::get<int>(*r));
}

TEST(BroadcastTest, LaggingSubscriberIsToldHowManyItMissed) {
  Broadcast<int> events(4);
  auto slow = events.subscribe();
  auto fast = events.subscribe();
  std::vector<std::string> fast_seen;
  // The fast subscriber drains after every send, so its queue never holds more than one event and
  // it never lags, whatever the slow one does.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(events.send(i), 2u);
    fast_seen.push_back(show(fast.try_recv()));
  }
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));

  std::vector<std::string> slow_seen;
  // With a capacity of 4, sends 4 to 9 each evict the oldest event, 0 to 5, and raise the missed
  // count to 6. recv checks that count before the queue, so the notice comes ahead of event 6.
  for (int i = 0; i < 6; ++i) slow_seen.push_back(show(slow.try_recv()));
  // Six events were pushed out; the four newest are still there.
  EXPECT_EQ(slow_seen, (std::vector<std::string>{"lagged 6", "6", "7", "8", "9", "timed out"}));

  events.send(10);
  events.close();
  EXPECT_EQ(show(slow.recv(guard())), "10");  // queued events survive close
  EXPECT_EQ(show(slow.recv(guard())), "closed");
  EXPECT_EQ(events.send(11), 0u);
  // A queue created after close is marked closed at once and never joins the subscriber list.
  EXPECT_EQ(show(events.subscribe().recv(guard())), "closed");
}

TEST(BroadcastTest, SubscriptionOutlivesBroadcastAndDetaches) {
  Subscription<int> kept;
  {
    Broadcast<int> events(2);
    {
      auto gone = events.subscribe();
      EXPECT_EQ(events.subscriber_count(), 1u);
    }
    EXPECT_EQ(events.subscriber_count(), 0u);
    // Move assignment empties the temporary, so its destructor detaches nothing and kept stays
    // subscribed.
    kept = events.subscribe();
    events.send(1);
  }
  EXPECT_EQ(show(kept.recv(guard())), "1");
  EXPECT_EQ(show(kept.recv(guard())), "closed");
}

// One sender, several subscribers on their own threads. Subscribers with
// room for everything see every event in order; a small one sees an
// increasing sequence whose gaps are exactly what Lagged reported.
TEST(BroadcastTest, ConcurrentSubscribersSeeOrderedEventsOrCountedGaps) {
  constexpr int kEvents = 2000;
  // The capacity equals the number of events, so these subscribers cannot lag even if no reader
  // runs until the last send.
  Broadcast<int> big(kEvents);
  Broadcast<int> small(8);
  std::vector<Subscription<int>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(big.subscribe());
  auto lossy = small.subscribe();

  std::vector<int> received(3, 0);
  std::vector<bool> ordered(3, true);
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      int expect = 0;
      for (;;) {
        auto r = subs[i].recv(guard());
        if (!r) break;
        const int* v = std::get_if<int>(&*r);
        // A lag notice makes get_if return null and counts as a failure here, since the big queues
        // must lose nothing.
        if (v == nullptr || *v != expect) ordered[i] = false;
        ++expect;
        ++received[i];
      }
    });
  }
  uint64_t lossy_total = 0;
  bool lossy_ordered = true;
  std::thread lossy_reader([&] {
    int last = -1;
    for (;;) {
      auto r = lossy.recv(guard());
      if (!r) break;
      if (auto* lag = std::get_if<Lagged>(&*r)) {
        // Adding missed events to received ones must give the number sent. If the reader first ran
        // after all 2000 sends, it would get a notice of 1992 and then 8 events.
        lossy_total += lag->missed;
        continue;
      }
      const int v = std::get<int>(*r);
      if (v <= last) lossy_ordered = false;
      last = v;
      ++lossy_total;
    }
  });

  for (int i = 0; i < kEvents; ++i) {
    big.send(i);
    small.send(i);
  }
  // Closing is what ends the reader loops. They drain their queues first, so closing straight
  // after the last send loses nothing.
  big.close();
  small.close();
  for (auto& t : readers) t.join();
  lossy_reader.join();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i], kEvents);
    EXPECT_TRUE(ordered[i]);
  }
  EXPECT_TRUE(lossy_ordered);
  EXPECT_EQ(lossy_total, static_cast<uint64_t>(kEvents));
}

TEST(WatchTest, ObserverSeesLatestValueAndEachChangeOnce) {
  Watch<int> counter(0);
  auto obs = counter.observe();
  EXPECT_FALSE(obs.changed());
  // A deadline of now makes this a poll: with no change pending it reports a timeout instead of
  // waiting.
  auto none = obs.wait_changed(SteadyClock::now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), WaitError::kTimedOut);

  counter.set(1);
  counter.set(2);
  EXPECT_TRUE(obs.changed());
  auto latest = obs.wait_changed(guard());
  ASSERT_TRUE(latest);
  EXPECT_EQ(*latest, 2);  // the skipped value 1 is never reported
  EXPECT_FALSE(obs.changed());

  counter.set(3);
  counter.close();
  auto last = obs.wait_changed(guard());
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 3);  // an unseen change survives close
  auto closed = obs.wait_changed(guard());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), WaitError::kClosed);
}

TEST(WatchTest, ConcurrentWriterAndObserversAgreeOnTheEnd) {
  constexpr int kLast = 5000;
  Watch<int> value(0);
  std::vector<std::thread> observers;
  std::atomic<int> monotonic_failures{0};
  std::atomic<int> reached_end{0};
  for (int i = 0; i < 3; ++i) {
    // The observer is created in the capture, on the test thread and before the writer starts, so
    // none can begin after the last value was set.
    observers.emplace_back([&, obs = value.observe()]() mutable {
      int last = 0;
      for (;;) {
        auto v = obs.wait_changed(guard());
        if (!v) break;
        // Observers may skip values but must never see one twice or go backwards, so each result
        // has to exceed the previous one.
        if (*v <= last) ++monotonic_failures;
        last = *v;
        // The watch is never closed, so seeing the last value is the normal way out. A missed
        // final wakeup would run into the guard and leave reached_end short of 3.
        if (last == kLast) {
          ++reached_end;
          break;
        }
      }
    });
  }
  std::thread writer([&] {
    for (int i = 1; i <= kLast; ++i) value.set(i);
  });
  writer.join();
  for (auto& t : observers) t.join();
  EXPECT_EQ(monotonic_failures.load(), 0);
  EXPECT_EQ(reached_end.load(), 3);
  EXPECT_EQ(value.get(), kLast);
}

// Every kind of wait returns at once when stop is requested, although its
// deadline is an hour away and nothing else would wake it.
TEST(StopTest, StopWakesEveryKindOfWaitAtOnce) {
  Broadcast<int> events(4);
  Watch<int> watch(0);
  SessionMutex session;
  // Held by the test thread throughout the cases, so lock_until in a waiter cannot succeed and
  // only the stop can end it.
  hold(session);
  BlockingPool pool({.max_threads = 1, .max_queue = 4});
  std::latch release_job(1);
  // The job blocks on the latch, which keeps its handle unready while the waits are tested. It
  // takes no stop token, so only the latch lets it finish.
  auto job = pool.submit([&] {
    release_job.wait();
    return 1;
  });
  ASSERT_TRUE(job);

  struct Case {
    const char* why;
    std::function<bool(const std::stop_token&)> wait;  // true when it ended by stop
  };
  const Deadline far = deadline_after(1h);
  // std::function needs copyable callables and a Subscription can only be moved, hence the
  // shared_ptr in the capture.
  std::vector<Case> cases = {
      {"sleep_until", [&](const std::stop_token& st) { return !sleep_until(far, st); }},
      {"broadcast recv",
       [&, sub = std::make_shared<Subscription<int>>(events.subscribe())](const std::stop_token& st) {
         auto r = sub->recv(far, st);
         return !r && r.error() == WaitError::kStopped;
       }},
      {"watch wait_changed",
       [&, obs = std::make_shared<WatchObserver<int>>(watch.observe())](const std::stop_token& st) {
         auto r = obs->wait_changed(far, st);
         return !r && r.error() == WaitError::kStopped;
       }},
      {"session lock_until",
       [&](const std::stop_token& st) { return !hold_until(session, far, st); }},
      {"job wait",
       [&](const std::stop_token& st) {
         auto r = job->wait(far, st);
         return !r && r.error() == WaitError::kStopped;
       }},
      {"no deadline at all", [&](const std::stop_token& st) { return !sleep_until(kNoDeadline, st); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::latch started(1);
    Watch<int> outcome(0);  // 1 stopped as expected, 2 ended some other way
    std::jthread waiter([&](const std::stop_token& st) {
      started.count_down();
      outcome.set(c.wait(st) ? 1 : 2);
    });
    // The latch shows only that the thread is running. The stop may arrive before the wait begins
    // or during it, and both must end it.
    started.wait();
    // Observing before the stop is requested matters: the outcome is still 0 here, so the later
    // set counts as a change.
    auto obs = outcome.observe();
    waiter.request_stop();
    auto r = obs.wait_changed(guard());
    ASSERT_TRUE(r) << "the wait did not end on stop";
    EXPECT_EQ(*r, 1);
  }
  release_job.count_down();
  // Stopping the earlier waiter neither stopped the job nor took its value, so the same handle
  // still delivers 1.
  auto v = job->wait(guard());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1);
  release(session);
}

TEST(StopTest, StoppedLoopEndsAndDeadlinesStillPass) {
  // A loop paced by sleep_until ticks while not stopped, ends on stop.
  Watch<int> ticks(0);
  std::jthread loop([&](std::stop_token st) {
    int n = 0;
    while (sleep_until(deadline_after(1ms), st)) ticks.set(++n);
  });
  auto obs = ticks.observe();
  int seen = 0;
  // Ticks can be skipped between waits, so the loop goes by the value reached and not by the
  // number of wakeups.
  while (seen < 3) {
    auto r = obs.wait_changed(guard());
    ASSERT_TRUE(r);
    seen = *r;
  }
  loop.request_stop();
  loop.join();

  EXPECT_TRUE(sleep_until(SteadyClock::now(), {}));  // a past deadline returns at once
  std::stop_source already;
  already.request_stop();
  // A stop requested before the call must end even a sleep without a deadline, and false tells it
  // apart from a deadline that passed.
  EXPECT_FALSE(sleep_until(kNoDeadline, already.get_token()));
}

}  // namespace
}  // namespace orv::conc
