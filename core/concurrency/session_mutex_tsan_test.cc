#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/session_mutex.h"

namespace orv::conc {
namespace {

using namespace std::chrono_literals;

// Holds handed across scopes, which the analysis cannot follow.
void hold(SessionMutex& m) ORV_NO_THREAD_SAFETY_ANALYSIS { m.lock(); }
bool hold_until(SessionMutex& m, Deadline d) ORV_NO_THREAD_SAFETY_ANALYSIS { return m.lock_until(d, {}); }
bool hold_yielding(SessionMutex& m, std::stop_source yield, Deadline d = kNoDeadline) ORV_NO_THREAD_SAFETY_ANALYSIS {
  return m.lock_yielding(std::move(yield), d, {});
}
void release(SessionMutex& m) ORV_NO_THREAD_SAFETY_ANALYSIS { m.unlock(); }

// stuck_until_stopped stands for a relay request that the relay never
// answers: it returns only when its stop token is requested.
void stuck_until_stopped(std::stop_token stop) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  (void)wait_until(cv, mu, stop, kNoDeadline, [] { return false; });
}

void wait_for_waiters(const SessionMutex& m, size_t n) {
  while (m.waiter_count() < n) std::this_thread::yield();
}

TEST(SessionMutexYield, ForegroundWaiterStopsAStuckBackgroundHolder) {
  SessionMutex session;
  std::stop_source yield;
  std::atomic<bool> background_in{false};
  std::atomic<bool> background_out{false};
  std::thread background([&] {
    ASSERT_TRUE(hold_yielding(session, yield));
    background_in = true;
    stuck_until_stopped(yield.get_token());
    background_out = true;
    release(session);
  });
  while (!background_in) std::this_thread::yield();
  // The page command: it waits out the grace, asks the holder to yield and
  // gets the lock once the stuck request ended.
  hold(session);
  EXPECT_TRUE(yield.stop_requested());
  EXPECT_TRUE(background_out);
  release(session);
  background.join();
}

TEST(SessionMutexYield, APassThatTakesTheLockAheadOfAnOverdueCommandYields) {
  SessionMutex session;
  // A page command holds the lock; a pass queues behind it, then a second
  // command behind the pass. The first command lets go only once the second
  // has waited past the grace, so the pass takes the lock with an overdue
  // command in line and must yield to it.
  hold(session);
  std::stop_source yield;
  std::atomic<bool> background_done{false};
  std::thread background([&] {
    ASSERT_TRUE(hold_yielding(session, yield));
    stuck_until_stopped(yield.get_token());
    background_done = true;
    release(session);
  });
  wait_for_waiters(session, 1);
  std::atomic<bool> command_done{false};
  std::thread command([&] {
    hold(session);
    command_done = true;
    release(session);
  });
  wait_for_waiters(session, 2);
  // The second command's grace ends; a third, short-lived waiter that gives
  // up after twice the grace marks that the second is overdue by then.
  EXPECT_FALSE(hold_until(session, deadline_after(2 * kYieldGrace)));
  EXPECT_FALSE(yield.stop_requested());  // nobody asked the holder yet: it holds nothing
  release(session);
  background.join();
  command.join();
  EXPECT_TRUE(background_done);
  EXPECT_TRUE(command_done);
  EXPECT_TRUE(yield.stop_requested());
}

TEST(SessionMutexYield, APassWaitingBehindAPassLeavesItAlone) {
  SessionMutex session;
  std::stop_source holder_yield;
  ASSERT_TRUE(hold_yielding(session, holder_yield));
  // The second pass waits well past the grace and gives up: background
  // work is never hurried by other background work.
  std::stop_source waiter_yield;
  EXPECT_FALSE(hold_yielding(session, waiter_yield, deadline_after(2 * kYieldGrace)));
  EXPECT_FALSE(holder_yield.stop_requested());
  EXPECT_EQ(session.waiter_count(), 0u);
  release(session);
}

TEST(SessionMutexYield, HoldsExcludeEachOtherUnderYields) {
  SessionMutex session;
  uint64_t a = 0;
  uint64_t b = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          // A pass: works until done or asked to yield.
          std::stop_source yield;
          ASSERT_TRUE(hold_yielding(session, yield));
          for (int step = 0; step < 50 && !yield.stop_requested(); ++step) {
            ++a;
            ++b;
          }
          release(session);
        } else {
          hold(session);
          if (a != b) torn = true;
          ++a;
          ++b;
          release(session);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace orv::conc
