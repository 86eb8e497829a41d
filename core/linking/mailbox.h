// The link mailbox as both ends read it, and the possession message that
// binds a new device's proof to the handshake.
//
// The relay keeps one lane per role ("a" the device that made the code, "b"
// the device that typed it) and numbers each lane's messages 1, 2, 3 in the
// order they arrive; a read returns the other lane's messages numbered above
// a cursor. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/linking/handshake.h"
#include "core/records/signed.h"
#include "core/relay/records_groups.h"

namespace orv::linking {

enum class LinkRole : uint8_t { kA, kB };

// link_role_letter is "a" or "b", as the role appears in relay paths.
constexpr std::string_view link_role_letter(LinkRole r) { return r == LinkRole::kA ? "a" : "b"; }

// next_link_message picks, from one link page as the relay client read it,
// the message with the smallest number above the cursor, or nullopt when
// there is none; the caller then sets the cursor to its number and leaves
// the others to the next read.
std::optional<size_t> next_link_message(std::span<const relay::LinkMessage> messages,
                                        uint64_t cursor);

// Timing of a mailbox wait.
inline constexpr uint64_t kLinkWaitLimitMs = 150'000;
inline constexpr uint32_t kFirstLinkReadDelayMs = 20;
inline constexpr uint32_t kMaxLinkReadDelayMs = 400;

enum class LinkWaitOutcome : uint8_t {
  kKeepWaiting,  // sleep for the delay and read again
  kExpired,      // the code is past its 120,000 ms: code expired
  kGaveUp,       // this end has waited 150,000 ms: link failed
};

// link_wait_outcome decides, after a read that found nothing new, from the
// engine clock: more than 120,000 ms since created_at is kExpired; else more
// than 150,000 ms since this end began waiting is kGaveUp. A clock behind
// either moment counts as no time passed.
LinkWaitOutcome link_wait_outcome(uint64_t now_ms, uint64_t created_at_ms, uint64_t wait_began_ms);

// next_link_read_delay doubles the delay, capped at 400 ms.
constexpr uint32_t next_link_read_delay(uint32_t delay_ms) {
  return delay_ms >= kMaxLinkReadDelayMs / 2 ? kMaxLinkReadDelayMs : delay_ms * 2;
}

// link_possession_message is what the new device's device key signs for one
// identity: "orvane/v1/link-possession" (25 bytes, no zero byte after it),
// the 32-byte handshake hash, the byte 0x01, then the compact body of the
// device certificate, as the caller encoded it.
Bytes link_possession_message(const LinkHandshakeHash& handshake_hash, ByteView device_cert_body);

}  // namespace orv::linking
