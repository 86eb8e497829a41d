// The trust book: where the Trusted Friend handshake stands with every peer
// this identity has dealt with, and the consent warning shown before an
// accept.
//
// Stored in namespace "trust", key "book", as one value:
//   version 1 | owner [32] | count varint
//   | count x (peer [32] | state varint 0..4 | agreement_key opt[32]
//              | capability opt SignedCapability | requested bool
//              | token_owed bool)
//   | last_issued_ms varint
// Entries are written in ascending peer order; a repeated peer on read keeps
// the later entry.
//
// The in-memory operations never fail: refusals are their false or empty
// results. The book has no lock: callers load, change and save it under the
// engine's session lock. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/records/compact.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/trust.h"
#include "core/storage/store.h"

namespace orv::trust {

using records::Key32;

inline constexpr std::string_view kTrustNamespace = "trust";
inline constexpr std::string_view kTrustBookKey = "book";
inline constexpr std::string_view kConsentTextKey = "trust.consent.exposes_ip_permanently";

// TrustState: the stored varint and the page's value are these numbers.
enum class TrustState : uint8_t {
  kNone = 0,
  kOutgoingPending = 1,
  kIncomingPending = 2,
  kAwaitingReciprocation = 3,
  kMutual = 4,
};

// TrustEntry: peer_capability is the newest capability taken from any of
// the peer's devices; device_capabilities holds the latest of each other
// device of the peer (one per endpoint key), so that every device the peer
// uses can reach this one. device_capabilities is not part of the book's
// value: it is kept beside it (trust_seen.h).
struct TrustEntry {
  TrustState state = TrustState::kNone;
  std::optional<Key32> peer_agreement_key;
  std::optional<records::SignedCapability> peer_capability;
  bool requested = false;
  bool token_owed = false;
  std::vector<records::SignedCapability> device_capabilities = {};
  bool operator==(const TrustEntry&) const = default;
};

struct TrustBook {
  Key32 owner{};
  std::map<Key32, TrustEntry> peers;
  uint64_t last_issued_ms = 0;
  bool operator==(const TrustBook&) const = default;
};

// ConsentWarning: what the page shows before the user accepts `peer`.
struct ConsentWarning {
  Key32 peer{};
  bool exposes_ip = true;
  std::string_view text_key = kConsentTextKey;
  bool operator==(const ConsentWarning&) const = default;
};

// encode_trust_book_body / decode_trust_book_body: the body without the
// version byte. decode refuses a state above 4 and option or bool bytes other
// than 0 and 1; it does not check for trailing bytes (the value reader does).
void encode_trust_book_body(records::CompactWriter& w, const TrustBook& book);
records::CompactResult<TrustBook> decode_trust_book_body(records::CompactReader& r);

// encode_trust_book / decode_trust_book: the whole stored value. decode
// fails with StoreDamaged on an empty value, another version byte, a body that
// does not decode and trailing bytes.
Bytes encode_trust_book(const TrustBook& book);
Result<TrustBook, records::EngineError> decode_trust_book(ByteView value);

// load_trust_book reads the book of `owner`; no value is the empty book owned
// by `owner`. A read failure or an unreadable value is Storage. The decrypted
// value is wiped in every case.
Result<TrustBook, records::EngineError> load_trust_book(storage::Store& store, const Key32& owner);
// save_trust_book writes the whole book at once (Storage on a write failure;
// the stored value is then the previous one). The encoded value is wiped.
Result<void, records::EngineError> save_trust_book(storage::Store& store, const TrustBook& book);

// capability_valid_from: signed by `from`, issued by `from`, held by `to`,
// with a good signature and within the address limits.
bool capability_valid_from(const records::SignedCapability& cap, const Key32& from, const Key32& to);

void set_trust_state(TrustBook& book, const Key32& peer, TrustState state,
                     const std::optional<Key32>& key);
TrustState peer_trust_state(const TrustBook& book, const Key32& peer);
bool record_outgoing_request(TrustBook& book, const Key32& peer);
std::optional<ConsentWarning> record_incoming_request(TrustBook& book, const Key32& peer,
                                                      const Key32& agreement_key);
std::optional<Key32> accept_incoming_request(TrustBook& book, const Key32& peer);
// take_accept_token and take_reciprocal_token also take, for a Mutual peer,
// the capability of another of the peer's devices (or a newer one of a
// device already held: a greater issued_at for the same endpoint key). A
// device of the peer not held before is owed this device's token: the
// user's consent covers every device the peer uses.
bool take_accept_token(TrustBook& book, const Key32& peer, const Key32& agreement_key,
                       const records::SignedCapability& capability);
bool take_reciprocal_token(TrustBook& book, const Key32& peer,
                           const records::SignedCapability& capability);
bool remove_trust_peer(TrustBook& book, const Key32& peer);
void clear_trust_owed(TrustBook& book, const Key32& peer);
void owe_all_mutual_tokens(TrustBook& book);
// owed_trust_tokens: (peer, agreement key) of every entry owing this
// device's token: Mutual ones, and AwaitingReciprocation ones whose
// acceptance another own device made (this device has not sent its own).
std::vector<std::pair<Key32, Key32>> owed_trust_tokens(const TrustBook& book);
std::vector<Key32> trust_peers(const TrustBook& book);
std::optional<ConsentWarning> pending_trust_warning(const TrustBook& book, const Key32& peer);
// allowed_endpoint_keys: the endpoint keys of every Mutual peer's
// capabilities (each of its devices') that are valid from the peer to `me`,
// in peer order; may hold repeats.
std::vector<Key32> allowed_endpoint_keys(const TrustBook& book, const Key32& me);

}  // namespace orv::trust
