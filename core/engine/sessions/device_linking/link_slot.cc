/*
 * Lets whatever voids a pairing code wake the completion waiting on it. Sender and receiver share
 * one state: sending records an outcome, then closes and notifies, and a close alone reads as an
 * expiry. The slot keeps the sending end beside the pending code under its own mutex, and a reset
 * moves both out there but sends only after unlocking.
 */
#include "core/engine/sessions/device_linking/link_slot.h"

#include <condition_variable>

namespace orv::engine {

using records::EngineError;

namespace internal {
struct LinkChannelState {
  conc::Mutex mu;
  std::condition_variable_any cv;
  std::optional<EngineError> outcome ORV_GUARDED_BY(mu);
  bool closed ORV_GUARDED_BY(mu) = false;
};
}  // namespace internal

// Closes the current channel before replacing the pointer; a plain pointer move would drop it
// unmarked and leave its receiver blocked.
LinkSender& LinkSender::operator=(LinkSender&& o) noexcept {
  if (this != &o) {
    close();
    s_ = std::move(o.s_);
  }
  return *this;
}

LinkSender::~LinkSender() { close(); }

void LinkSender::close() {
  if (!s_) return;
  {
    // Setting the flag under the mutex keeps a receiver from missing the wake-up between testing
    // its condition and going to sleep.
    conc::MutexLock lock(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
  s_.reset();
}

void LinkSender::send(EngineError outcome) {
  if (!s_) return;
  {
    conc::MutexLock lock(s_->mu);
    if (!s_->closed && !s_->outcome) s_->outcome = outcome;
  }
  close();
}

std::optional<EngineError> LinkReceiver::poll() const {
  if (!s_) return EngineError::link_expired();
  conc::MutexLock lock(s_->mu);
  if (s_->outcome) return s_->outcome;
  if (s_->closed) return EngineError::link_expired();
  return std::nullopt;
}

std::optional<EngineError> LinkReceiver::wait(conc::Deadline deadline, std::stop_token stop) const {
  if (!s_) return EngineError::link_expired();
  conc::MutexLock lock(s_->mu);
  const bool done = conc::wait_until(s_->cv, s_->mu, stop, deadline, [this]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return s_->outcome.has_value() || s_->closed;
  });
  if (!done) return std::nullopt;
  if (s_->outcome) return s_->outcome;
  return EngineError::link_expired();
}

std::pair<LinkSender, LinkReceiver> make_link_channel() {
  auto s = std::make_shared<internal::LinkChannelState>();
  return {LinkSender(s), LinkReceiver(s)};
}

uint64_t LinkSlot::reset(EngineError outcome) {
  std::optional<PendingLink> dropped;
  std::optional<LinkSender> waiter;
  uint64_t generation = 0;
  {
    conc::MutexLock lock(mu_);
    dropped = std::move(pending_);
    pending_.reset();
    waiter = std::move(waiter_);
    waiter_.reset();
    generation = ++generation_;
  }
  // Sent outside the slot's mutex: the waiter's wake-up must not contend
  // with the slot.
  if (waiter) waiter->send(outcome);
  return generation;
}

Result<void, EngineError> LinkSlot::store(uint64_t generation, PendingLink link, LinkSender waiter) {
  std::optional<LinkSender> older;
  {
    conc::MutexLock lock(mu_);
    if (generation != generation_) return Err(EngineError::link_expired());
    pending_ = std::move(link);
    // Moved out so that a replaced waiter's channel closes when older is destroyed, after the lock
    // is released.
    older = std::move(waiter_);
    waiter_ = std::move(waiter);
  }
  return Ok();
}

std::optional<PendingLink> LinkSlot::take() {
  conc::MutexLock lock(mu_);
  std::optional<PendingLink> out = std::move(pending_);
  // A moved-from optional still holds a value; without this reset a second take would hand out an
  // emptied link.
  pending_.reset();
  return out;
}

uint64_t LinkSlot::generation() const {
  conc::MutexLock lock(mu_);
  return generation_;
}

bool LinkSlot::has_pending() const {
  conc::MutexLock lock(mu_);
  return pending_.has_value();
}

void LinkSlot::begin_completing() {
  conc::MutexLock lock(mu_);
  // Counted, so overlapping completions show until the last one ends. An end without its begin
  // would wrap zero around and read as running.
  ++completing_;
}

void LinkSlot::end_completing() {
  conc::MutexLock lock(mu_);
  --completing_;
}

bool LinkSlot::completing() const {
  conc::MutexLock lock(mu_);
  return completing_ != 0;
}

}  // namespace orv::engine
