// BlockingPool: a small, bounded pool for work that holds a thread for a long
// time without waiting on anything the host controls: Argon2id stretching,
// vault creation and re-keying, image decoding, large file reads.
//
// It is separate from the TaskPool so that a burst of such work can never
// take the workers that page commands need. Threads start on demand up to
// max_threads and stay until the pool is destroyed; at most max_queue jobs
// wait, and submit refuses more (kFull) rather than letting memory grow.
//
// submit returns a JobHandle, a one-shot future: wait(deadline, stop) gives
// the job's value, or kTimedOut, kStopped (the waiter's token), or kClosed
// (the job was dropped before it ran, or its value was already taken).
// Waiting on a handle from a TaskPool worker counts as blocking (see
// blocking.h). A job may take a std::stop_token; handle.request_stop() sets
// it, and a job still queued when its stop is requested is dropped unrun.
// Dropping a handle neither stops nor waits for its job: a vault write must
// finish once begun.
//
// Jobs must not throw.
//
// Thread contract: BlockingPool is safe to use from any thread. A JobHandle
// belongs to one thread at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/task.h"

namespace orv::conc {

enum class SubmitError : uint8_t {
  kFull,          // max_queue jobs are already waiting; try later
  kShuttingDown,  // the pool is being destroyed
};

namespace internal {

template <typename T>
struct JobState {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<T> value ORV_GUARDED_BY(mu);
  bool done ORV_GUARDED_BY(mu) = false;  // finished, dropped, or taken
  std::stop_source stop;
};

}  // namespace internal

template <typename T>
class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<internal::JobState<T>> s) : s_(std::move(s)) {}

  // wait returns the job's value once it is done (taking it out of the
  // handle), or why it did not.
  Result<T, WaitError> wait(Deadline deadline = kNoDeadline, std::stop_token stop = {}) {
    if (!s_) return Err(WaitError::kClosed);
    MutexLock lock(s_->mu);
    if (!wait_until(s_->cv, s_->mu, stop, deadline, [this]() ORV_NO_THREAD_SAFETY_ANALYSIS { return s_->done; })) {
      return Err(wait_error_after(stop));
    }
    if (!s_->value) return Err(WaitError::kClosed);
    T v = std::move(*s_->value);
    s_->value.reset();
    return v;
  }

  // ready: the job has finished (or was dropped); wait would not block.
  bool ready() const {
    if (!s_) return true;
    MutexLock lock(s_->mu);
    return s_->done;
  }

  // request_stop sets the job's stop token; a queued job will not run.
  void request_stop() {
    if (s_) s_->stop.request_stop();
  }

 private:
  std::shared_ptr<internal::JobState<T>> s_;
};

class BlockingPool {
 public:
  struct Options {
    size_t max_threads = 4;
    size_t max_queue = 256;
  };

  explicit BlockingPool(Options options);
  // The destructor refuses new jobs, drops the queued ones (their handles see
  // kClosed), requests stop on running ones, and joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // submit queues f, callable as f(std::stop_token) or f(); its result type
  // must not be void (return a Result for work that can fail).
  template <typename F>
  auto submit(F f) {
    using R = decltype(invoke_job(f, std::stop_token{}));
    static_assert(!std::is_void_v<R>, "a blocking job returns a value");
    using Out = Result<JobHandle<R>, SubmitError>;
    auto state = std::make_shared<internal::JobState<R>>();
    Job job;
    job.stop = state->stop;
    job.run = [state, f = std::move(f)]() mutable {
      std::optional<R> v;
      if (!state->stop.stop_requested()) v.emplace(invoke_job(f, state->stop.get_token()));
      MutexLock lock(state->mu);
      state->value = std::move(v);
      state->done = true;
      state->cv.notify_all();
    };
    job.drop = [state]() {
      MutexLock lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    };
    if (auto e = enqueue(std::move(job)); !e) return Out(Err(e.error()));
    return Out(JobHandle<R>(std::move(state)));
  }

  // For tests and diagnostics.
  size_t thread_count() const ORV_EXCLUDES(mu_);

 private:
  struct Job {
    Task run;   // runs the job (or skips it when stopped) and fills its state
    Task drop;  // marks the job done with no value
    std::stop_source stop;  // the job's own; the pool requests it at shutdown
  };

  template <typename F>
  static decltype(auto) invoke_job(F& f, std::stop_token st) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      return f(std::move(st));
    } else {
      return f();
    }
  }

  Result<void, SubmitError> enqueue(Job job) ORV_EXCLUDES(mu_);
  void worker_loop() ORV_EXCLUDES(mu_);

  const size_t max_threads_;
  const size_t max_queue_;
  std::stop_source stop_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job> queue_ ORV_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ ORV_GUARDED_BY(mu_);
  size_t idle_ ORV_GUARDED_BY(mu_) = 0;
  bool shutting_down_ ORV_GUARDED_BY(mu_) = false;
};

}  // namespace orv::conc
