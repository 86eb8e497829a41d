#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "core/concurrency/concurrency.h"
#include "core/concurrency/rwlock.h"

namespace orv::conc {
namespace {

using namespace std::chrono_literals;

// Holds handed across scopes, which the analysis cannot follow.
void read_hold(RwLock& l) ORV_NO_THREAD_SAFETY_ANALYSIS { l.lock_shared(); }
void read_release(RwLock& l) ORV_NO_THREAD_SAFETY_ANALYSIS { l.unlock_shared(); }
void write_hold(RwLock& l) ORV_NO_THREAD_SAFETY_ANALYSIS { l.lock(); }
void write_release(RwLock& l) ORV_NO_THREAD_SAFETY_ANALYSIS { l.unlock(); }

void wait_for(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(RwLockTest, ReadersShareWritersExclude) {
  RwLock lock;
  // Two readers inside at once: each waits inside for the other.
  std::latch both_inside(2);
  std::thread a([&] {
    ReadLock r(lock);
    both_inside.arrive_and_wait();
  });
  std::thread b([&] {
    ReadLock r(lock);
    both_inside.arrive_and_wait();
  });
  a.join();
  b.join();

  // Writers and readers over plain data: any overlap of a writer with
  // anyone is a race the sanitizer reports, and a torn pair.
  struct Pair {
    uint64_t x = 0, y = 0;
  } data;
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 4 == 0) {
          WriteLock w(lock);
          ++data.x;
          ++data.y;
        } else {
          ReadLock r(lock);
          if (data.x != data.y) torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(data.x, 8u * 500u);
}

// Once a writer waits, a reader that comes later waits behind it.
TEST(RwLockTest, WritersArePreferred) {
  RwLock lock;
  read_hold(lock);
  std::vector<int> order;
  Mutex order_mu;
  std::thread writer([&] {
    WriteLock w(lock);
    MutexLock m(order_mu);
    order.push_back(1);
  });
  wait_for([&] { return lock.waiting_writers() == 1; });
  std::thread reader([&] {
    ReadLock r(lock);
    MutexLock m(order_mu);
    order.push_back(2);
  });
  // Holding the first read, a second read would have been let in at once
  // without the preference; with it the reader queues.
  read_release(lock);
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

// A reader blocked on the pool counts as blocked, so the pool starts a
// spare worker for the task that lets the writer go.
TEST(RwLockTest, WaitingGrowsTheTaskPool) {
  RwLock lock;
  write_hold(lock);
  std::latch reader_done(1);
  Watch<bool> release_asked{false};
  auto asked = release_asked.observe();
  // Declared after what its tasks touch, so that it joins them first.
  TaskPool pool({.threads = 1, .max_threads = 4});
  ASSERT_TRUE(pool.submit([&] {
    ReadLock r(lock);
    reader_done.count_down();
  }));
  ASSERT_TRUE(pool.submit([&] { release_asked.set(true); }));
  auto got = asked.wait_changed(deadline_after(60s));
  ASSERT_TRUE(got.has_value());
  write_release(lock);
  reader_done.wait();
  EXPECT_GE(pool.peak_thread_count(), 2u);
}

}  // namespace
}  // namespace orv::conc
