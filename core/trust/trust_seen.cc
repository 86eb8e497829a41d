#include "core/trust/trust_seen.h"

#include "core/base/secret.h"

namespace orv::trust {

using records::EngineError;

Bytes encode_trust_seen(const TrustSeen& seen) {
  records::CompactWriter w(Bytes{1});
  records::write_map(w, seen, records::item::fixed<32>, records::item::u64);
  return std::move(w).take();
}

Result<TrustSeen, EngineError> decode_trust_seen(ByteView value) {
  if (value.empty() || value[0] != 1) return Err(EngineError::store_damaged());
  records::CompactReader r(value.subspan(1));
  auto seen = records::read_map(r, records::item::read_fixed<32>, records::item::read_u64);
  if (!seen || !r.at_end()) return Err(EngineError::store_damaged());
  return std::move(seen).value();
}

bool take_trust_sent_ms(TrustSeen& seen, uint64_t floor_ms, const Key32& peer, uint64_t sent_ms, uint64_t now_ms) {
  if (sent_ms > now_ms && sent_ms - now_ms > kTrustClockAllowanceMs) return false;
  if (sent_ms <= floor_ms) return false;
  auto it = seen.find(peer);
  if (it != seen.end() && sent_ms <= it->second) return false;
  seen[peer] = sent_ms;
  return true;
}

namespace {

using DeviceCaps = std::map<Key32, std::vector<records::SignedCapability>>;

Bytes encode_device_caps(const TrustBook& book) {
  DeviceCaps caps;
  for (const auto& [peer, e] : book.peers) {
    if (!e.device_capabilities.empty()) caps[peer] = e.device_capabilities;
  }
  records::CompactWriter w(Bytes{1});
  records::write_map(w, caps, records::item::fixed<32>,
                     [](records::CompactWriter& out, const std::vector<records::SignedCapability>& v) {
                       records::write_sequence(out, v);
                     });
  return std::move(w).take();
}

Result<DeviceCaps, EngineError> decode_device_caps(ByteView value) {
  if (value.empty() || value[0] != 1) return Err(EngineError::store_damaged());
  records::CompactReader r(value.subspan(1));
  auto caps = records::read_map(r, records::item::read_fixed<32>, [](records::CompactReader& in) {
    return records::read_sequence<records::SignedCapability>(in);
  });
  if (!caps || !r.at_end()) return Err(EngineError::store_damaged());
  return std::move(caps).value();
}

}  // namespace

namespace {

// read_ledger_row gives the value of one of the ledger's rows, or none when
// there is none or it is damaged: a row that does not open (counted by the
// store) or does not decode (counted here) costs only what it held, and is
// deleted at once so that it is counted once. `decode` answers whether the
// value read. Storage when the row cannot be read for another cause.
// *damaged is set when the row was damaged; a caller that deletes it
// itself, once what stands in for it is written, asks not to `drop` it.
template <typename Decode>
Result<bool, EngineError> read_ledger_row(storage::Store& store, std::string_view key, Decode decode, bool* damaged,
                                          bool drop = true) {
  auto got = store.kv_get(kTrustNamespace, as_bytes(key));
  if (!got && got.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(got.error()));
  if (got && !got->has_value()) return false;
  if (got && decode((*got)->span())) return true;
  if (got) store.note_damage();
  if (damaged != nullptr) *damaged = true;
  if (drop) (void)store.kv_delete(kTrustNamespace, as_bytes(key));
  return false;
}


Bytes encode_seen_floor(uint64_t floor_ms) {
  records::CompactWriter w(Bytes{1});
  w.u64(floor_ms);
  return std::move(w).take();
}

std::optional<uint64_t> decode_seen_floor(ByteView value) {
  if (value.empty() || value[0] != 1) return std::nullopt;
  records::CompactReader r(value.subspan(1));
  auto floor = r.u64();
  if (!floor || !r.at_end()) return std::nullopt;
  return *floor;
}

}  // namespace

Result<TrustLedger, EngineError> load_trust_ledger(storage::Store& store, const Key32& owner) {
  TrustLedger out;
  out.book.owner = owner;
  // A damaged book is read as empty: every Trusted Friend entry it held is
  // lost on this device and is asked for again by the user; the rest of the
  // ledger, and every command, go on.
  bool damaged = false;
  const bool book_read = ORV_TRY(read_ledger_row(store, kTrustBookKey, [&](ByteView v) {
    auto book = decode_trust_book(v);
    if (book) out.book = std::move(book).value();
    return book.has_value();
  }, &damaged));
  if (!book_read && damaged) store.note_lost(storage::LostKind::kTrustedFriends);
  // A damaged replay record (or floor) is read as empty behind a floor
  // set at the next step (see trust_seen.h). The floor is written before
  // the damaged row goes, so no failure between leaves neither; a damaged
  // record of the peers' other devices loses those devices until they send
  // again.
  bool seen_damaged = false;
  bool floor_damaged = false;
  ORV_TRY(read_ledger_row(store, kTrustSeenKey, [&](ByteView v) {
    auto seen = decode_trust_seen(v);
    if (seen) out.seen = std::move(seen).value();
    return seen.has_value();
  }, &seen_damaged, false));
  ORV_TRY(read_ledger_row(store, kTrustSeenFloorKey, [&](ByteView v) {
    auto floor = decode_seen_floor(v);
    if (floor) out.seen_floor = *floor;
    return floor.has_value();
  }, &floor_damaged, false));
  if (seen_damaged || floor_damaged) {
    out.seen_floor = kSeenFloorAtNextStep;
    if (!store.kv_put(kTrustNamespace, as_bytes(kTrustSeenFloorKey), encode_seen_floor(out.seen_floor))) {
      return Err(EngineError::storage());
    }
    if (seen_damaged) (void)store.kv_delete(kTrustNamespace, as_bytes(kTrustSeenKey));
  }
  DeviceCaps caps;
  ORV_TRY(read_ledger_row(store, kTrustDevicesKey, [&](ByteView v) {
    auto decoded = decode_device_caps(v);
    if (decoded) caps = std::move(decoded).value();
    return decoded.has_value();
  }, nullptr));
  for (auto& [peer, list] : caps) {
    // Kept only beside an entry that is still there.
    if (auto it = out.book.peers.find(peer); it != out.book.peers.end()) it->second.device_capabilities = std::move(list);
  }
  OwnTrustRows rows = ORV_TRY(read_own_trust_rows(store));
  for (const OwnTrustNote& note : rows.notes) (void)apply_own_trust_step(out.book, note);
  out.own_rows = std::move(rows.keys);
  return out;
}

Result<void, EngineError> fix_trust_seen_floor(storage::Store& store, TrustLedger& ledger, uint64_t now_ms) {
  if (ledger.seen_floor != kSeenFloorAtNextStep) return Ok();
  // The lost record may have taken a step stamped up to the allowance
  // ahead of this device's clock, so the floor stands that far ahead.
  const uint64_t floor = now_ms + kTrustClockAllowanceMs;
  if (!store.kv_put(kTrustNamespace, as_bytes(kTrustSeenFloorKey), encode_seen_floor(floor))) {
    return Err(EngineError::storage());
  }
  ledger.seen_floor = floor;
  return Ok();
}

void add_trust_ledger(storage::WriteBatch& batch, const TrustLedger& ledger) {
  Bytes book = encode_trust_book(ledger.book);
  Bytes seen = encode_trust_seen(ledger.seen);
  Bytes devices = encode_device_caps(ledger.book);
  batch.add_put(kTrustNamespace, as_bytes(kTrustBookKey), book);
  batch.add_put(kTrustNamespace, as_bytes(kTrustSeenKey), seen);
  batch.add_put(kTrustNamespace, as_bytes(kTrustDevicesKey), devices);
  for (const Bytes& key : ledger.own_rows) batch.add_delete(kOwnTrustNamespace, key);
  secure_wipe(book.data(), book.size());
  secure_wipe(devices.data(), devices.size());
}

Result<void, EngineError> save_trust_ledger(storage::Store& store, const TrustLedger& ledger) {
  storage::WriteBatch batch;
  add_trust_ledger(batch, ledger);
  auto done = store.commit_batch(batch);
  if (!done) return Err(EngineError::storage());
  return Ok();
}

}  // namespace orv::trust
