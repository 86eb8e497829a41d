// Trusted Friend steps between the devices of one identity.
//
// Trust is a fact of the identity, not of one device: the consent the user
// gives names their IP address and every device the friend uses, and the
// Trusted screen says that the user's devices connect directly. So a step
// the user takes on one device (a request, an acceptance, the end of trust)
// and a handshake that ended Mutual there are told to the identity's other
// devices, which take the same step without asking the user again. Nothing
// the peer sends ever stands for this user's consent: only a step told by
// one of the identity's own devices moves this device towards sharing its
// address.
//
// Note (the plaintext of an own-device copy, sealed like any other):
//   "orvane/v1/own-trust" | 0x00 | peer [32] | step varint 0..3
//   | agreement_key opt[32]
// A received note waits as a row until the book is next loaded, where the
// rows are applied in the order they were sent; the next save of the book
// deletes the rows it took, in the same transaction:
//   kv "trust-own"[peer [32] | sent_ms u64 big-endian | device [16]]
//     = the note's bytes after the label
// A row therefore never races the mailbox pass's own copy of the book.
//
// Not thread-safe; callers hold the engine's session lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/trust/trust_book.h"

namespace orv::trust {

inline constexpr std::string_view kOwnTrustLabel = "orvane/v1/own-trust";
inline constexpr std::string_view kOwnTrustNamespace = "trust-own";

// OwnTrustStep: what the sending device did or reached with `peer`.
enum class OwnTrustStep : uint8_t {
  kRequested = 0,  // the user asked the peer
  kAccepted = 1,   // the user accepted the peer's request
  kMutual = 2,     // the handshake ended Mutual there
  kRevoked = 3,    // the user ended trust
};

struct OwnTrustNote {
  Key32 peer{};
  OwnTrustStep step = OwnTrustStep::kRequested;
  std::optional<Key32> agreement_key;
  bool operator==(const OwnTrustNote&) const = default;
};

// encode_own_trust_note / decode_own_trust_note: the layout above; none for
// bytes that do not start with the label or do not decode whole.
Bytes encode_own_trust_note(const OwnTrustNote& note);
std::optional<OwnTrustNote> decode_own_trust_note(ByteView bytes);

// apply_own_trust_step takes a step another own device told of:
//   kRequested: no entry, None or OutgoingPending become OutgoingPending;
//     `requested` is set (also in IncomingPending, where the two requests
//     crossed); nothing else changes.
//   kAccepted: an entry not yet AwaitingReciprocation or Mutual becomes
//     AwaitingReciprocation owing this device's token, with the note's key
//     when this device has none.
//   kMutual: an entry not yet Mutual becomes Mutual owing this device's
//     token, keeping what capabilities it holds.
//   kRevoked: the entry goes.
// Answers whether the book changed. The peer being the owner changes
// nothing.
bool apply_own_trust_step(TrustBook& book, const OwnTrustNote& note);

// keep_own_trust_note stores a received note as a row (Storage on failure).
Result<void, records::EngineError> keep_own_trust_note(storage::Store& store, const OwnTrustNote& note,
                                                       uint64_t sent_ms, const records::Id16& device);

// OwnTrustRows: the rows read at a load, applied in sent order.
struct OwnTrustRows {
  std::vector<Bytes> keys;
  std::vector<OwnTrustNote> notes;
};

// read_own_trust_rows lists the rows, oldest sent first; a row that does
// not read is listed for deletion only. Storage when the list cannot be read.
Result<OwnTrustRows, records::EngineError> read_own_trust_rows(storage::Store& store);

}  // namespace orv::trust
