#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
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
bool try_hold(SessionMutex& m) ORV_NO_THREAD_SAFETY_ANALYSIS { return m.try_lock(); }
bool hold_until(SessionMutex& m, Deadline d, std::stop_token st) ORV_NO_THREAD_SAFETY_ANALYSIS {
  return m.lock_until(d, st);
}

Deadline guard() { return deadline_after(30s); }

// Done is a one-shot flag a test can wait for with the failure guard.
class Done {
 public:
  void set() { w_.set(true); }
  bool wait() {
    auto obs = w_.observe();
    if (w_.get()) return true;
    auto r = obs.wait_changed(guard());
    return r && *r;
  }

 private:
  Watch<bool> w_{false};
};

// Every core worker blocks on the session mutex; only a task queued after
// them releases it. A fixed pool would hang here for good.
TEST(TaskPoolTest, DoesNotStarveWhenEveryWorkerBlocks) {
  TaskPool pool({.threads = 2, .max_threads = 8});
  SessionMutex session;
  hold(session);  // released by the last task, on some pool thread

  std::atomic<int> entered{0};
  std::latch all_done(3);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      {
        SessionLock lock(session);
        ++entered;
      }
      // Counted once the lock is given back: the test's end destroys the
      // lock, which must not happen while this task is still unlocking it.
      all_done.count_down();
    }));
  }
  ASSERT_TRUE(pool.submit([&]() {
    release(session);
    all_done.count_down();
  }));
  Done done;
  std::thread waiter([&] {
    all_done.wait();
    done.set();
  });
  const bool finished = done.wait();
  if (!finished) {
    ADD_FAILURE() << "the pool starved";
    std::abort();  // the blocked tasks can never end; do not hang the run
  }
  waiter.join();
  EXPECT_EQ(entered.load(), 2);
  EXPECT_GT(pool.peak_thread_count(), 2u);
  EXPECT_LE(pool.peak_thread_count(), 8u);
}

// A command that waits for a blocking job counts as blocked too.
TEST(TaskPoolTest, WaitingOnABlockingJobFreesTheWorker) {
  TaskPool tasks({.threads = 1, .max_threads = 4});
  BlockingPool blocking({.max_threads = 1, .max_queue = 4});
  std::latch gate(1);
  Done job_waited, other_ran;
  ASSERT_TRUE(tasks.submit([&] {
    auto job = blocking.submit([&] {
      gate.wait();  // released by the second task
      return 7;
    });
    auto r = job->wait(guard());
    if (r && *r == 7) job_waited.set();
  }));
  ASSERT_TRUE(tasks.submit([&] {
    gate.count_down();
    other_ran.set();
  }));
  ASSERT_TRUE(other_ran.wait());
  ASSERT_TRUE(job_waited.wait());
}

TEST(TaskPoolTest, RunsEveryTaskFromManyThreadsAndRefusesAfterShutdown) {
  std::atomic<int> ran{0};
  {
    TaskPool pool({.threads = 3});
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 250; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
      });
    }
    for (auto& s : submitters) s.join();
    pool.shutdown();
    EXPECT_TRUE(pool.stop_token().stop_requested());
    EXPECT_FALSE(pool.submit([&] { ++ran; }));
  }  // the destructor runs what was queued
  EXPECT_EQ(ran.load(), 1000);
}

TEST(TaskPoolTest, KnowsItsOwnWorkers) {
  TaskPool pool({.threads = 1});
  EXPECT_EQ(TaskPool::current(), nullptr);
  std::atomic<TaskPool*> seen{nullptr};
  Done done;
  ASSERT_TRUE(pool.submit([&] {
    seen = TaskPool::current();
    done.set();
  }));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(seen.load(), &pool);
}

