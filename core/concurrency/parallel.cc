#include "core/concurrency/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>

#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/task_pool.h"

namespace orv::conc {
namespace {

// Shared by the caller and its helper tasks. A helper that starts after the
// caller has returned finds no range left and touches only this object,
// which it keeps alive; body is called only for a claimed range, and the
// caller waits for every claimed range, so body never outlives the call.
struct ChunkRun {
  size_t count = 0;
  size_t grain = 1;
  size_t ranges = 0;
  const std::function<void(size_t, size_t)>* body = nullptr;
  std::atomic<size_t> next{0};
  Mutex mu;
  std::condition_variable_any cv;
  size_t finished ORV_GUARDED_BY(mu) = 0;

  // work takes ranges until none is left and counts those it ran.
  void work() {
    size_t ran = 0;
    for (;;) {
      const size_t r = next.fetch_add(1, std::memory_order_relaxed);
      if (r >= ranges) break;
      const size_t begin = r * grain;
      (*body)(begin, std::min(count, begin + grain));
      ++ran;
    }
    if (ran == 0) return;
    MutexLock lock(mu);
    finished += ran;
    if (finished == ranges) cv.notify_all();
  }
};

}  // namespace

void run_chunks(TaskPool* pool, size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t ranges = (count + grain - 1) / grain;
  if (pool == nullptr || ranges == 1) {
    for (size_t begin = 0; begin < count; begin += grain) body(begin, std::min(count, begin + grain));
    return;
  }
  auto run = std::make_shared<ChunkRun>();
  run->count = count;
  run->grain = grain;
  run->ranges = ranges;
  run->body = &body;
  const size_t workers = pool->core_threads();
  const size_t helpers = std::min(ranges - 1, TaskPool::current() == pool ? workers - 1 : workers);
  for (size_t i = 0; i < helpers; ++i) {
    if (!pool->submit([run] { run->work(); })) break;
  }
  run->work();
  MutexLock lock(run->mu);
  // Every range is claimed by now; those still running are on threads that
  // are already at work, so this wait is short and cannot starve.
  wait_until(run->cv, run->mu, {}, kNoDeadline,
             [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return run->finished == run->ranges; });
}

}  // namespace orv::conc
