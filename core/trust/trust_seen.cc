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

bool take_trust_sent_ms(TrustSeen& seen, const Key32& peer, uint64_t sent_ms, uint64_t now_ms) {
  if (sent_ms > now_ms && sent_ms - now_ms > kTrustClockAllowanceMs) return false;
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

Result<TrustLedger, EngineError> load_trust_ledger(storage::Store& store, const Key32& owner) {
  TrustLedger out;
  out.book = ORV_TRY(load_trust_book(store, owner));
  auto got = store.kv_get(kTrustNamespace, as_bytes(kTrustSeenKey));
  if (!got) return Err(storage::store_engine_error(got.error()));
  // A value that opens but does not decode is damaged: counted, and told.
  if (got->has_value()) {
    auto seen = decode_trust_seen((*got)->span());
    if (!seen) {
      store.note_damage();
      return Err(seen.error());
    }
    out.seen = std::move(seen).value();
  }
  auto devices = store.kv_get(kTrustNamespace, as_bytes(kTrustDevicesKey));
  if (!devices) return Err(storage::store_engine_error(devices.error()));
  if (devices->has_value()) {
    auto decoded = decode_device_caps((*devices)->span());
    if (!decoded) {
      store.note_damage();
      return Err(decoded.error());
    }
    DeviceCaps caps = std::move(decoded).value();
    for (auto& [peer, list] : caps) {
      // Kept only beside an entry that is still there.
      if (auto it = out.book.peers.find(peer); it != out.book.peers.end()) it->second.device_capabilities = std::move(list);
    }
  }
  OwnTrustRows rows = ORV_TRY(read_own_trust_rows(store));
  for (const OwnTrustNote& note : rows.notes) (void)apply_own_trust_step(out.book, note);
  out.own_rows = std::move(rows.keys);
  return out;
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
