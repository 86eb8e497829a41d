// The replay record beside the trust book: the newest sent_ms taken from
// each peer, in namespace "trust", key "seen":
//   version 1 | count varint | count x (peer [32] | sent_ms varint)
// The relay can hand back an old Revoke, Request or Accept; such a message
// is taken only when its sent_ms is greater than the last one taken from
// that peer and not more than kTrustClockAllowanceMs ahead of this device's
// clock. Tokens, which every device of the peer sends by its own clock, are
// ordered by their capability's issued_at instead (trust_book.h) and only
// held to the allowance. The record is written in one transaction with the book.
// Not thread-safe; callers hold the engine's session lock.
#pragma once

#include <cstdint>
#include <map>

#include "core/trust/trust_book.h"
#include "core/trust/trust_own.h"

namespace orv::trust {

inline constexpr std::string_view kTrustSeenKey = "seen";
inline constexpr uint64_t kTrustClockAllowanceMs = 300'000;

using TrustSeen = std::map<Key32, uint64_t>;

// The capabilities of the peers' other devices (TrustEntry's
// device_capabilities), beside the book in namespace "trust", key
// "devices":
//   version 1 | count varint | count x (peer [32] | seq(SignedCapability))
inline constexpr std::string_view kTrustDevicesKey = "devices";

// TrustLedger: the book, its replay record and the other devices'
// capabilities, loaded and saved together. A load applies the own-device
// steps waiting as rows (trust_own.h) and remembers their keys in
// own_rows; the save deletes those rows with the rest. own_news lists the
// steps this device has yet to tell its other devices, in the order they
// happened; it is never stored.
struct TrustLedger {
  TrustBook book;
  TrustSeen seen;
  std::vector<Bytes> own_rows;
  std::vector<OwnTrustNote> own_news;
  bool operator==(const TrustLedger&) const = default;
};

Bytes encode_trust_seen(const TrustSeen& seen);
Result<TrustSeen, records::EngineError> decode_trust_seen(ByteView value);

// take_trust_sent_ms reports whether a message from `peer` sent at `sent_ms`
// is fresh, and records it when it is.
bool take_trust_sent_ms(TrustSeen& seen, const Key32& peer, uint64_t sent_ms, uint64_t now_ms);

// load_trust_ledger reads the book, the record and the capabilities (none
// stored is empty) and applies the own-device rows. A damaged one of the
// three (it does not open or does not decode) is counted, deleted at once
// so that it is counted once, and read as empty: a damaged book loses its
// Trusted Friend entries on this device, the others lose nothing the book
// holds. Storage for a read failure other than damage.
Result<TrustLedger, records::EngineError> load_trust_ledger(storage::Store& store, const Key32& owner);
// save_trust_ledger writes the book, the record and the capabilities and
// deletes the own-device rows the load took, in one transaction; Storage
// on failure, and then nothing changed.
Result<void, records::EngineError> save_trust_ledger(storage::Store& store, const TrustLedger& ledger);
// add_trust_ledger adds those writes to batch instead, for a caller that
// lands more in the same transaction.
void add_trust_ledger(storage::WriteBatch& batch, const TrustLedger& ledger);

}  // namespace orv::trust
