// SerialExecutor under TSan: the jobs touch plain, unguarded state, so any
// two that overlapped, or a drain that returned before a job's writes were
// visible, would be reported as a race.
#include "core/concurrency/serial_executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/concurrency/deadline.h"
#include "core/concurrency/task_pool.h"
#include "core/concurrency/watch.h"

namespace orv::conc {
namespace {

using namespace std::chrono_literals;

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

TEST(SerialExecutorTest, RunsJobsInOrderOnOneThreadOfItsOwn) {
  constexpr int kJobs = 200;
  std::vector<int> order;  // written by the jobs only, read after drain
  std::vector<std::thread::id> threads;
  SerialExecutor executor;
  for (int i = 0; i < kJobs; ++i) {
    executor.post([&order, &threads, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  executor.drain();

  ASSERT_EQ(order.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  for (const std::thread::id& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Posts from several threads at once still run one at a time: the jobs
// share a plain counter.
TEST(SerialExecutorTest, JobsPostedFromManyThreadsNeverOverlap) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  int count = 0;
  SerialExecutor executor;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) executor.post([&count] { ++count; });
    });
  }
  for (std::thread& p : posters) p.join();
  executor.drain();
  EXPECT_EQ(count, kThreads * kEach);
}

// A job may post another; drain waits for that one too, and it runs after
// every job queued before it. The first job waits until the second is
// queued, so the one it posts comes third.
TEST(SerialExecutorTest, DrainWaitsForJobsPostedByJobs) {
  std::vector<int> order;
  Done second_queued;
  SerialExecutor executor;
  executor.post([&] {
    ASSERT_TRUE(second_queued.wait());
    order.push_back(1);
    executor.post([&] { order.push_back(3); });
  });
  executor.post([&] { order.push_back(2); });
  second_queued.set();
  executor.drain();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// What a job captured is gone once drain returns, so an owner may drop
// what the captures pointed into.
TEST(SerialExecutorTest, AJobsCapturesAreReleasedBeforeDrainReturns) {
  auto held = std::make_shared<int>(7);
  int seen = 0;
  SerialExecutor executor;
  executor.post([&seen, copy = held] { seen = *copy; });
  executor.drain();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(SerialExecutorTest, TheDestructorRunsEveryJobPosted) {
  int ran = 0;
  {
    SerialExecutor executor;
    for (int i = 0; i < 50; ++i) executor.post([&ran] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

TEST(SerialExecutorTest, AnExecutorNeverPostedToDrainsAndEnds) {
  SerialExecutor executor;
  executor.drain();
}

// A pool's only worker drains an executor whose job waits for a task queued
// on the same pool after it. The drain counts as blocking, so the pool
// starts a spare worker for that task; otherwise the job would wait until
// the failure guard gave up.
TEST(SerialExecutorTest, DrainingOnAPoolWorkerDoesNotStarveThePool) {
  TaskPool pool({.threads = 1, .max_threads = 4});
  Done other_ran, job_released, drained;
  ASSERT_TRUE(pool.submit([&] {
    SerialExecutor executor;
    executor.post([&] {
      if (other_ran.wait()) job_released.set();
    });
    (void)pool.submit([&] { other_ran.set(); });
    executor.drain();
    drained.set();
  }));
  ASSERT_TRUE(drained.wait());
  EXPECT_TRUE(job_released.wait());
}

}  // namespace
}  // namespace orv::conc
