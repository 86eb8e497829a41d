#include "desktop/state/loop_slot.h"

namespace orv::desktop {
namespace {

// AliveMark clears a loop's alive mark when the loop's body returns,
// however it returns, and wakes whoever waits on the mark.
class AliveMark {
 public:
  explicit AliveMark(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
  ~AliveMark() {
    alive_->store(false);
    alive_->notify_all();
  }
  AliveMark(const AliveMark&) = delete;
  AliveMark& operator=(const AliveMark&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

bool LoopSlot::running_locked() {
  return stop_ && !stop_->stop_requested() && alive_ && alive_->load();
}

bool LoopSlot::start(Body body) {
  conc::MutexLock lock(mu_);
  if (shut_down_ || running_locked()) return false;

  // The old loop is told to stop and left to end by itself; threads that
  // have ended are joined now, the others at a later start or shutdown.
  if (stop_) stop_->request_stop();
  if (thread_.joinable()) retired_.emplace_back(std::move(thread_), std::move(alive_));
  std::erase_if(retired_, [](auto& retired) {
    if (retired.second && retired.second->load()) return false;
    retired.first.join();
    return true;
  });

  auto alive = std::make_shared<std::atomic<bool>>(true);
  thread_ = std::jthread([body = std::move(body), alive](std::stop_token stop) {
    AliveMark mark(alive);
    body(std::move(stop));
  });
  stop_ = thread_.get_stop_source();
  alive_ = std::move(alive);
  return true;
}

void LoopSlot::stop() {
  conc::MutexLock lock(mu_);
  if (stop_) stop_->request_stop();
}

void LoopSlot::shutdown() {
  std::vector<std::jthread> threads;
  {
    conc::MutexLock lock(mu_);
    shut_down_ = true;
    if (stop_) stop_->request_stop();
    if (thread_.joinable()) threads.push_back(std::move(thread_));
    for (auto& retired : retired_) threads.push_back(std::move(retired.first));
    retired_.clear();
  }
  for (std::jthread& t : threads) {
    t.request_stop();
    t.join();
  }
}

bool LoopSlot::running() {
  conc::MutexLock lock(mu_);
  return running_locked();
}

std::shared_ptr<std::atomic<bool>> LoopSlot::alive_mark() {
  conc::MutexLock lock(mu_);
  return alive_;
}

LoopSlot::Contents LoopSlot::contents() {
  conc::MutexLock lock(mu_);
  Contents c;
  c.has_source = stop_.has_value();
  c.stop_requested = stop_ && stop_->stop_requested();
  c.has_thread = thread_.joinable();
  c.retired_threads = retired_.size();
  return c;
}

}  // namespace orv::desktop
