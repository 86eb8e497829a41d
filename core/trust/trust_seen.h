// The replay record beside the trust book: the newest sent_ms taken from
// each peer, in namespace "trust", key "seen":
//   version 1 | count varint | count x (peer [32] | sent_ms varint)
// The relay can hand back an old Revoke, Request or Accept; a trust message
// is taken only when its sent_ms is greater than the last one taken from
// that peer and not more than kTrustClockAllowanceMs ahead of this device's
// clock. The record is written in one transaction with the book.
// Not thread-safe; callers hold the engine's session lock.
#pragma once

#include <cstdint>
#include <map>

#include "core/trust/trust_book.h"

namespace orv::trust {

inline constexpr std::string_view kTrustSeenKey = "seen";
inline constexpr uint64_t kTrustClockAllowanceMs = 300'000;

using TrustSeen = std::map<Key32, uint64_t>;

// TrustLedger: the book and its replay record, loaded and saved together.
struct TrustLedger {
  TrustBook book;
  TrustSeen seen;
  bool operator==(const TrustLedger&) const = default;
};

Bytes encode_trust_seen(const TrustSeen& seen);
Result<TrustSeen, records::EngineError> decode_trust_seen(ByteView value);

// take_trust_sent_ms reports whether a message from `peer` sent at `sent_ms`
// is fresh, and records it when it is.
bool take_trust_sent_ms(TrustSeen& seen, const Key32& peer, uint64_t sent_ms, uint64_t now_ms);

// load_trust_ledger reads the book and the record (no record is empty);
// Storage for a read failure or an unreadable value.
Result<TrustLedger, records::EngineError> load_trust_ledger(storage::Store& store, const Key32& owner);
// save_trust_ledger writes both in one transaction; Storage on failure, and
// then neither changed.
Result<void, records::EngineError> save_trust_ledger(storage::Store& store, const TrustLedger& ledger);

}  // namespace orv::trust
