/*
 * Turns trust steps into bytes, keeps them as store rows and replays them on a trust book. One
 * body codec serves both the note sent to a device, which has the label and a zero byte in front,
 * and the row value, which has neither. Keeping a note touches no book: load_trust_ledger later
 * reads the rows in sent order and hands each note to apply_own_trust_step. The row keys stay with
 * the ledger, so its save deletes just the rows that were listed.
 */
#include "core/trust/trust_own.h"

#include <algorithm>
#include <tuple>

namespace orv::trust {

using records::CompactReader;
using records::CompactWriter;
using records::EngineError;

namespace {

constexpr size_t kRowKeySize = 32 + 8 + 16;

void write_body(CompactWriter& w, const OwnTrustNote& note) {
  w.fixed(note.peer);
  w.u32(static_cast<uint32_t>(note.step));
  records::write_optional(w, note.agreement_key, records::item::fixed<32>);
}

std::optional<OwnTrustNote> read_body(ByteView bytes) {
  CompactReader r(bytes);
  OwnTrustNote note;
  auto peer = r.fixed_array<32>();
  if (!peer) return std::nullopt;
  note.peer = *peer;
  // The bound of 4 admits 0 to 3, which keeps the cast below inside OwnTrustStep; a new step needs
  // it raised.
  auto step = r.variant(4);
  if (!step) return std::nullopt;
  note.step = static_cast<OwnTrustStep>(*step);
  auto key = records::read_optional(r, records::item::read_fixed<32>);
  if (!key) return std::nullopt;
  note.agreement_key = *key;
  if (!r.at_end()) return std::nullopt;
  return note;
}

uint64_t row_sent_ms(ByteView key) {
  uint64_t v = 0;
  // Reads the big-endian stamp after the 32-byte peer: bytes ending 01 2c give 300. The key must
  // hold at least 40 bytes.
  for (size_t i = 32; i < 40; ++i) v = (v << 8) | key[i];
  return v;
}

}  // namespace

Bytes encode_own_trust_note(const OwnTrustNote& note) {
  Bytes out(kOwnTrustLabel.begin(), kOwnTrustLabel.end());
  out.push_back(0);
  CompactWriter w(std::move(out));
  write_body(w, note);
  return std::move(w).take();
}

std::optional<OwnTrustNote> decode_own_trust_note(ByteView bytes) {
  const ByteView label = as_bytes(kOwnTrustLabel);
  // The length test comes first because the comparison and the separator lookup both read past a
  // shorter input.
  if (bytes.size() < label.size() + 1 || !std::equal(label.begin(), label.end(), bytes.begin()) ||
      bytes[label.size()] != 0) {
    return std::nullopt;
  }
  return read_body(bytes.subspan(label.size() + 1));
}

bool apply_own_trust_step(TrustBook& book, const OwnTrustNote& note) {
  if (note.peer == book.owner) return false;
  const auto found = book.peers.find(note.peer);
  const TrustState state = found == book.peers.end() ? TrustState::kNone : found->second.state;
  switch (note.step) {
    case OwnTrustStep::kRequested:
      // The requests crossed. Only the flag changes, so the peer's request still waits for an
      // answer here.
      if (state == TrustState::kIncomingPending) {
        if (found->second.requested) return false;
        found->second.requested = true;
        return true;
      }
      if (state == TrustState::kAwaitingReciprocation || state == TrustState::kMutual) return false;
      if (state == TrustState::kOutgoingPending && found->second.requested) return false;
      return record_outgoing_request(book, note.peer);
    case OwnTrustStep::kAccepted:
    case OwnTrustStep::kMutual: {
      const TrustState to =
          note.step == OwnTrustStep::kMutual ? TrustState::kMutual : TrustState::kAwaitingReciprocation;
      // A late kAccepted never lowers Mutual, and a repeated step does not set token_owed again.
      if (state == TrustState::kMutual || state == to) return false;
      TrustEntry& e = book.peers[note.peer];
      e.state = to;
      // A key already held wins over the note's.
      if (!e.peer_agreement_key) e.peer_agreement_key = note.agreement_key;
      // This device's address goes to the peer under the consent the user
      // gave on the other device.
      e.token_owed = true;
      return true;
    }
    case OwnTrustStep::kRevoked:
      return remove_trust_peer(book, note.peer);
  }
  return false;
}

Result<void, EngineError> keep_own_trust_note(storage::Store& store, const OwnTrustNote& note, uint64_t sent_ms,
                                              const records::Id16& device) {
  Bytes key(note.peer.begin(), note.peer.end());
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(sent_ms >> shift));
  key.insert(key.end(), device.begin(), device.end());
  CompactWriter w;
  write_body(w, note);
  const Bytes value = std::move(w).take();
  if (!store.kv_put(kOwnTrustNamespace, key, value)) return Err(EngineError::storage());
  return Ok();
}

Result<OwnTrustRows, EngineError> read_own_trust_rows(storage::Store& store) {
  auto listed = store.kv_list_dropping_damaged(kOwnTrustNamespace);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  struct Row {
    uint64_t sent_ms;
    Bytes key;
    std::optional<OwnTrustNote> note;
  };
  std::vector<Row> rows;
  for (const storage::KvEntry& entry : *listed) {
    Row row{0, Bytes(entry.key.span().begin(), entry.key.span().end()), std::nullopt};
    // A key of another length keeps sent_ms 0 and no note, so row_sent_ms never reads out of
    // range.
    if (row.key.size() == kRowKeySize) {
      row.sent_ms = row_sent_ms(row.key);
      row.note = read_body(entry.value.span());
      // The row's key names its peer; a value naming another is not taken.
      if (row.note && !std::equal(row.note->peer.begin(), row.note->peer.end(), row.key.begin())) {
        row.note.reset();
      }
    }
    rows.push_back(std::move(row));
  }
  // Keys begin with the peer, so key order alone would not be sent order across peers; the key
  // only breaks ties.
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return std::tie(a.sent_ms, a.key) < std::tie(b.sent_ms, b.key); });
  OwnTrustRows out;
  for (Row& row : rows) {
    // Every key is listed but only readable notes are, so the two vectors may differ in length and
    // must not be paired by index.
    out.keys.push_back(std::move(row.key));
    if (row.note) out.notes.push_back(*row.note);
  }
  return out;
}

}  // namespace orv::trust
