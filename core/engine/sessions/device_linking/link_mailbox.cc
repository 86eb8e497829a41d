/*
 * Carries the messages of one link over the relay: put writes to this end's lane, and next polls
 * the other end's lane until a message, a timer, a stop or a cancellation ends the wait. The
 * cursor, the timers and the read delay live in the object and carry over from one next call to
 * another. Call start_wait before the first next, while put and read_all work without it.
 */
#include "core/engine/sessions/device_linking/link_mailbox.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/concurrency/deadline.h"

namespace orv::engine {

namespace {

bool lane_flag(linking::LinkRole role) { return role == linking::LinkRole::kB; }

linking::LinkRole other(linking::LinkRole role) {
  return role == linking::LinkRole::kA ? linking::LinkRole::kB : linking::LinkRole::kA;
}

}  // namespace

// The engine and timing are held by reference, so both must outlive the mailbox; a temporary
// LinkTiming must not be passed.
LinkMailbox::LinkMailbox(Engine& engine, const linking::MailboxId& mailbox, linking::LinkRole own,
                         const LinkTiming& timing, const LinkReceiver* cancel, std::stop_token stop)
    : engine_(engine), mailbox_(mailbox), own_(own), timing_(timing), cancel_(cancel), stop_(stop) {}

std::optional<EngineError> LinkMailbox::cancelled() const {
  if (cancel_ != nullptr) return cancel_->poll();
  return std::nullopt;
}

EngineResult<void> LinkMailbox::put(ByteView body) {
  if (auto c = cancelled()) return Err(*c);
  auto r = engine_.relay().put_link_message(stop_, mailbox_, lane_flag(own_), body);
  if (!r) {
    // The cancellation may have arrived during the call, so it is polled again and reported ahead
    // of the relay's error.
    if (auto c = cancelled()) return Err(*c);
    return Err(engine_error_from_relay(r.error()));
  }
  return Ok();
}

EngineResult<std::vector<relay::LinkMessage>> LinkMailbox::read_all(uint64_t after) {
  if (auto c = cancelled()) return Err(*c);
  auto r = engine_.relay().get_link_messages(stop_, mailbox_, lane_flag(other(own_)), after);
  if (!r) {
    if (auto c = cancelled()) return Err(*c);
    return Err(engine_error_from_relay(r.error()));
  }
  return std::move(r).value();
}

// Without this call both moments are 0, and with an engine clock at 200,000 the first empty read
// would already end the link. The read delay is not reset here.
void LinkMailbox::start_wait(uint64_t created_at, uint64_t wait_began, uint64_t cursor) {
  created_at_ = created_at;
  wait_began_ = wait_began;
  cursor_ = cursor;
}

void LinkMailbox::sleep(uint32_t ms) {
  if (timing_.sleep) {
    timing_.sleep(ms, stop_);
    return;
  }
  // Waiting on the receiver lets a cancellation cut the delay short. Its return value can be
  // ignored because next polls cancelled right after sleeping.
  if (cancel_ != nullptr) {
    (void)cancel_->wait(conc::deadline_after(std::chrono::milliseconds(ms)), stop_);
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  std::stop_token stop = stop_;
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
}

EngineResult<Bytes> LinkMailbox::next() {
  for (;;) {
    std::vector<relay::LinkMessage> page = ORV_TRY(read_all(cursor_));
    std::optional<size_t> best = linking::next_link_message(page, cursor_);
    if (best) {
      // One message is handed out per call. Later ones on the same page are dropped here and read
      // again next time, since they lie above the new cursor.
      cursor_ = page[*best].sequence;
      return std::move(page[*best].body);
    }
    // The timers are consulted only after an empty read, so a message already on the lane is
    // delivered even when time has run out.
    switch (linking::link_wait_outcome(engine_.now_ms(), created_at_, wait_began_)) {
      case linking::LinkWaitOutcome::kExpired:
        return Err(EngineError::link_expired());
      case linking::LinkWaitOutcome::kGaveUp:
        return Err(EngineError::link_failed());
      case linking::LinkWaitOutcome::kKeepWaiting:
        break;
    }
    // Once stop is requested the sleep returns at once, so without this test the loop could read
    // again and again with no pause.
    if (stop_.stop_requested()) return Err(EngineError::link_failed());
    sleep(delay_ms_);
    delay_ms_ = linking::next_link_read_delay(delay_ms_);
    if (auto c = cancelled()) return Err(*c);
  }
}

}  // namespace orv::engine
