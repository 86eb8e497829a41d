/*
 * Tracks how far trust with each peer has come and which capabilities its devices have handed
 * over. A request of our own makes an entry outgoing-pending; a peer's request makes it
 * incoming-pending, and accepting that leads to awaiting reciprocation. A checked token then makes
 * the entry mutual, and token_owed marks peers that are still due a token from us. load_trust_book
 * and save_trust_book deal with the store; the trust functions change only the book in memory, so
 * the caller has to save afterwards.
 */
#include "core/trust/trust_book.h"

#include <algorithm>

#include "core/base/secret.h"
#include "core/records/signing.h"
#include "core/trust/trust_caps.h"

namespace orv::trust {

using records::CompactError;
using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;
using records::EngineError;

namespace {

constexpr uint8_t kBookVersion = 1;

// decode_entry reads the fields in this same order; changing one without the other breaks stored
// books.
void encode_entry(CompactWriter& w, const TrustEntry& e) {
  w.u32(static_cast<uint32_t>(e.state));
  records::write_optional(w, e.peer_agreement_key, records::item::fixed<32>);
  records::write_optional(w, e.peer_capability);
  w.boolean(e.requested);
  w.boolean(e.token_owed);
}

CompactResult<TrustEntry> decode_entry(CompactReader& r) {
  TrustEntry e;
  // The 5 matches the states that take_accept_token's switch handles; a new state needs a higher
  // bound here.
  e.state = static_cast<TrustState>(ORV_TRY(r.variant(5)));
  e.peer_agreement_key = ORV_TRY(records::read_optional(r, records::item::read_fixed<32>));
  e.peer_capability = ORV_TRY(records::read_optional<records::SignedCapability>(r));
  e.requested = ORV_TRY(r.boolean());
  e.token_owed = ORV_TRY(r.boolean());
  return e;
}

// Gives null for an unknown peer instead of inserting an entry, as book.peers[peer] would.
TrustEntry* find(TrustBook& book, const Key32& peer) {
  auto it = book.peers.find(peer);
  return it == book.peers.end() ? nullptr : &it->second;
}
const TrustEntry* find(const TrustBook& book, const Key32& peer) {
  auto it = book.peers.find(peer);
  return it == book.peers.end() ? nullptr : &it->second;
}

// endpoint_of: the endpoint a capability names first (a device names one).
std::optional<Key32> endpoint_of(const records::SignedCapability& cap) {
  if (cap.body.endpoints.empty()) return std::nullopt;
  return cap.body.endpoints.front().endpoint_key;
}

// Callers need kNewDevice apart from kNewer because a device first seen here can make a token
// owed.
enum class Taken : uint8_t { kRefused, kNewer, kNewDevice };

// take_device_capability makes a checked capability the entry's newest;
// the one it replaces as newest stays among the other devices' unless it
// is of the same device. One of a device already held must be newer.
Taken take_device_capability(TrustEntry& e, const records::SignedCapability& cap) {
  // Devices are told apart by this key. Capabilities that name no endpoint compare equal, so they
  // count as one device.
  const std::optional<Key32> endpoint = endpoint_of(cap);
  const bool newest_same = e.peer_capability && endpoint_of(*e.peer_capability) == endpoint;
  auto other = std::find_if(e.device_capabilities.begin(), e.device_capabilities.end(),
                            [&](const records::SignedCapability& c) { return endpoint_of(c) == endpoint; });
  const records::SignedCapability* held = newest_same ? &*e.peer_capability
                                          : other != e.device_capabilities.end() ? &*other
                                                                                 : nullptr;
  // Equal times are refused too, so the same capability cannot be taken twice. Only the same
  // device's capability is compared: with A at 10 as newest and B at 5 beside it, B at 7 is taken,
  // B at 5 is dropped, and A moves in among the others.
  if (held && cap.body.issued_at <= held->body.issued_at) return Taken::kRefused;
  // Worked out before the erase, which can leave `held` dangling. The erase in turn precedes
  // push_back, which could invalidate `other`.
  const bool known = held != nullptr;
  if (other != e.device_capabilities.end()) e.device_capabilities.erase(other);
  if (e.peer_capability && !newest_same) e.device_capabilities.push_back(*e.peer_capability);
  e.peer_capability = cap;
  return known ? Taken::kNewer : Taken::kNewDevice;
}

}  // namespace

// Writes no version byte; encode_trust_book puts that in front.
void encode_trust_book_body(CompactWriter& w, const TrustBook& book) {
  w.fixed(book.owner);
  records::write_map(w, book.peers, records::item::fixed<32>, encode_entry);
  w.u64(book.last_issued_ms);
}

CompactResult<TrustBook> decode_trust_book_body(CompactReader& r) {
  TrustBook b;
  b.owner = ORV_TRY(r.fixed_array<32>());
  b.peers = ORV_TRY(records::read_map(r, records::item::read_fixed<32>, decode_entry));
  b.last_issued_ms = ORV_TRY(r.u64());
  return b;
}

Bytes encode_trust_book(const TrustBook& book) {
  // Measured first so the real buffer never grows and leaves no unwiped copy
  // of the capabilities behind.
  CompactWriter m = CompactWriter::measuring();
  m.u8(kBookVersion);
  encode_trust_book_body(m, book);
  Bytes prefix;
  // The measuring pass counted the version byte as well, so a body of 200 bytes reserves 201. Both
  // passes must write the same things for the size to hold.
  prefix.reserve(m.size());
  prefix.push_back(kBookVersion);
  CompactWriter w(std::move(prefix));
  encode_trust_book_body(w, book);
  return std::move(w).take();
}

Result<TrustBook, EngineError> decode_trust_book(ByteView value) {
  if (value.empty() || value[0] != kBookVersion) return Err(EngineError::store_damaged());
  CompactReader r(value.subspan(1));
  auto book = decode_trust_book_body(r);
  // Bytes left over after the body count as damage just like a body that cannot be read.
  if (!book || !r.at_end()) return Err(EngineError::store_damaged());
  return std::move(book).value();
}

Result<TrustBook, EngineError> load_trust_book(storage::Store& store, const Key32& owner) {
  auto got = store.kv_get(kTrustNamespace, as_bytes(kTrustBookKey));
  if (!got) return Err(storage::store_engine_error(got.error()));
  // No stored value means first use, not failure: the caller gets a book with just the owner set,
  // and nothing is written yet.
  if (!got->has_value()) {
    TrustBook empty;
    empty.owner = owner;
    return empty;
  }
  // The SecretBuffer wipes the decrypted value however this returns.
  auto book = decode_trust_book((*got)->span());
  // A value that opens but is no book is damaged.
  if (!book) store.note_damage();
  return book;
}

Result<void, EngineError> save_trust_book(storage::Store& store, const TrustBook& book) {
  Bytes value = encode_trust_book(book);
  auto put = store.kv_put(kTrustNamespace, as_bytes(kTrustBookKey), value);
  // Wiped before the result is looked at, so the encoded copy is cleared when the write fails too.
  secure_wipe(value.data(), value.size());
  if (!put) return Err(EngineError::storage());
  return Ok();
}

// The size limits come first, so an oversized capability is dropped before any signature work.
bool capability_valid_from(const records::SignedCapability& cap, const Key32& from, const Key32& to) {
  if (cap.body.endpoints.size() > kMaxCapabilityAddresses) return false;
  for (const auto& a : cap.body.endpoints) {
    if (a.addresses.size() > kMaxAddressSockets) return false;
  }
  if (!records::verify_capability(cap, from).has_value()) return false;
  // The signature alone does not settle it: a capability made out to a holder other than `to` is
  // turned down here.
  return cap.body.issuer == from && cap.body.holder == to;
}

// Creates the entry when the peer is unknown. Without a key, an agreement key recorded earlier
// stays in place.
void set_trust_state(TrustBook& book, const Key32& peer, TrustState state,
                     const std::optional<Key32>& key) {
  TrustEntry& e = book.peers[peer];
  e.state = state;
  if (key) e.peer_agreement_key = *key;
}

// An unknown peer and an entry in state kNone look the same to callers.
TrustState peer_trust_state(const TrustBook& book, const Key32& peer) {
  const TrustEntry* e = find(book, peer);
  return e ? e->state : TrustState::kNone;
}

// Asking again while a request is already outgoing succeeds; a peer whose own request is waiting,
// or whose trust is further along, is refused.
bool record_outgoing_request(TrustBook& book, const Key32& peer) {
  if (peer == book.owner) return false;
  switch (peer_trust_state(book, peer)) {
    case TrustState::kIncomingPending:
    case TrustState::kAwaitingReciprocation:
    case TrustState::kMutual:
      return false;
    case TrustState::kNone:
    case TrustState::kOutgoingPending:
      break;
  }
  set_trust_state(book, peer, TrustState::kOutgoingPending, std::nullopt);
  // Stays set if the peer's own request then moves the entry to incoming-pending, which is how
  // take_accept_token tells crossed requests from an Accept nobody asked for.
  book.peers[peer].requested = true;
  return true;
}

std::optional<ConsentWarning> record_incoming_request(TrustBook& book, const Key32& peer,
                                                      const Key32& agreement_key) {
  if (peer == book.owner) return std::nullopt;
  TrustState s = peer_trust_state(book, peer);
  // A late or repeated request must not pull trust already given back to pending. In the other
  // states it replaces the agreement key and warns again.
  if (s == TrustState::kAwaitingReciprocation || s == TrustState::kMutual) return std::nullopt;
  set_trust_state(book, peer, TrustState::kIncomingPending, agreement_key);
  return ConsentWarning{.peer = peer};
}

// Works once per request: the state moves on, so a second call returns none. An entry without an
// agreement key is left unchanged.
std::optional<Key32> accept_incoming_request(TrustBook& book, const Key32& peer) {
  TrustEntry* e = find(book, peer);
  if (!e || e->state != TrustState::kIncomingPending || !e->peer_agreement_key) return std::nullopt;
  e->state = TrustState::kAwaitingReciprocation;
  return e->peer_agreement_key;
}

bool take_accept_token(TrustBook& book, const Key32& peer, const Key32& agreement_key,
                       const records::SignedCapability& capability) {
  TrustEntry* e = find(book, peer);
  if (!e) return false;
  // Held in a local until the capability has passed, so a bad token leaves the entry as it was.
  bool owed = false;
  switch (e->state) {
    case TrustState::kOutgoingPending:
      owed = true;
      break;
    case TrustState::kIncomingPending:
      // An Accept of a request this identity never made is ignored.
      if (!e->requested) return false;
      owed = true;
      break;
    case TrustState::kAwaitingReciprocation:
      // Owed still when another own device made the acceptance.
      owed = e->token_owed;
      break;
    case TrustState::kMutual: {
      // Another device of the peer accepted too.
      if (!capability_valid_from(capability, peer, book.owner)) return false;
      const Taken taken = take_device_capability(*e, capability);
      if (taken == Taken::kRefused) return false;
      // A newer capability from a device already held leaves token_owed as it was; only a device
      // new to the entry sets it.
      if (taken == Taken::kNewDevice) e->token_owed = true;
      return true;
    }
    case TrustState::kNone:
      return false;
  }
  if (!capability_valid_from(capability, peer, book.owner)) return false;
  // The entry already exists, so this inserts nothing and `e` stays valid.
  set_trust_state(book, peer, TrustState::kMutual, agreement_key);
  (void)take_device_capability(*e, capability);
  e->token_owed = owed;
  return true;
}

// Takes a token only while awaiting reciprocation or already mutual; in a pending state it changes
// nothing and returns false.
bool take_reciprocal_token(TrustBook& book, const Key32& peer,
                           const records::SignedCapability& capability) {
  TrustEntry* e = find(book, peer);
  if (!e) return false;
  if (!capability_valid_from(capability, peer, book.owner)) return false;
  if (e->state == TrustState::kAwaitingReciprocation) {
    e->state = TrustState::kMutual;
    (void)take_device_capability(*e, capability);
    return true;
  }
  if (e->state == TrustState::kMutual) {
    // If the capability already held no longer checks out, the entry is left alone and the new one
    // is not added to it.
    if (e->peer_capability && !capability_valid_from(*e->peer_capability, peer, book.owner)) {
      return false;
    }
    // Mutual without a capability: trust agreed on another own device, and
    // this is the first of the peer's devices to answer here.
    const bool first = !e->peer_capability;
    // This call fills peer_capability, so `first` has to be read before it. With nothing held, the
    // result is kNewDevice but no token is owed; with device A held, a first token from device B
    // makes one owed.
    const Taken taken = take_device_capability(*e, capability);
    if (taken == Taken::kRefused) return false;
    if (taken == Taken::kNewDevice && !first) e->token_owed = true;
    return true;
  }
  return false;
}

// Drops the whole entry, `requested` included, so a later token from this peer finds nothing and
// is refused.
bool remove_trust_peer(TrustBook& book, const Key32& peer) { return book.peers.erase(peer) > 0; }

void clear_trust_owed(TrustBook& book, const Key32& peer) {
  if (TrustEntry* e = find(book, peer)) e->token_owed = false;
}

// Entries still awaiting reciprocation keep whatever flag they have.
void owe_all_mutual_tokens(TrustBook& book) {
  for (auto& [peer, e] : book.peers) {
    if (e.state == TrustState::kMutual) e.token_owed = true;
  }
}

// Pairs each peer with the agreement key recorded for it. Reading clears nothing: a peer is listed
// again until clear_trust_owed is called, and one without an agreement key is skipped with its
// flag still set.
std::vector<std::pair<Key32, Key32>> owed_trust_tokens(const TrustBook& book) {
  std::vector<std::pair<Key32, Key32>> out;
  for (const auto& [peer, e] : book.peers) {
    const bool sharing = e.state == TrustState::kMutual || e.state == TrustState::kAwaitingReciprocation;
    if (sharing && e.token_owed && e.peer_agreement_key) {
      out.emplace_back(peer, *e.peer_agreement_key);
    }
  }
  return out;
}

// Lists entries in any state, pending ones included.
std::vector<Key32> trust_peers(const TrustBook& book) {
  std::vector<Key32> out;
  out.reserve(book.peers.size());
  for (const auto& [peer, e] : book.peers) out.push_back(peer);
  return out;
}

// Rebuilds the warning from the stored state, so it can be shown again for as long as the request
// waits.
std::optional<ConsentWarning> pending_trust_warning(const TrustBook& book, const Key32& peer) {
  if (peer_trust_state(book, peer) != TrustState::kIncomingPending) return std::nullopt;
  return ConsentWarning{.peer = peer};
}

// A mutual peer whose newest capability names E2 and whose other device names E1 yields E2, then
// E1. Repeated keys are not merged.
std::vector<Key32> allowed_endpoint_keys(const TrustBook& book, const Key32& me) {
  std::vector<Key32> out;
  for (const auto& [peer, e] : book.peers) {
    if (e.state != TrustState::kMutual || !e.peer_capability) continue;
    const Key32& from = peer;
    auto add = [&](const records::SignedCapability& cap) {
      // Checked again on each call, so a held capability that fails for `me` adds no keys while
      // the peer's others still count.
      if (!capability_valid_from(cap, from, me)) return;
      for (const auto& a : cap.body.endpoints) out.push_back(a.endpoint_key);
    };
    add(*e.peer_capability);
    for (const auto& cap : e.device_capabilities) add(cap);
  }
  return out;
}

}  // namespace orv::trust