// The blocking pool's work and a timer on its own thread make progress
// together: the job finishes only after the timer has fired five times.
TEST(BlockingPoolTest, RunsWorkWhileATimerKeepsFiring) {
  Watch<int> ticks(0);
  std::atomic<bool> stop_ticking{false};
  std::function<void()> tick;
  Timer timer;  // destroyed first: no callback runs once tick is gone
  tick = [&] {
    ticks.set(ticks.get() + 1);
    if (!stop_ticking) timer.schedule_after(1ms, [&] { tick(); });
  };
  timer.schedule_after(1ms, [&] { tick(); });

  BlockingPool pool({.max_threads = 2, .max_queue = 8});
  auto job = pool.submit([&](std::stop_token st) {
    auto obs = ticks.observe();
    int seen = obs.get();
    while (seen < 5) {
      auto r = obs.wait_changed(guard(), st);
      if (!r) return -1;
      seen = *r;
    }
    return seen;
  });
  ASSERT_TRUE(job);
  auto r = job->wait(guard());
  ASSERT_TRUE(r);
  EXPECT_GE(*r, 5);
  stop_ticking = true;
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPoolTest, BoundsItsQueueAndDropsStoppedOrAbandonedJobs) {
  std::latch gate(1);
  std::atomic<int> ran{0};
  JobHandle<int> queued_at_destruction;
  {
    BlockingPool pool({.max_threads = 1, .max_queue = 2});
    Done running;
    auto first = pool.submit([&] {
      running.set();
      gate.wait();
      ++ran;
      return 1;
    });
    ASSERT_TRUE(first);
    ASSERT_TRUE(running.wait());  // the only thread is busy; the queue is empty

    auto second = pool.submit([&] {
      ++ran;
      return 2;
    });
    auto third = pool.submit([&] {
      ++ran;
      return 3;
    });
    ASSERT_TRUE(second);
    ASSERT_TRUE(third);
    auto fourth = pool.submit([] { return 4; });
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error(), SubmitError::kFull);

    second->request_stop();  // still queued: it never runs
    queued_at_destruction = std::move(*third);
    EXPECT_FALSE(first->ready());
    auto timed = first->wait(SteadyClock::now());
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), WaitError::kTimedOut);

    gate.count_down();
    auto one = first->wait(guard());
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, 1);
    auto again = first->wait(guard());  // the value was taken
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), WaitError::kClosed);
    auto dropped = second->wait(guard());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), WaitError::kClosed);
    // The third job may or may not have started before the pool goes away.
  }
  auto third = queued_at_destruction.wait(guard());
  if (third) {
    EXPECT_EQ(*third, 3);
    EXPECT_EQ(ran.load(), 2);
  } else {
    EXPECT_EQ(third.error(), WaitError::kClosed);
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(BlockingPoolTest, ShutdownStopsARunningJob) {
  JobHandle<bool> handle;
  Done started;
  {
    BlockingPool pool({.max_threads = 1, .max_queue = 1});
    auto job = pool.submit([&](std::stop_token st) {
      started.set();
      return !sleep_until(deadline_after(1h), st);  // true: ended by stop
    });
    ASSERT_TRUE(job);
    handle = std::move(*job);
    ASSERT_TRUE(started.wait());
  }  // joins only because the running job sees its token set
  auto r = handle.wait(guard());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// wait_for_waiters spins (yielding) until n threads queue on the mutex; the
// mutex offers no event for it, and the queueing takes microseconds.
bool wait_for_waiters(const SessionMutex& session, size_t n) {
  const Deadline limit = guard();
  while (session.waiter_count() != n) {
    if (SteadyClock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(SessionMutexTest, Excludes) {
  SessionMutex session;
  // TSan reports the plain counter if two holders ever overlap.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        SessionLock lock(session);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 800);

  hold(session);
  EXPECT_FALSE(try_hold(session));
  EXPECT_FALSE(hold_until(session, SteadyClock::now(), {}));
  EXPECT_FALSE(hold_until(session, deadline_after(1ms), {}));
  release(session);
  EXPECT_TRUE(try_hold(session));
  release(session);
}

TEST(SessionMutexTest, ServesWaitersFirstComeFirstServed) {
  SessionMutex session;
  Mutex mu;
  std::vector<int> order;
  hold(session);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      SessionLock lock(session);
      MutexLock l(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(wait_for_waiters(session, static_cast<size_t>(i) + 1));
  }
  // While others wait, a newcomer may not jump the line.
  EXPECT_FALSE(try_hold(session));
  release(session);
  for (auto& t : waiters) t.join();
  MutexLock l(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A waiter that gives up while first in line must pass the turn on.
TEST(SessionMutexTest, AbandonedWaitDoesNotStrandTheNext) {
  SessionMutex session;
  hold(session);
  std::stop_source give_up;
  Done first_gave_up, second_got_it;
  std::thread first([&] {
    if (!hold_until(session, kNoDeadline, give_up.get_token())) first_gave_up.set();
  });
  ASSERT_TRUE(wait_for_waiters(session, 1));
  std::thread second([&] {
    if (hold_until(session, guard(), {})) {
      second_got_it.set();
      release(session);
    }
  });
  ASSERT_TRUE(wait_for_waiters(session, 2));
  give_up.request_stop();
  ASSERT_TRUE(first_gave_up.wait());
  EXPECT_EQ(session.waiter_count(), 1u);
  release(session);
  ASSERT_TRUE(second_got_it.wait());
  first.join();
  second.join();
}

TEST(TimerTest, RunsInDeadlineOrderAndCancels) {
  Timer timer;
  Mutex mu;
  std::vector<int> order;
  std::latch done(3);
  auto record = [&](int v) {
    return [&, v] {
      {
        MutexLock lock(mu);
        order.push_back(v);
      }
      if (v != 99) done.count_down();
    };
  };
  // The first callback holds the timer's thread until the others are
  // scheduled and one is cancelled, so a slow machine cannot let a deadline
  // pass before cancel is asked.
  Done gate_running, open_gate;
  const Deadline base = deadline_after(0ms);
  timer.schedule_at(base, [&] {
    gate_running.set();
    open_gate.wait();
  });
  if (!gate_running.wait()) {
    open_gate.set();  // or the timer's destructor would wait on the gate
    FAIL() << "the first callback never ran";
  }
  timer.schedule_at(base + 3ms, record(3));
  const Timer::Id cancelled = timer.schedule_at(base + 2ms, record(99));
  timer.schedule_at(base + 1ms, record(1));
  timer.schedule_at(base + 2ms, record(2));
  EXPECT_TRUE(timer.cancel(cancelled));
  EXPECT_FALSE(timer.cancel(cancelled));
  open_gate.set();
  done.wait();
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A cancel wakes nobody, and a timer due after the one the thread sleeps
// towards wakes nobody either; so a timer due before a cancelled far one
// must wake the thread itself, and one due after a cancelled near one
// still runs once the thread wakes at the cancelled deadline.
TEST(TimerTest, RunsTimersScheduledAroundCancelledOnes) {
  Timer timer;
  EXPECT_TRUE(timer.cancel(timer.schedule_after(std::chrono::hours(1), [] {})));
  Done near;
  timer.schedule_after(1ms, [&] { near.set(); });
  EXPECT_TRUE(near.wait()) << "a timer before a cancelled far one did not run";

  // Wide enough that a loaded machine still cancels the near one first.
  EXPECT_TRUE(timer.cancel(timer.schedule_after(200ms, [] {})));
  Done after;
  timer.schedule_after(300ms, [&] { after.set(); });
  EXPECT_TRUE(after.wait()) << "a timer after a cancelled near one did not run";
}

}  // namespace
}  // namespace orv::conc
