#include "core/concurrency/task_pool.h"

#include <algorithm>
#include <cstdlib>

namespace orv::conc {
namespace {
thread_local TaskPool* tl_pool = nullptr;
thread_local int tl_blocking_depth = 0;

size_t default_threads(size_t asked) {
  if (asked != 0) return asked;
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

BlockingScope::BlockingScope() : pool_(nullptr) {
  if (tl_blocking_depth++ == 0 && tl_pool != nullptr) {
    pool_ = tl_pool;
    pool_->enter_blocking();
  }
}

BlockingScope::~BlockingScope() {
  --tl_blocking_depth;
  if (pool_ != nullptr) pool_->leave_blocking();
}

TaskPool::TaskPool(Options options)
    : core_(default_threads(options.threads)),
      max_(std::max(core_, options.max_threads != 0 ? options.max_threads : core_ + 64)) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < core_; ++i) spawn_locked();
}

TaskPool::~TaskPool() {
  // A worker joining itself would never return.
  if (tl_pool == this) std::abort();
  shutdown();
  std::map<size_t, std::thread> workers;
  {
    MutexLock lock(mu_);
    // Wait for the queue to drain and every worker to leave; workers may
    // still start spares while draining, so the map is read only at the end.
    cv_.wait(mu_, [this]() ORV_REQUIRES(mu_) { return threads_ == 0; });
    workers.swap(workers_);
    exited_.clear();
  }
  for (auto& [id, t] : workers) t.join();
}

TaskPool* TaskPool::current() { return tl_pool; }

bool TaskPool::submit(Task task) {
  MutexLock lock(mu_);
  if (shutting_down_) return false;
  queue_.push_back(std::move(task));
  if (idle_ > 0) {
    cv_.notify_one();
  } else {
    maybe_spawn_locked();
  }
  return true;
}

void TaskPool::shutdown() {
  stop_.request_stop();
  MutexLock lock(mu_);
  shutting_down_ = true;
  cv_.notify_all();
}

size_t TaskPool::thread_count() const {
  MutexLock lock(mu_);
  return threads_;
}

size_t TaskPool::peak_thread_count() const {
  MutexLock lock(mu_);
  return peak_;
}

void TaskPool::enter_blocking() {
  MutexLock lock(mu_);
  ++blocked_;
  maybe_spawn_locked();
}

void TaskPool::leave_blocking() {
  MutexLock lock(mu_);
  --blocked_;
}

void TaskPool::maybe_spawn_locked() {
  if (queue_.empty() || idle_ > 0 || threads_ >= max_) return;
  if (threads_ - blocked_ >= core_) return;
  spawn_locked();
}

void TaskPool::spawn_locked() {
  reap_locked();
  const size_t id = next_id_++;
  ++threads_;
  peak_ = std::max(peak_, threads_);
  workers_.emplace(id, std::thread([this, id] { worker_loop(id); }));
}

void TaskPool::reap_locked() {
  // Exited workers have left worker_loop; joining them waits only for the
  // thread's own teardown.
  for (size_t id : exited_) {
    auto it = workers_.find(id);
    if (it != workers_.end()) {
      it->second.join();
      workers_.erase(it);
    }
  }
  exited_.clear();
}

void TaskPool::worker_loop(size_t id) {
  tl_pool = this;
  mu_.lock();
  for (;;) {
    while (queue_.empty()) {
      if (shutting_down_ || threads_ > core_) {
        --threads_;
        exited_.push_back(id);
        cv_.notify_all();  // the destructor waits for threads_ == 0
        mu_.unlock();
        return;
      }
      ++idle_;
      cv_.wait(mu_);
      --idle_;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    // More queued work than this worker can take: make sure someone else
    // picks it up.
    if (!queue_.empty() && idle_ > 0) cv_.notify_one();
    mu_.unlock();
    task();
    task = Task();  // captured state dies outside the lock
    mu_.lock();
  }
}

}  // namespace orv::conc
