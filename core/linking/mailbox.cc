#include "core/linking/mailbox.h"

#include <algorithm>

#include "core/records/versioned.h"

namespace orv::linking {

Result<std::vector<LinkMessage>, records::RecordError> decode_link_messages(ByteView reply) {
  return records::decode_versioned_with(
      reply, [](records::CompactReader& r) -> records::CompactResult<std::vector<LinkMessage>> {
        uint64_t count = ORV_TRY(r.length());
        std::vector<LinkMessage> out;
        if (count <= r.remaining()) {
          out.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMaxReservedLinkMessages)));
        }
        for (uint64_t i = 0; i < count; ++i) {
          LinkMessage m;
          m.seq = ORV_TRY(r.u64());
          m.body = ORV_TRY(r.bytes());
          out.push_back(std::move(m));
        }
        return out;
      });
}

Bytes encode_link_messages(const std::vector<LinkMessage>& messages) {
  records::CompactWriter w(Bytes{records::kRecordVersion});
  w.length(messages.size());
  for (const auto& m : messages) {
    w.u64(m.seq);
    w.bytes(m.body);
  }
  return std::move(w).take();
}

std::optional<size_t> next_link_message(const std::vector<LinkMessage>& messages, uint64_t cursor) {
  std::optional<size_t> best;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].seq <= cursor) continue;
    if (!best || messages[i].seq < messages[*best].seq) best = i;
  }
  return best;
}

LinkWaitOutcome link_wait_outcome(uint64_t now_ms, uint64_t created_at_ms, uint64_t wait_began_ms) {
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
