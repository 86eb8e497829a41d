// LinkSlot: the engine's one pending pairing code and the channel that ends
// a wait on it; LinkSignal, that one-shot channel.
//
// start_device_link resets the slot (voiding any older code), makes the code
// and stores it with a fresh channel; complete_device_link takes the code out
// and waits on the channel's receiving end while it talks to the relay. Every
// reset (a new code, a cancel, a lock, sign-out, panic wipe or password
// reset) raises the generation and sends its outcome to the waiter, so such a
// wait ends with that outcome. A store whose generation a reset has passed
// loses: the code it carries is dropped.
//
// Thread contract: LinkSlot and LinkSignal are safe for concurrent use from
// any thread. The slot's mutex is held only for the few reads and writes of
// one operation, never across a wait or a relay call; the signal's mutex is
// a leaf, taken after the slot's at most.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"
#include "core/linking/pairing.h"
#include "core/records/engine_error.h"

namespace orv::engine {

// LinkSignal carries one engine error from a reset to the task completing a
// link. Its stop token is requested with the outcome, so relay requests and
// sleeps of that task end at once.
class LinkSignal {
 public:
  // send delivers the outcome unless one was already delivered or the
  // channel closed; wakes every waiter.
  void send(records::EngineError outcome);
  // close marks the sending end gone; a channel closed without an outcome
  // reads as code expired.
  void close();
  // outcome is what ends the wait, or nullopt while the channel is open.
  std::optional<records::EngineError> outcome() const;
  // wait_for returns after ms milliseconds, or earlier once an outcome is
  // there or the channel closed.
  void wait_for(uint32_t ms) const;
  std::stop_token stop_token() const { return stop_.get_token(); }

 private:
  mutable conc::Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<records::EngineError> outcome_ ORV_GUARDED_BY(mu_);
  bool closed_ ORV_GUARDED_BY(mu_) = false;
  std::stop_source stop_;
};

// LinkWaiter is the sending end; dropping it closes the channel.
class LinkWaiter {
 public:
  explicit LinkWaiter(std::shared_ptr<LinkSignal> s) : signal_(std::move(s)) {}
  LinkWaiter(LinkWaiter&&) noexcept = default;
  LinkWaiter& operator=(LinkWaiter&& o) noexcept;
  LinkWaiter(const LinkWaiter&) = delete;
  LinkWaiter& operator=(const LinkWaiter&) = delete;
  ~LinkWaiter();
  void send(records::EngineError outcome);

 private:
  std::shared_ptr<LinkSignal> signal_;
};

// new_link_channel makes a channel: the waiter for the slot and the signal
// the completing task reads.
std::pair<LinkWaiter, std::shared_ptr<const LinkSignal>> new_link_channel();

// PendingLink is one code that start_device_link made. The secret is wiped
// when the record is dropped.
struct PendingLink {
  std::vector<uint32_t> identities;  // ascending, no repeats, at least one
  linking::PairingSecret secret;
  uint64_t created_at = 0;  // engine clock, Unix ms, as announced
  std::shared_ptr<const LinkSignal> cancel;
};

class LinkSlot {
 public:
  // reset drops the pending link, sends outcome to the waiter (taking it
  // out), raises the generation and returns the new one.
  uint64_t reset(records::EngineError outcome);
  // store puts the link and its waiter in when generation is still current;
  // otherwise both are dropped and the answer is code expired.
  Result<void, records::EngineError> store(uint64_t generation, PendingLink link, LinkWaiter waiter);
  // take hands the pending link out, leaving none; the waiter stays.
  std::optional<PendingLink> take();

  uint64_t generation() const;
  bool has_pending() const;

 private:
  mutable conc::Mutex mu_;
  uint64_t generation_ ORV_GUARDED_BY(mu_) = 0;
  std::optional<PendingLink> pending_ ORV_GUARDED_BY(mu_);
  std::optional<LinkWaiter> waiter_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::engine
