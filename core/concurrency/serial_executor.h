// SerialExecutor runs jobs on a thread of its own, one at a time, in the
// order they were posted. It is for work that should overlap its caller's
// (a request whose answer is wanted later) but keep its order: the second
// job starts only once the first has returned. The thread starts with the
// first job, so an executor that is never posted to costs no thread.
//
// A job is destroyed on the executor's thread as soon as it has run, before
// drain returns: what it captured (a promise, a buffer) is gone by then.
// Jobs must not throw (an escaping exception ends the process).
//
// Thread contract: post and drain may be called from any thread, post also
// from a job of this executor; drain never from one (it would wait for
// itself). The destructor must not race any other call: it drains, then
// ends and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/task.h"

namespace orv::conc {

class SerialExecutor {
 public:
  SerialExecutor() = default;
  // The destructor waits for every job posted, then ends the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // post queues job behind every job posted before it, starting the thread
  // if this is the first.
  void post(Task job) ORV_EXCLUDES(mu_);

  // drain waits until no job is queued or running: every job posted before
  // the call has run, and so has any posted meanwhile. It takes no deadline
  // or stop token: it ends when the jobs do, so a job that may wait long
  // takes a stop token of its own. The wait counts as blocking
  // (BlockingScope), so a task-pool worker that drains does not leave its
  // pool a thread short.
  void drain() ORV_EXCLUDES(mu_);

 private:
  void run() ORV_EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> jobs_ ORV_GUARDED_BY(mu_);
  bool running_ ORV_GUARDED_BY(mu_) = false;
  bool closing_ ORV_GUARDED_BY(mu_) = false;
  std::thread thread_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::conc
