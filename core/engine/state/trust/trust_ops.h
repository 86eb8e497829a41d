// The Trusted Friend handshake over the relay, the transport it feeds and
// the upkeep after unlock.
//
// Trust messages travel inside friend envelopes to a friend in the friends
// state, and otherwise as signed trust envelopes through the relay's
// mailbox request door. Received messages change the trust book (core/trust)
// and raise TrustEvents; each operation loads its own copy of the book with
// its replay record (TrustLedger) and saves it whole.
//
// Every function runs under the engine's session lock, relay requests and
// the endpoint start included; `stop` aborts a relay request under way.
#pragma once

#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/events.h"
#include "core/messaging/envelope/envelope.h"
#include "core/records/trust.h"
#include "core/transport/hub/transport_hub.h"
#include "core/trust/trust_seen.h"

namespace orv::engine {

// load_trust_book / save_trust_book: the active identity's book and replay
// record (Storage on failure; a failed save leaves both as they were).
// The save queues `notes` for the identity's other devices in the same
// transaction (kOwnTrustOutNamespace below), so that a process ended
// between the save and the sending leaves them for the next try rather
// than a step the other devices never hear of; the caller sends them with
// retry_own_trust_notes.
EngineResult<trust::TrustLedger> load_trust_book(UnlockedSession& session);
struct KeptTrustStep;
EngineResult<void> save_trust_book(UnlockedSession& session, const trust::TrustLedger& ledger,
                                   std::span<const trust::OwnTrustNote> notes = {},
                                   const KeptTrustStep* kept = nullptr);

// session_transport_hub is the session's hub, made on first use with the
// engine's binder.
std::shared_ptr<transport::TransportHub> session_transport_hub(Engine& engine, UnlockedSession& session);

// ensure_transport derives the endpoint key from the identity seed and the
// device id (on every call) and starts the endpoint once; this device's
// address, Crypto when there is no seed or the derivation fails, Internal
// when the bind fails.
EngineResult<transport::PeerAddress> ensure_transport(Engine& engine, UnlockedSession& session);
// transport_running: the session's endpoint has been started.
bool transport_running(const UnlockedSession& session);
// apply_trust_book makes the allowed set the book's and closes the links it
// no longer covers with "trust revoked". Starts nothing.
void apply_trust_book(Engine& engine, UnlockedSession& session, const trust::TrustBook& book);
// stop_transport closes every link and then the endpoint when started, and
// lets the hub go: an endpoint starts once in a hub's life, so the identity
// the session holds next (after a switch) binds its own in a fresh hub.
void stop_transport(UnlockedSession& session);

// send_trust_envelope sends `message` to `peer`: in a friend envelope when
// the peer is a friend (its delivery error as it is, no second way),
// otherwise signed through the request door with one renewed session token
// after Unauthorized; every failure of that channel is RelayUnreachable.
EngineResult<void> send_trust_envelope(Engine& engine, UnlockedSession& session, const Key32& peer,
                                       records::TrustMessage message, std::stop_token stop = {});

// Trust steps this device keeps until the relay has taken them: a request,
// an acceptance and the end of trust. Once the send of a step may have
// reached the relay the peer may hold it, so this side stands by it: the
// command writes the step (this row) with the book and the notes for the
// own devices in one transaction, then sends it, then drops the row. An
// answer that leaves open whether the relay holds it keeps the row, and
// later tries (after every unlock and every mailbox pass that saved the
// book) send the same signed envelope again, with growing waits between
// them; the peer takes a repeat as a replay. A refusal for good undoes a
// request or an acceptance when no earlier try may have reached the relay
// (the request goes, the acceptance becomes the waiting request again),
// and the notes not yet told to the own devices go with it; otherwise the
// step stands as it is.
//
//   kv "trust-steps-kept"[peer [32]] =
//     version 1 | tries varint | next_try_ms varint | maybe_sent bool
//     | undoable bool | kept_at_ms varint | envelope (SignedTrustEnvelope,
//     versioned, the rest of the value)
//   tries: the tries that ended open. maybe_sent: a send was started, set
//   before the first one leaves. undoable: the book before the step can be
//   told from the step alone (a first request, an acceptance).
// One row per peer: a newer step replaces an older one.
inline constexpr std::string_view kKeptTrustStepsNs = "trust-steps-kept";
inline constexpr uint64_t kKeptTrustFirstWaitMs = 5'000;
inline constexpr uint64_t kKeptTrustLongestWaitMs = 15 * 60'000;
// kKeptTrustGiveUpMs: a row still open this long after it was kept is
// dropped; its step stands (an earlier try may have arrived).
inline constexpr uint64_t kKeptTrustGiveUpMs = 7 * 86'400'000ull;

struct KeptTrustStep {
  records::SignedTrustEnvelope envelope;
  uint32_t tries = 0;
  uint64_t next_try_ms = 0;
  bool maybe_sent = false;
  bool undoable = false;
  uint64_t kept_at_ms = 0;
};

// encode_kept_trust_step / decode_kept_trust_step: the layout above; none
// for a value that does not read whole.
Bytes encode_kept_trust_step(const KeptTrustStep& row);
std::optional<KeptTrustStep> decode_kept_trust_step(ByteView value);

// new_kept_trust_step signs `message` to `peer` at the engine's time, due
// at once.
KeptTrustStep new_kept_trust_step(Engine& engine, UnlockedSession& session, const Key32& peer,
                                  records::TrustMessage message, bool undoable);

// TrustStepTry: how one try of a kept step ended. kTaken: the relay took it
// (the row is gone); kOpen: the relay may hold it (the row waits longer);
// kStands: refused for good after an earlier try may have arrived, or
// given up (the row is gone, the step stands); kUndone: refused for good
// before any try could have arrived (the row, the step and its waiting
// note are gone). `error` is the failure, none for kTaken.
struct TrustStepTry {
  enum class Kind : uint8_t { kTaken, kOpen, kStands, kUndone };
  Kind kind = Kind::kTaken;
  std::optional<records::EngineError> error;
};

// try_kept_trust_step makes one try of `peer`'s row (already saved) and
// records its end as above.
TrustStepTry try_kept_trust_step(Engine& engine, UnlockedSession& session, const Key32& peer,
                                 KeptTrustStep& row, std::stop_token stop = {});

// finish_kept_trust_steps tries every due row (with `sent_only`, only those
// a try may have sent already, which no refusal undoes); the first try that
// ends open ends the step (the way is likely down). Never fails.
void finish_kept_trust_steps(Engine& engine, UnlockedSession& session, std::stop_token stop = {},
                             bool sent_only = false);

// make_trust_token raises book.last_issued_ms first (before anything can
// fail; the caller decides whether to save), starts the endpoint, and
// seals a capability naming this device's address to `peer_x25519`.
EngineResult<Bytes> make_trust_token(Engine& engine, UnlockedSession& session, trust::TrustBook& book,
                                     const Key32& peer, const Key32& peer_x25519);

// apply_trust_message applies one message from `sender` sent at `sent_ms`.
// A replayed or far-future message, a token that does not open and a
// refused book operation change nothing and raise nothing. A handshake
// that ends Mutual here is added to the ledger's own_news, for the
// identity's other devices.
std::optional<TrustEvent> apply_trust_message(Engine& engine, UnlockedSession& session,
                                              trust::TrustLedger& ledger, const Key32& sender,
                                              const Key32& agreement_key, uint64_t sent_ms,
                                              const records::TrustMessage& message);

// receive_trust_envelope reads a request-door item as a signed trust
// envelope for this identity and applies it; anything unreadable, forged or
// addressed to another identity raises nothing.
std::optional<TrustEvent> receive_trust_envelope(Engine& engine, UnlockedSession& session,
                                                 trust::TrustLedger& ledger, ByteView item);

// receive_trust_payload applies the trust message that an opened friend
// envelope (tag 3) carries, from the envelope's sender with the payload's
// agreement key; any other payload raises nothing and changes nothing.
std::optional<TrustEvent> receive_trust_payload(Engine& engine, UnlockedSession& session,
                                                trust::TrustLedger& ledger,
                                                const envelope::EnvelopeBody& body);

// send_owed_trust_tokens is the token step: one Token to every Mutual peer
// still owed one, in peer order; a peer that fails stays owed, and the step
// stops at a failure once the relay has been found unreachable since it
// began. Saves the ledger when a peer was cleared (Storage on failure).
EngineResult<void> send_owed_trust_tokens(Engine& engine, UnlockedSession& session,
                                          trust::TrustLedger& ledger);

// The steps of this device wait for the identity's other devices
// (trust_own.h), the newest per peer, in kv "trust-own-out"[peer] = the
// note, written with the book that took the step (save_trust_book).
// retry_own_trust_notes sends every waiting note and drops those that went;
// it runs right after each such save, after every unlock and identity
// switch (resume_trust) and after every mailbox pass that changed the book.
inline constexpr std::string_view kOwnTrustOutNamespace = "trust-own-out";
void retry_own_trust_notes(Engine& engine, UnlockedSession& session);

// own_trust_note_events: what the page hears when another own device's
// step arrives (the step itself is taken at the next load of the book,
// which every read of the trust state makes), so that no screen keeps
// asking about a request the user already answered elsewhere.
std::vector<EngineEvent> own_trust_note_events(const trust::OwnTrustNote& note);

// resume_trust tells every Mutual peer this device's current address after
// an unlock or identity switch; reports nothing.
void resume_trust(Engine& engine, UnlockedSession& session);

// TrustSessionWork wires stop_transport and resume_trust into the
// lifecycle; the call and avatar half goes to `rest` (none: nothing), which
// is asked first. The engine installs one of its own.
class TrustSessionWork final : public SessionWork {
 public:
  explicit TrustSessionWork(std::shared_ptr<SessionWork> rest = nullptr);
  void end_session_work(Engine& engine) override;
  void stop_transport(Engine& engine, UnlockedSession& session) override;
  void resume_trust(Engine& engine, UnlockedSession& session) override;

 private:
  std::shared_ptr<SessionWork> rest_;
};

// to_trust_event_warning is the engine's form of a consent warning.
ConsentWarning to_engine_warning(const trust::ConsentWarning& w);

}  // namespace orv::engine
