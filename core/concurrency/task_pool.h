// TaskPool: the worker threads that run page commands and background work.
//
// Tasks may block: a page command waits for the engine's session mutex, for
// a job on the blocking pool, or for the relay. A fixed pool whose every
// worker waits on something only a queued task can release would starve, so
// the pool grows, boundedly:
//
//   - It starts `threads` core workers.
//   - A worker that enters a BlockingScope (every wait in this library opens
//     one) counts as blocked.
//   - When work is queued, no worker is idle, fewer than `threads` workers
//     are unblocked, and the pool has fewer than `max_threads` threads, it
//     starts a spare worker. This is checked when a task is submitted and
//     when a worker starts blocking.
//   - A worker that finds the queue empty while the pool has more than
//     `threads` threads exits, so spares go away once the blocking is over.
//
// So while the pool is below max_threads, queued work always finds up to
// `threads` unblocked workers, however many tasks are blocked. At the bound
// the pool stops growing and queued work waits for a blocked task to end: a
// hard cap on threads beats an unbounded one when something goes wrong (a
// relay that never answers), and the default bound (threads + 64) is far
// above the number of page commands the host runs at once.
//
// Shutdown runs every queued task, then the destructor waits for running
// ones; a task that may wait long passes stop_token() to its waits.
//
// Tasks must not throw (an escaping exception ends the process) and must not
// destroy their own pool.
//
// Thread contract: every member is safe to call from any thread, including
// from tasks of this pool (except the destructor).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/base/thread_annotations.h"
#include "core/concurrency/blocking.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/task.h"

namespace orv::conc {

class TaskPool {
 public:
  struct Options {
    size_t threads = 0;      // core workers; 0 means the hardware's thread count (at least 2)
    size_t max_threads = 0;  // spare bound; 0 means threads + 64
  };

  explicit TaskPool(Options options);
  // The destructor shuts down, runs what is queued, and joins every worker.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // submit queues a task; false (and the task is dropped) once shutdown has
  // begun.
  bool submit(Task task) ORV_EXCLUDES(mu_);

  // shutdown refuses new tasks, requests stop on stop_token(), and lets the
  // workers finish the queue. It does not wait; the destructor does.
  void shutdown() ORV_EXCLUDES(mu_);

  // stop_token is requested at shutdown; long tasks pass it to their waits.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // current is the pool whose worker runs the calling thread, or null.
  static TaskPool* current();

  // For tests and diagnostics.
  size_t core_threads() const { return core_; }
  size_t thread_count() const ORV_EXCLUDES(mu_);
  size_t peak_thread_count() const ORV_EXCLUDES(mu_);

 private:
  friend class BlockingScope;
  void enter_blocking() ORV_EXCLUDES(mu_);
  void leave_blocking() ORV_EXCLUDES(mu_);
  void worker_loop(size_t id) ORV_EXCLUDES(mu_);
  void spawn_locked() ORV_REQUIRES(mu_);
  void maybe_spawn_locked() ORV_REQUIRES(mu_);
  void reap_locked() ORV_REQUIRES(mu_);

  const size_t core_;
  const size_t max_;
  std::stop_source stop_;
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> queue_ ORV_GUARDED_BY(mu_);
  size_t threads_ ORV_GUARDED_BY(mu_) = 0;
  size_t idle_ ORV_GUARDED_BY(mu_) = 0;
  size_t blocked_ ORV_GUARDED_BY(mu_) = 0;
  size_t peak_ ORV_GUARDED_BY(mu_) = 0;
  size_t next_id_ ORV_GUARDED_BY(mu_) = 0;
  bool shutting_down_ ORV_GUARDED_BY(mu_) = false;
  std::map<size_t, std::thread> workers_ ORV_GUARDED_BY(mu_);
  std::vector<size_t> exited_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::conc
