/*
 * Page fetches and acknowledgements are wrapped as jobs for run, which check the relay's failure
 * counter when they start, so a lost relay also drops jobs still queued. A fetch reports through
 * its future, an acknowledgement only through the shared ack_failed_ flag.
 */
#include "core/engine/sessions/inbox/relay_ahead.h"

#include <cstddef>

#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/sessions/inbox/mailbox.h"

namespace orv::engine {

bool send_mailbox_ack(Engine& engine, const identity::IdentityKeys& keys, const Id16& device,
                      std::span<const uint64_t> chunk, const std::stop_token& stop) {
  auto sent = with_token_retry(engine.session_cache(), stop, keys, device, [&](relay::KeyRef token) {
    return ack_mailbox_items(engine.relay(), token, chunk, stop);
  });
  return sent.has_value();
}

std::future<PageFetch> RelayAhead::fetch(uint64_t cursor) {
  std::promise<PageFetch> promise;
  std::future<PageFetch> fetched = promise.get_future();
  // The job owns the promise and a copy of cursor, since fetch may return before it runs; inline,
  // the future is already ready on return.
  run([this, cursor, promise = std::move(promise)]() mutable {
    if (relay_counter_moved(engine_, mark_)) {
      promise.set_value(std::nullopt);
      return;
    }
    promise.set_value(with_token_retry(engine_.session_cache(), stop_, keys_, device_, [&](relay::KeyRef token) {
      return fetch_mailbox_page(engine_.relay(), token, cursor, stop_);
    }));
  });
  return fetched;
}

void RelayAhead::send_full_chunks() {
  size_t at = 0;
  // at never passes size(), so the unsigned subtraction cannot wrap. Were kMaxAckChunk 100, 250
  // items would send two chunks and keep 50.
  for (; gathered_.size() - at >= kMaxAckChunk; at += kMaxAckChunk) {
    send(std::vector<uint64_t>(gathered_.begin() + static_cast<std::ptrdiff_t>(at),
                               gathered_.begin() + static_cast<std::ptrdiff_t>(at + kMaxAckChunk)));
  }
  gathered_.erase(gathered_.begin(), gathered_.begin() + static_cast<std::ptrdiff_t>(at));
}

void RelayAhead::send_gathered() {
  send_full_chunks();
  if (!gathered_.empty()) send(std::exchange(gathered_, {}));
}

void RelayAhead::send(std::vector<uint64_t> chunk) {
  run([this, chunk = std::move(chunk)] {
    // A chunk skipped for a moved counter leaves ack_failed_ unchanged.
    if (ack_failed_.load() || relay_counter_moved(engine_, mark_)) return;
    if (!send_mailbox_ack(engine_, keys_, device_, chunk, stop_)) ack_failed_.store(true);
  });
}

void RelayAhead::run(conc::Task job) {
  if (inline_) {
    job();
  } else {
    executor_.post(std::move(job));
  }
}

}  // namespace orv::engine
