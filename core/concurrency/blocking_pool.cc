/*
 * Runs submitted jobs on threads started on demand and shared through one queue. Submission, the
 * workers and shutdown coordinate through mu_, while jobs themselves run with it released.
 */
#include "core/concurrency/blocking_pool.h"

#include <algorithm>

namespace orv::conc {

BlockingPool::BlockingPool(Options options)
    : max_threads_(std::max<size_t>(1, options.max_threads)), max_queue_(std::max<size_t>(1, options.max_queue)) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    shutting_down_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    cv_.notify_all();
  }
  stop_.request_stop();  // running jobs see their tokens set
  for (Job& job : dropped) job.drop();
  // Joining happens after mu_ is released, because each worker must retake it to see
  // shutting_down_ and leave its loop.
  for (std::thread& t : threads) t.join();
}

size_t BlockingPool::thread_count() const {
  MutexLock lock(mu_);
  return threads_.size();
}

Result<void, SubmitError> BlockingPool::enqueue(Job job) {
  MutexLock lock(mu_);
  if (shutting_down_) return Err(SubmitError::kShuttingDown);
  if (queue_.size() >= max_queue_) return Err(SubmitError::kFull);
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    cv_.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker_loop(); });
  }
  return Ok();
}

void BlockingPool::worker_loop() {
  mu_.lock();
  for (;;) {
    while (queue_.empty() && !shutting_down_) {
      ++idle_;
      cv_.wait(mu_);
      --idle_;
    }
    if (shutting_down_) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Several enqueues can signal before a woken worker lowers idle_, so a worker leaving jobs
    // behind passes the wake on.
    if (!queue_.empty() && idle_ > 0) cv_.notify_one();
    mu_.unlock();
    {
      // Shutdown reaches the job through its own token.
      std::stop_source job_stop = job.stop;
      std::stop_callback forward(stop_.get_token(), [&job_stop] { job_stop.request_stop(); });
      job.run();
    }
    // Destroys the job's captures before mu_ is retaken, so their destructors never run under the
    // pool's lock.
    job = Job();
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace orv::conc
