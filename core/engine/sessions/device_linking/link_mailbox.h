// Reading and writing the link mailbox on the relay, for both ends of a link.
//
// The relay keeps one lane per role. A device writes into its own lane and
// reads the other's: the relay interface names the lane a request touches,
// so a read names the other role's letter. Every call goes out without
// authorisation.
//
// A LinkMailbox belongs to the one task running a link; it is not shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/engine/sessions/device_linking/link_slot.h"
#include "core/linking/mailbox.h"
#include "core/linking/pairing.h"

namespace orv::engine {

// LinkTiming: how a link waits between empty reads. sleep(delay_ms, stop)
// waits for the delay and returns early when stop is requested; null is a
// real timed wait. Tests pass one that advances a test clock instead.
struct LinkTiming {
  std::function<void(uint32_t delay_ms, std::stop_token stop)> sleep;
};

class LinkMailbox {
 public:
  // cancel, when given, is polled before every read and after every failure
  // and ends the waits between reads: its outcome ends the link in place of
  // whatever else happened. It must outlive the mailbox.
  LinkMailbox(Engine& engine, const linking::MailboxId& mailbox, linking::LinkRole own,
              const LinkTiming& timing, const LinkReceiver* cancel = nullptr, std::stop_token stop = {});

  // put appends body to the own lane; relay failures map through
  // engine_error_from_relay.
  EngineResult<void> put(ByteView body);

  // read_all reads the other lane above `after` once, with no waiting.
  EngineResult<std::vector<relay::LinkMessage>> read_all(uint64_t after);

  // start_wait fixes the timers of the reading rule: created_at (from the
  // announcement), the moment this end began to wait, and the cursor.
  void start_wait(uint64_t created_at, uint64_t wait_began, uint64_t cursor);

  // next is the reading rule: the other lane's message with the smallest
  // number above the cursor (the cursor moves to it), read again after a
  // delay that doubles from 20 ms to 400 ms while nothing new is there. An
  // empty read more than 120,000 ms after created_at is code expired, one
  // more than 150,000 ms after the wait began is link failed (engine clock;
  // a clock behind either moment counts as no time passed). The delay lives
  // as long as this object.
  EngineResult<Bytes> next();

  uint64_t cursor() const { return cursor_; }
  uint32_t delay_ms() const { return delay_ms_; }

 private:
  // cancelled is the cancel signal's outcome, polled first at every turn.
  std::optional<EngineError> cancelled() const;
  void sleep(uint32_t ms);

  Engine& engine_;
  const linking::MailboxId mailbox_;
  const linking::LinkRole own_;
  const LinkTiming& timing_;
  const LinkReceiver* const cancel_;
  const std::stop_token stop_;
  uint64_t cursor_ = 0;
  uint64_t created_at_ = 0;
  uint64_t wait_began_ = 0;
  uint32_t delay_ms_ = linking::kFirstLinkReadDelayMs;
};

}  // namespace orv::engine
