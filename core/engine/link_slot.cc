/*
 * Keeps at most one pending link together with the sending end of a one-shot signal, and lets a
 * reader wait for that signal's outcome. Each reset raises a generation number, and store accepts
 * a link only under the current one, so work begun before a reset cannot put its link in
 * afterwards. The first outcome sent is final; a waiter dropped without sending closes the signal,
 * which then reads as link_expired.
 */
#include "core/engine/link_slot.h"

#include <chrono>

namespace orv::engine {

using records::EngineError;

void LinkSignal::send(EngineError outcome) {
  {
    conc::MutexLock lock(mu_);
    if (outcome_ || closed_) return;
    outcome_ = outcome;
  }
  // Requested after the mutex is released, because stop callbacks run inside this call and may ask
  // for the outcome.
  stop_.request_stop();
  cv_.notify_all();
}

void LinkSignal::close() {
  bool first = false;
  {
    conc::MutexLock lock(mu_);
    // Stop is requested here only if no send or earlier close has done it.
    first = !closed_ && !outcome_;
    closed_ = true;
  }
  if (first) stop_.request_stop();
  cv_.notify_all();
}

std::optional<EngineError> LinkSignal::outcome() const {
  conc::MutexLock lock(mu_);
  // Looked at before closed_, since a waiter that has sent its outcome still closes the signal
  // when destroyed.
  if (outcome_) return outcome_;
  if (closed_) return EngineError::link_expired();
  return std::nullopt;
}

// Returns on an outcome, a close or the timeout alike; the caller learns which from outcome().
void LinkSignal::wait_for(uint32_t ms) const {
  conc::MutexLock lock(mu_);
  cv_.wait_for(mu_, std::chrono::milliseconds(ms),
               [this]() ORV_NO_THREAD_SAFETY_ANALYSIS { return outcome_.has_value() || closed_; });
}

LinkWaiter& LinkWaiter::operator=(LinkWaiter&& o) noexcept {
  if (this != &o) {
    // The signal being replaced is closed first, or its readers would wait for a sender that is
    // gone.
    if (signal_) signal_->close();
    signal_ = std::move(o.signal_);
  }
  return *this;
}

LinkWaiter::~LinkWaiter() {
  if (signal_) signal_->close();
}

void LinkWaiter::send(EngineError outcome) {
  if (signal_) signal_->send(outcome);
}

std::pair<LinkWaiter, std::shared_ptr<const LinkSignal>> new_link_channel() {
  auto s = std::make_shared<LinkSignal>();
  return {LinkWaiter(s), s};
}

uint64_t LinkSlot::reset(EngineError outcome) {
  std::optional<LinkWaiter> waiter;
  std::optional<PendingLink> dropped;
  uint64_t generation = 0;
  {
    conc::MutexLock lock(mu_);
    dropped = std::move(pending_);
    // A moved-from optional still holds a value, so without the reset has_pending() would stay
    // true.
    pending_.reset();
    waiter = std::move(waiter_);
    waiter_.reset();
    generation = ++generation_;
  }
  // The outcome goes out after the slot's mutex is released; a store that
  // slips in between carries the new generation and a waiter of its own.
  if (waiter) waiter->send(outcome);
  return generation;
}

Result<void, EngineError> LinkSlot::store(uint64_t generation, PendingLink link, LinkWaiter waiter) {
  // Declared outside the lock so that the replaced waiter closes its signal, waking its readers,
  // after the mutex is free.
  std::optional<LinkWaiter> older;
  {
    conc::MutexLock lock(mu_);
    if (generation != generation_) return Err(EngineError::link_expired());
    pending_.emplace(std::move(link));
    older = std::move(waiter_);
    waiter_.emplace(std::move(waiter));
  }
  return Ok();
}

// Takes the link but leaves the waiter, so a later reset can still deliver the outcome.
std::optional<PendingLink> LinkSlot::take() {
  conc::MutexLock lock(mu_);
  std::optional<PendingLink> out = std::move(pending_);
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

}  // namespace orv::engine
