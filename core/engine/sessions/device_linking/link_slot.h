// LinkSlot: the engine's one pending pairing code and the task waiting on
// it. Making a new code, cancelling, and every path that ends the unlocked
// session reset the slot: the pending code is voided and the waiter is sent
// the reset's outcome (LinkExpired for a new code or a cancel, Locked for a
// lock, sign-out, panic wipe or password reset).
//
// A reset raises the generation. A code is stored only under the generation
// its maker's own reset returned, so a reset that lands between that reset
// and the store wins and the maker fails with LinkExpired.
//
// Thread contract: safe for concurrent use. The slot's mutex is held only
// for the few reads and writes of one call, never across a wait or a relay
// request; a LinkReceiver belongs to one waiting thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"
#include "core/records/engine_error.h"

namespace orv::engine {

namespace internal {
struct LinkChannelState;
}  // namespace internal

// LinkSender sends at most one outcome; dropping it unsent closes the
// channel, which the receiver reads as LinkExpired.
class LinkSender {
 public:
  LinkSender() = default;
  explicit LinkSender(std::shared_ptr<internal::LinkChannelState> s) : s_(std::move(s)) {}
  LinkSender(LinkSender&&) noexcept = default;
  LinkSender& operator=(LinkSender&& o) noexcept;
  ~LinkSender();
  // send delivers the outcome (the first one sent wins) and closes.
  void send(records::EngineError outcome);

 private:
  void close();
  std::shared_ptr<internal::LinkChannelState> s_;
};

// LinkReceiver is the waiting end.
class LinkReceiver {
 public:
  LinkReceiver() = default;
  explicit LinkReceiver(std::shared_ptr<internal::LinkChannelState> s) : s_(std::move(s)) {}
  // poll is the outcome once the channel has one or closed (LinkExpired for
  // a close without one), nullopt while it is open.
  std::optional<records::EngineError> poll() const;
  // wait blocks until poll has an answer, the deadline passes or stop is
  // requested (nullopt for those two).
  std::optional<records::EngineError> wait(conc::Deadline deadline = conc::kNoDeadline,
                                           std::stop_token stop = {}) const;

 private:
  std::shared_ptr<internal::LinkChannelState> s_;
};

// make_link_channel makes a connected pair.
std::pair<LinkSender, LinkReceiver> make_link_channel();

// PendingLink is a pairing code on offer. Its secret is wiped when the
// record is dropped.
struct PendingLink {
  // identities: ascending indexes without repeats, at least one.
  std::vector<uint32_t> identities;
  SecretArray<32> secret;
  // created_at: Unix ms on the engine clock when the secret was made.
  uint64_t created_at = 0;
  // cancel: the receiving end of the waiter's channel.
  LinkReceiver cancel;
};

class LinkSlot {
 public:
  // reset drops the pending link, sends outcome to the waiter (if any),
  // raises the generation and returns the new one.
  uint64_t reset(records::EngineError outcome);
  // store puts a pending link and its waiter in when generation is still the
  // current one (replacing an older waiter); otherwise drops both and fails
  // with LinkExpired.
  Result<void, records::EngineError> store(uint64_t generation, PendingLink link, LinkSender waiter);
  // take hands the pending link out, leaving none; the generation and the
  // waiter stay.
  std::optional<PendingLink> take();

  uint64_t generation() const;
  bool has_pending() const;

  // begin_completing / end_completing bracket a running completion, which
  // owns the link record on disk while it runs; completing tells whether
  // one runs now, so that settling a recorded link leaves its record alone.
  void begin_completing();
  void end_completing();
  bool completing() const;

 private:
  mutable conc::Mutex mu_;
  uint64_t generation_ ORV_GUARDED_BY(mu_) = 0;
  std::optional<PendingLink> pending_ ORV_GUARDED_BY(mu_);
  std::optional<LinkSender> waiter_ ORV_GUARDED_BY(mu_);
  uint32_t completing_ ORV_GUARDED_BY(mu_) = 0;
};

}  // namespace orv::engine
