// The replay record beside the trust book: the newest sent_ms taken from
// each peer, in namespace "trust", key "seen":
//   version 1 | count varint | count x (peer [32] | sent_ms varint)
// The relay can hand back an old Revoke, Request or Accept; such a message
// is taken only when its sent_ms is greater than the last one taken from
// that peer and not more than kTrustClockAllowanceMs ahead of this device's
// clock. Tokens, which every device of the peer sends by its own clock, are
// ordered by their capability's issued_at instead (trust_book.h) and only
// held to the allowance. The record is written in one transaction with the book.
//
// When the record is found damaged, what it held is gone, and a step of any
// peer the relay hands back again would read as fresh. So a floor is kept
// instead, in key "seen-floor" (version 1 | floor_ms varint): the load that
// meets the damage writes it at once as kSeenFloorAtNextStep, and the first
// step taken after sets it to this device's clock then and writes it at
// once. A step sent at or before the floor is refused, from every peer, as
// every step the lost record held was; so is one sent in between, which the
// peer sends again. A peer whose clock runs behind this device's is heard
// again once its clock passes the floor.
// Not thread-safe; callers hold the engine's session lock.
#pragma once

#include <cstdint>
#include <map>

#include "core/trust/trust_book.h"
#include "core/trust/trust_own.h"

namespace orv::trust {

inline constexpr std::string_view kTrustSeenKey = "seen";
inline constexpr std::string_view kTrustSeenFloorKey = "seen-floor";
inline constexpr uint64_t kSeenFloorAtNextStep = UINT64_MAX;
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
  uint64_t seen_floor = 0;  // ms; 0 while the record was never found damaged
  std::vector<Bytes> own_rows;
  std::vector<OwnTrustNote> own_news;
  bool operator==(const TrustLedger&) const = default;
};

Bytes encode_trust_seen(const TrustSeen& seen);
Result<TrustSeen, records::EngineError> decode_trust_seen(ByteView value);

// take_trust_sent_ms reports whether a message from `peer` sent at `sent_ms`
// is fresh (after the floor, and after the last taken from the peer), and
// records it when it is.
bool take_trust_sent_ms(TrustSeen& seen, uint64_t floor_ms, const Key32& peer, uint64_t sent_ms, uint64_t now_ms);

// load_trust_ledger reads the book, the record and the capabilities (none
// stored is empty) and applies the own-device rows. A damaged one of the
// three (it does not open or does not decode) is counted, deleted at once
// so that it is counted once, and read as empty: a damaged book loses its
// Trusted Friend entries on this device, the others lose nothing the book
// holds. A damaged book is marked lost (storage::LostKind). A damaged
// record, or floor, writes the floor as kSeenFloorAtNextStep (see above).
// Storage for a read failure other than damage.
Result<TrustLedger, records::EngineError> load_trust_ledger(storage::Store& store, const Key32& owner);
// fix_trust_seen_floor sets a floor still kSeenFloorAtNextStep to now_ms
// and writes it, before a step is taken; Storage when the write fails, and
// then the floor stays as it was.
Result<void, records::EngineError> fix_trust_seen_floor(storage::Store& store, TrustLedger& ledger, uint64_t now_ms);
// save_trust_ledger writes the book, the record and the capabilities and
// deletes the own-device rows the load took, in one transaction; Storage
// on failure, and then nothing changed.
Result<void, records::EngineError> save_trust_ledger(storage::Store& store, const TrustLedger& ledger);
// add_trust_ledger adds those writes to batch instead, for a caller that
// lands more in the same transaction.
void add_trust_ledger(storage::WriteBatch& batch, const TrustLedger& ledger);

}  // namespace orv::trust
