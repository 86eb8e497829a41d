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
  if (value.empty() || value[0] != 1) return Err(EngineError::storage());
  records::CompactReader r(value.subspan(1));
  auto seen = records::read_map(r, records::item::read_fixed<32>, records::item::read_u64);
  if (!seen || !r.at_end()) return Err(EngineError::storage());
  return std::move(seen).value();
}

bool take_trust_sent_ms(TrustSeen& seen, const Key32& peer, uint64_t sent_ms, uint64_t now_ms) {
  if (sent_ms > now_ms && sent_ms - now_ms > kTrustClockAllowanceMs) return false;
  auto it = seen.find(peer);
  if (it != seen.end() && sent_ms <= it->second) return false;
  seen[peer] = sent_ms;
  return true;
}

Result<TrustLedger, EngineError> load_trust_ledger(storage::Store& store, const Key32& owner) {
  TrustLedger out;
  out.book = ORV_TRY(load_trust_book(store, owner));
  auto got = store.kv_get(kTrustNamespace, as_bytes(kTrustSeenKey));
  if (!got) return Err(EngineError::storage());
  if (got->has_value()) out.seen = ORV_TRY(decode_trust_seen((*got)->span()));
  return out;
}

Result<void, EngineError> save_trust_ledger(storage::Store& store, const TrustLedger& ledger) {
  Bytes book = encode_trust_book(ledger.book);
  Bytes seen = encode_trust_seen(ledger.seen);
  storage::WriteBatch batch;
  batch.add_put(kTrustNamespace, as_bytes(kTrustBookKey), book);
  batch.add_put(kTrustNamespace, as_bytes(kTrustSeenKey), seen);
  secure_wipe(book.data(), book.size());
  auto done = store.commit_batch(batch);
  if (!done) return Err(EngineError::storage());
  return Ok();
}

}  // namespace orv::trust
