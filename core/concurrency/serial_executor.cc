/*
 * A lazily started worker takes jobs from a queue under mu_ and runs them unlocked; cv_ signals
 * both new work and finished jobs.
 */
#include "core/concurrency/serial_executor.h"

#include <utility>

#include "core/concurrency/blocking.h"

namespace orv::conc {

SerialExecutor::~SerialExecutor() {
  drain();
  std::thread thread;
  {
    MutexLock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    thread = std::move(thread_);
  }
  // Joined without mu_, which run needs in order to see closing_ and exit.
  if (thread.joinable()) thread.join();
}

void SerialExecutor::post(Task job) {
  MutexLock lock(mu_);
  jobs_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // Wakes all, since drain callers share cv_ and a single wake-up could go to one of them.
  cv_.notify_all();
}

void SerialExecutor::drain() {
  BlockingScope blocking;
  MutexLock lock(mu_);
  while (!jobs_.empty() || running_) cv_.wait(mu_);
}

void SerialExecutor::run() {
  mu_.lock();
  for (;;) {
    while (jobs_.empty() && !closing_) cv_.wait(mu_);
    if (jobs_.empty()) break;
    Task job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set before mu_ is released, so drain cannot take the emptied queue for idle.
    running_ = true;
    mu_.unlock();
    job();
    // Destroyed before running_ clears, so a drain that returns has seen
    // the end of what the job captured.
    job = Task();
    mu_.lock();
    running_ = false;
    cv_.notify_all();
  }
  mu_.unlock();
}

}  // namespace orv::conc
