#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/concurrency/concurrency.h"

namespace orv::conc {
namespace {

using namespace std::chrono_literals;

Deadline guard() { return deadline_after(30s); }

// Gate is a one-shot signal a test waits for with the failure guard.
class Gate {
 public:
  void open() { w_.set(true); }
  bool wait() {
    auto obs = w_.observe();
    if (w_.get()) return true;
    auto r = obs.wait_changed(guard());
    return r && *r;
  }

 private:
  Watch<bool> w_{false};
};

// hits counts how often each index was handed to body; every slot is written
// by the one range that holds it, and read after run_chunks returns.
std::vector<int> cover(TaskPool* pool, size_t count, size_t grain) {
  std::vector<int> hits(count, 0);
  run_chunks(pool, count, grain, [&](size_t begin, size_t end) {
    EXPECT_LE(end - begin, std::max<size_t>(grain, 1));
    for (size_t i = begin; i < end; ++i) ++hits[i];
  });
  return hits;
}

TEST(RunChunksTest, EveryIndexOnceWithAndWithoutAPool) {
  struct Case {
    size_t count;
    size_t grain;
    const char* why;
  } cases[] = {
      {1000, 7, "many ranges, the last one short"},
      {64, 1, "one index per range"},
      {5, 10, "a single range runs on the caller"},
      {0, 3, "nothing to do"},
      {9, 0, "a zero grain counts as one"},
  };
  TaskPool pool({.threads = 4, .max_threads = 8});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(cover(&pool, k.count, k.grain), std::vector<int>(k.count, 1));
    EXPECT_EQ(cover(nullptr, k.count, k.grain), std::vector<int>(k.count, 1));
  }
}

// Called from a worker while the pool's other worker is stuck, the helper
// it queues cannot start: the caller does every range itself and returns
// without waiting for it.
TEST(RunChunksTest, FinishesOnAWorkerWhenTheRestOfThePoolIsBusy) {
  TaskPool pool({.threads = 2, .max_threads = 2});
  Gate release_stuck, stuck_started, finished;
  ASSERT_TRUE(pool.submit([&] {
    stuck_started.open();
    (void)release_stuck.wait();
  }));
  ASSERT_TRUE(stuck_started.wait());
  std::vector<int> hits;
  ASSERT_TRUE(pool.submit([&] {
    hits = cover(&pool, 200, 3);
    finished.open();
  }));
  EXPECT_TRUE(finished.wait());
  release_stuck.open();
  EXPECT_EQ(hits, std::vector<int>(200, 1));
}

// After shutdown no helper can be queued; the caller still covers it all.
TEST(RunChunksTest, ShutDownPoolLeavesTheWorkToTheCaller) {
  TaskPool pool({.threads = 3, .max_threads = 3});
  pool.shutdown();
  EXPECT_EQ(cover(&pool, 100, 4), std::vector<int>(100, 1));
}

// Several callers share one pool at once.
TEST(RunChunksTest, ConcurrentCallersShareThePool) {
  TaskPool pool({.threads = 3, .max_threads = 6});
  std::vector<std::vector<int>> results(4);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < results.size(); ++c) {
    callers.emplace_back([&, c] { results[c] = cover(&pool, 300 + c, 5); });
  }
  for (auto& t : callers) t.join();
  for (size_t c = 0; c < results.size(); ++c) EXPECT_EQ(results[c], std::vector<int>(300 + c, 1));
}

}  // namespace
}  // namespace orv::conc
