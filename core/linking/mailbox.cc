/*
 * Picks the next message out of a read page, decides whether a mailbox wait goes on, and builds
 * the bytes a new device signs, keeping no state between calls.
 */
#include "core/linking/mailbox.h"

#include <algorithm>

#include "core/records/versioned.h"

namespace orv::linking {

std::optional<size_t> next_link_message(std::span<const relay::LinkMessage> messages,
                                        uint64_t cursor) {
  std::optional<size_t> best;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].sequence <= cursor) continue;
    // The page may be in any order: numbers 4, 3 with cursor 2 give index 1. On equal numbers the
    // earlier index stays.
    if (!best || messages[i].sequence < messages[*best].sequence) best = i;
  }
  return best;
}

LinkWaitOutcome link_wait_outcome(uint64_t now_ms, uint64_t created_at_ms, uint64_t wait_began_ms) {
  // The comparison guards the unsigned subtraction, which would wrap to a huge age when the clock
  // is behind.
  const uint64_t since_created = now_ms > created_at_ms ? now_ms - created_at_ms : 0;
  const uint64_t since_waiting = now_ms > wait_began_ms ? now_ms - wait_began_ms : 0;
  if (since_created > kPairingCodeLifetimeMs) return LinkWaitOutcome::kExpired;
  if (since_waiting > kLinkWaitLimitMs) return LinkWaitOutcome::kGaveUp;
  return LinkWaitOutcome::kKeepWaiting;
}

Bytes link_possession_message(const LinkHandshakeHash& handshake_hash, ByteView device_cert_body) {
  Bytes out(records::label::kLinkPossession.begin(), records::label::kLinkPossession.end());
  append(out, handshake_hash);
  out.push_back(0x01);
  append(out, device_cert_body);
  return out;
}

}  // namespace orv::linking
