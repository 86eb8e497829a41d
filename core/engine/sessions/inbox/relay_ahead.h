// RelayAhead sends the requests of a mailbox pass that need not hold its
// thread: the fetch of the page after the one being handled, and the
// acknowledgements of the items already handled, whose effects are stored
// by then. The relay does that work while the pass opens and stores the
// next items. They go out one at a time in the order they were asked for
// (a conc::SerialExecutor), so acknowledgements keep their order, and a
// failed one stops the rest. A request asked for once the relay was lost
// (the failure counter moved past the pass's mark) is not sent: the pass's
// relay work stops at once.
//
// The executor's jobs touch no store. They use the relay client, the relay
// session cache (both safe for concurrent use) and the identity's keys,
// which nothing changes during a pass and which outlive the jobs: the pass
// holds the session lock until its RelayAhead is gone, and that waits for
// every job.
//
// A pass whose first page is short (fewer than relay::kPageItemLimit
// items) has, as a rule, only the page that ends the reading and one
// acknowledgement ahead of it, and handles its few items in less time than
// a thread takes to start and hand over; its RelayAhead sends inline, on
// the pass's thread, at the same points and so in the same order (more
// pages, from a relay that serves short ones, are read the same way, only
// without the overlap).
//
// Thread contract: owned and called by the pass's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/concurrency/serial_executor.h"
#include "core/engine/hub/engine.h"
#include "core/identity/identity_context.h"
#include "core/relay/relay_api.h"

namespace orv::engine {

// PageFetch is a page fetched ahead: the fetch's result, or none when it was
// not sent because the relay had been lost.
using PageFetch = std::optional<relay::RelayResult<relay::MailboxPageRead>>;

// send_mailbox_ack sends one acknowledgement under the token retry rule, on
// the calling thread; false when it failed.
bool send_mailbox_ack(Engine& engine, const identity::IdentityKeys& keys, const Id16& device,
                      std::span<const uint64_t> chunk, const std::stop_token& stop);

class RelayAhead {
 public:
  // inline_requests: send each request on the calling thread when it is
  // asked for, instead of from the executor's.
  RelayAhead(Engine& engine, const identity::IdentityContext& id, uint64_t counter_mark,
             std::stop_token stop, bool inline_requests = false)
      : engine_(engine),
        keys_(id.keys),
        device_(id.device_id),
        mark_(counter_mark),
        stop_(std::move(stop)),
        inline_(inline_requests) {}

  // fetch asks for the page after cursor.
  std::future<PageFetch> fetch(uint64_t cursor);

  // acknowledge gathers one handled item.
  void acknowledge(uint64_t seq) { gathered_.push_back(seq); }
  // send_full_chunks sends what was gathered in chunks of kMaxAckChunk,
  // keeping back the rest; send_gathered sends all of it. Only the last
  // chunk of a pass is short, so it sends as many acknowledgements as if
  // all went at its end, only sooner.
  void send_full_chunks();
  void send_gathered();
  // take_gathered hands over what was gathered and not sent.
  std::vector<uint64_t> take_gathered() { return std::exchange(gathered_, {}); }

  // wait returns once every request asked for has been answered or passed
  // over; ack_failed then tells whether an acknowledgement failed.
  void wait() { executor_.drain(); }
  bool ack_failed() const { return ack_failed_.load(); }

 private:
  void send(std::vector<uint64_t> chunk);
  // run runs a job inline or posts it to the executor.
  void run(conc::Task job);

  Engine& engine_;
  const identity::IdentityKeys& keys_;
  const Id16 device_;
  const uint64_t mark_;
  const std::stop_token stop_;
  const bool inline_;
  std::vector<uint64_t> gathered_;
  std::atomic<bool> ack_failed_{false};
  // Last, so that its thread has ended before the members its jobs use go.
  conc::SerialExecutor executor_;
};

}  // namespace orv::engine
