/*
 * Carries the trust handshake: signs and sends steps, applies received ones, and keeps the
 * transport's allowed peers in line with the trust book. Received items pass through one of two
 * readers into apply_trust_message, which changes the caller's ledger and returns an event; the
 * caller has to save that ledger. A kept step is signed once, stored as a row beside the book,
 * then tried until the relay takes it, refuses it for good or the row grows too old. Tokens carry
 * this device's address, so making one starts the endpoint. Resuming handles kept steps and
 * waiting notes before it loads the book.
 */
#include "core/engine/state/trust/trust_ops.h"

#include <algorithm>

#include "core/crypto/random.h"
#include "core/engine/state/sealing/seal.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/records/signing.h"
#include "core/storage/keys.h"
#include "core/trust/trust_token.h"

namespace orv::engine {

namespace {

using trust::TrustState;

// ActiveSeed wipes the identity seed copy however the caller returns.
EngineResult<SecretArray<32>> endpoint_secret(const UnlockedSession& session) {
  const identity::IdentityContext& id = session.identity();
  // The seed is picked by the identity's index and the device id goes into the derivation below,
  // so the endpoint key belongs to this identity on this device.
  auto seed = storage::identity_seed(session.vault_record().secret, id.index);
  if (!seed) return Err(EngineError::crypto());
  auto key = storage::derive_transport_key(*seed, id.device_id);
  if (!key) return Err(EngineError::crypto());
  return SecretArray<32>(key->span());
}

}  // namespace

ConsentWarning to_engine_warning(const trust::ConsentWarning& w) {
  return ConsentWarning{.peer = w.peer, .text_key = w.text_key, .exposes_ip = w.exposes_ip};
}

EngineResult<trust::TrustLedger> load_trust_book(UnlockedSession& session) {
  return trust::load_trust_ledger(*session.identity().store, session.identity().keys.identity_key());
}

EngineResult<void> save_trust_book(UnlockedSession& session, const trust::TrustLedger& ledger,
                                   std::span<const trust::OwnTrustNote> notes, const KeptTrustStep* kept) {
  // Book, notes and kept row share one batch, so a failed commit cannot leave a row waiting for a
  // step the stored book does not show.
  storage::WriteBatch batch;
  trust::add_trust_ledger(batch, ledger);
  // A newer step for a peer takes the place of an older one still waiting.
  for (const trust::OwnTrustNote& note : notes) {
    batch.add_put(kOwnTrustOutNamespace, note.peer, trust::encode_own_trust_note(note));
  }
  // The row is filed under the recipient named in its own signed envelope. finish_kept_trust_steps
  // compares the two and drops a row whose key differs.
  if (kept != nullptr) batch.add_put(kKeptTrustStepsNs, kept->envelope.body.recipient, encode_kept_trust_step(*kept));
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return Ok();
}

std::shared_ptr<transport::TransportHub> session_transport_hub(Engine& engine, UnlockedSession& session) {
  // Making the hub starts no endpoint; ensure_transport does that. The allowed set can therefore
  // be put in place on a hub that is not running yet.
  if (!session.transport_hub()) {
    session.set_transport_hub(std::make_shared<transport::TransportHub>(engine.transport_binder()));
  }
  return session.transport_hub();
}

EngineResult<transport::PeerAddress> ensure_transport(Engine& engine, UnlockedSession& session) {
  // The secret is derived before the hub is asked, so a failed derivation is returned even when
  // the endpoint is already up.
  SecretArray<32> secret = ORV_TRY(endpoint_secret(session));
  return session_transport_hub(engine, session)->ensure_started(secret);
}

bool transport_running(const UnlockedSession& session) {
  return session.transport_hub() && session.transport_hub()->transport_started();
}

void apply_trust_book(Engine& engine, UnlockedSession& session, const trust::TrustBook& book) {
  std::vector<Key32> keys = trust::allowed_endpoint_keys(book, session.identity().keys.identity_key());
  // The set is built from the whole book and replaces the former one, so a peer that has left the
  // book drops out without a removal of its own.
  transport::AllowedSet set(keys.begin(), keys.end());
  session_transport_hub(engine, session)->replace_allowed(std::move(set));
}

void stop_transport(UnlockedSession& session) {
  if (!session.transport_hub()) return;
  // The hub is held by shared pointer, so it is stopped before the session lets go of it: dropping
  // the pointer alone would leave it running while another holder remains. A second call ends at
  // the null check above.
  session.transport_hub()->stop();
  session.set_transport_hub(nullptr);
}

namespace {

// The time is taken here, once, and lies under the signature. Later tries of a kept step resend
// this envelope instead of signing anew, so the peer sees the same sent time on each of them.
records::SignedTrustEnvelope sign_trust_message(Engine& engine, UnlockedSession& session, const Key32& peer,
                                                records::TrustMessage message) {
  const identity::IdentityContext& id = session.identity();
  records::TrustEnvelope body;
  body.sender = id.keys.identity_key();
  // The receiver gets this as the agreement key, which its book needs for sealing tokens back to
  // this identity.
  body.sender_x25519_key = identity::identity_x25519_public_key(id.keys);
  body.recipient = peer;
  body.sent_at_ms = engine.now_ms();
  body.message = std::move(message);
  return records::sign_trust_envelope(std::move(body), id.keys.signing());
}

// send_signed sends a signed envelope's message: inside a friend envelope
// at the envelope's sent time when the recipient is a friend, else the
// envelope itself through the request door. `refusal` (when given) gets
// the request door's failure as it is, for telling a refusal for good from
// an open answer.
EngineResult<void> send_signed(Engine& engine, UnlockedSession& session, const records::SignedTrustEnvelope& env,
                               std::stop_token stop, std::optional<EngineError>* refusal = nullptr) {
  const identity::IdentityContext& id = session.identity();
  const Key32& peer = env.body.recipient;
  // The friend entry is read on each send, so a kept step can leave by another way than its last
  // try if the friendship changed in between. A failed read returns before anything is sent and
  // leaves `refusal` empty.
  std::optional<FriendEntry> entry = ORV_TRY(load_friend(*id.store, peer));
  if (entry && entry->state == FriendState::kFriends) {
    envelope::payload::Trust payload;
    payload.x25519_key = env.body.sender_x25519_key;
    payload.message = env.body.message;
    // The envelope's own signing time goes along instead of the current one, so that a repeat
    // inside a friend envelope still looks like a repeat to the peer's replay record.
    return deliver_to_friend(engine, session, *entry, envelope::EnvelopePayload(std::move(payload)), stop,
                             env.body.sent_at_ms);
  }
  const Bytes wire = records::encode_signed_trust_envelope(env);
  auto posted = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().post_mailbox_request(stop, token, peer, wire);
  });
  if (!posted) {
    // The returned error is flattened to RelayUnreachable below, so this is the one place where
    // the relay's real answer gets out to try_kept_trust_step.
    if (refusal != nullptr) *refusal = engine_error_from_relay(posted.error());
    return Err(EngineError::relay_unreachable());
  }
  return Ok();
}

// Doubles the wait with each open try: 5 s for tries = 1, 10 s for 2, 640 s for 8, and from 9 on
// (1280 s) the 900 s limit. Callers raise `tries` first, so it is at least 1. Holding the shift at
// 20 keeps the product far inside 64 bits however large the count grows.
uint64_t kept_trust_wait(uint32_t tries) {
  const uint32_t shift = std::min<uint32_t>(tries - 1, 20);
  return std::min(kKeptTrustFirstWaitMs << shift, kKeptTrustLongestWaitMs);
}

// undo_trust_step puts the book back as it stood before `message` when it
// still stands where the step left it; answers whether it changed.
bool undo_trust_step(trust::TrustBook& book, const Key32& peer, const records::TrustMessage& message) {
  const TrustState now = trust::peer_trust_state(book, peer);
  if (std::holds_alternative<records::trust_message::Request>(message)) {
    // Another state means the book has moved on since the request, for instance by an answer from
    // the peer, and taking the entry out would lose that.
    if (now != TrustState::kOutgoingPending) return false;
    book.peers.erase(peer);
    return true;
  }
  if (std::holds_alternative<records::trust_message::Accept>(message)) {
    if (now != TrustState::kAwaitingReciprocation) return false;
    trust::TrustEntry& e = book.peers.at(peer);
    e.state = TrustState::kIncomingPending;
    // The restored entry is a waiting request again, so it must not go on owing the peer a token.
    e.token_owed = false;
    return true;
  }
  // Tokens and the end of trust have no way back: the message alone does not tell what the entry
  // held before.
  return false;
}

}  // namespace

// Makes a single try and keeps no row, so a failure is the caller's to handle. Each call signs
// anew with a fresh sent time.
EngineResult<void> send_trust_envelope(Engine& engine, UnlockedSession& session, const Key32& peer,
                                       records::TrustMessage message, std::stop_token stop) {
  return send_signed(engine, session, sign_trust_message(engine, session, peer, std::move(message)), stop);
}

Bytes encode_kept_trust_step(const KeptTrustStep& row) {
  records::CompactWriter w;
  w.u8(1);
  w.u32(row.tries);
  w.u64(row.next_try_ms);
  w.boolean(row.maybe_sent);
  w.boolean(row.undoable);
  w.u64(row.kept_at_ms);
  // The envelope goes last and without a length, because the decoder takes all that remains as the
  // envelope. A new field has to go before it, with a new version.
  w.fixed(records::encode_signed_trust_envelope(row.envelope));
  return std::move(w).take();
}

std::optional<KeptTrustStep> decode_kept_trust_step(ByteView value) {
  records::CompactReader r(value);
  auto version = r.u8();
  if (!version || *version != 1) return std::nullopt;
  KeptTrustStep row;
  auto tries = r.u32();
  auto next = r.u64();
  auto maybe_sent = r.boolean();
  auto undoable = r.boolean();
  auto kept_at = r.u64();
  // One missing field rejects the whole row: a row with defaults filled in could claim that
  // nothing was sent and let a refusal undo a step the peer holds.
  if (!tries || !next || !maybe_sent || !undoable || !kept_at) return std::nullopt;
  auto env = r.fixed(r.remaining());
  if (!env) return std::nullopt;
  auto read = records::SignedTrustEnvelope::from_versioned(*env);
  if (!read) return std::nullopt;
  row.envelope = std::move(read).value();
  row.tries = *tries;
  row.next_try_ms = *next;
  row.maybe_sent = *maybe_sent;
  row.undoable = *undoable;
  row.kept_at_ms = *kept_at;
  return row;
}

// Builds the row in memory; save_trust_book stores it when given it as `kept`. That has to happen
// before the first try, which expects a saved row.
KeptTrustStep new_kept_trust_step(Engine& engine, UnlockedSession& session, const Key32& peer,
                                  records::TrustMessage message, bool undoable) {
  KeptTrustStep row;
  row.envelope = sign_trust_message(engine, session, peer, std::move(message));
  row.kept_at_ms = row.envelope.body.sent_at_ms;
  // Due at the signing time itself, which passes the due check in finish_kept_trust_steps at once.
  // The give-up age counts from the same moment.
  row.next_try_ms = row.kept_at_ms;
  row.undoable = undoable;
  return row;
}

TrustStepTry try_kept_trust_step(Engine& engine, UnlockedSession& session, const Key32& peer,
                                 KeptTrustStep& row, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  // Taken before the mark is set below, because the undo decision asks about earlier tries. A
  // first try that is refused for good finds false here and may be undone; the same refusal after
  // an open try finds true, and the step stands.
  const bool earlier_maybe_sent = row.maybe_sent;
  if (!row.maybe_sent) {
    // From here on the peer may hold the step: a restart must not undo it
    // on the strength of a later refusal. A failed write sends nothing.
    row.maybe_sent = true;
    if (!store.kv_put(kKeptTrustStepsNs, peer, encode_kept_trust_step(row))) {
      // Nothing has left, so the row in memory goes back to matching the stored one, and the next
      // try writes the mark again.
      row.maybe_sent = false;
      return TrustStepTry{TrustStepTry::Kind::kOpen, EngineError::storage()};
    }
  }
  std::optional<EngineError> refusal;
  EngineResult<void> sent = send_signed(engine, session, row.envelope, stop, &refusal);
  // Should the delete below fail, the row merely stays due and the same envelope goes out again,
  // which the peer takes as a replay.
  if (sent) {
    (void)store.kv_delete(kKeptTrustStepsNs, peer);
    return TrustStepTry{TrustStepTry::Kind::kTaken, std::nullopt};
  }
  // The request door's own answer decides when there is one; otherwise the returned error does.
  // `why` serves the decision alone, and the caller gets sent.error() in each failing case.
  const EngineError why = refusal.value_or(sent.error());
  const uint64_t now = engine.now_ms();
  if (!refused_for_good(why)) {
    // The first comparison guards the unsigned subtraction: with a clock set back behind
    // kept_at_ms the difference would wrap to a huge age and drop a fresh row. The limit is seven
    // days, 604,800,000 ms.
    const bool too_old = now > row.kept_at_ms && now - row.kept_at_ms > kKeptTrustGiveUpMs;
    if (too_old) {
      (void)store.kv_delete(kKeptTrustStepsNs, peer);
      return TrustStepTry{TrustStepTry::Kind::kStands, sent.error()};
    }
    // Counted before the wait is worked out, so the first open try gives tries = 1 and a wait of 5
    // s from now.
    row.tries += 1;
    row.next_try_ms = now + kept_trust_wait(row.tries);
    (void)store.kv_put(kKeptTrustStepsNs, peer, encode_kept_trust_step(row));
    return TrustStepTry{TrustStepTry::Kind::kOpen, sent.error()};
  }
  if (earlier_maybe_sent || !row.undoable) {
    (void)store.kv_delete(kKeptTrustStepsNs, peer);
    return TrustStepTry{TrustStepTry::Kind::kStands, sent.error()};
  }
  // Nobody can hold the step: the book goes back, and the note to the own
  // devices (not yet sent: notes go after the step's first try) with it.
  auto loaded = load_trust_book(session);
  if (!loaded) return TrustStepTry{TrustStepTry::Kind::kOpen, loaded.error()};
  trust::TrustLedger ledger = std::move(loaded).value();
  // The answer is not needed: if the book has moved on it is written back unchanged, and the note
  // and the row go all the same.
  undo_trust_step(ledger.book, peer, row.envelope.body.message);
  // One batch again, so no restart can find the step taken back in the book while its note still
  // waits to tell the own devices of it.
  storage::WriteBatch batch;
  trust::add_trust_ledger(batch, ledger);
  batch.add_delete(kOwnTrustOutNamespace, peer);
  batch.add_delete(kKeptTrustStepsNs, peer);
  if (!store.commit_batch(batch)) return TrustStepTry{TrustStepTry::Kind::kOpen, EngineError::storage()};
  return TrustStepTry{TrustStepTry::Kind::kUndone, sent.error()};
}

void finish_kept_trust_steps(Engine& engine, UnlockedSession& session, std::stop_token stop, bool sent_only) {
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list_dropping_damaged(kKeptTrustStepsNs, storage::LostKind::kUnsentStep);
  if (!listed) return;
  for (const storage::KvEntry& kv : *listed) {
    std::optional<KeptTrustStep> row = decode_kept_trust_step(kv.value.span());
    // The key has to match the recipient because the try below writes and deletes by the
    // recipient; with a mismatch it would touch another peer's row and leave this one in place.
    if (!row || !std::ranges::equal(kv.key.span(), row->envelope.body.recipient)) {
      // A row that does not read names nothing to send. It opened, so it
      // is damaged: counted, and told.
      store.note_damage();
      store.note_lost(storage::LostKind::kUnsentStep);
      (void)store.kv_delete(kKeptTrustStepsNs, kv.key.span());
      continue;
    }
    // A row that is not due is passed over without ending the pass. With `sent_only` the remaining
    // rows all have maybe_sent set, so their tries cannot reach the branch that loads, undoes and
    // saves the book.
    if (row->next_try_ms > engine.now_ms() || (sent_only && !row->maybe_sent)) continue;
    const Key32 peer = row->envelope.body.recipient;
    // The other outcomes have removed their row or tried to, and the pass goes on to the next
    // peer.
    if (try_kept_trust_step(engine, session, peer, *row, stop).kind == TrustStepTry::Kind::kOpen) return;
  }
}

EngineResult<Bytes> make_trust_token(Engine& engine, UnlockedSession& session, trust::TrustBook& book,
                                     const Key32& peer, const Key32& peer_x25519) {
  // Receivers order one device's tokens by issued_at, so the new time builds on the last one as
  // well as on the clock. It is kept in the caller's book and lasts only if that is saved.
  const uint64_t issued = records::next_capability_issued_at(engine.now_ms(), book.last_issued_ms);
  book.last_issued_ms = issued;
  transport::PeerAddress address = ORV_TRY(ensure_transport(engine, session));
  records::Capability cap;
  cap.issuer = session.identity().keys.identity_key();
  cap.holder = peer;
  cap.issued_at = issued;
  if (!crypto::random_fill(cap.nonce)) return Err(EngineError::crypto());
  cap.endpoints.push_back(std::move(address));
  const records::SignedCapability signed_cap = records::sign_capability(std::move(cap), session.identity().keys.signing());
  // Signed first, then sealed to the peer's agreement key: the signature travels inside the sealed
  // token and is read after opening.
  return trust::seal_trust_token(signed_cap, session.identity().keys.identity_key(), peer, peer_x25519);
}

std::optional<TrustEvent> apply_trust_message(Engine& engine, UnlockedSession& session,
                                              trust::TrustLedger& ledger, const Key32& sender,
                                              const Key32& agreement_key, uint64_t sent_ms,
                                              const records::TrustMessage& message) {
  // Tokens come from every device of the peer, whose clocks differ, so the
  // sender's clock cannot order them; each capability's issued_at does, per
  // device (trust_book.h). The other messages are the user's steps and keep
  // the replay record.
  if (std::holds_alternative<records::trust_message::Token>(message)) {
    // A token is held back just for lying too far in the future. The first comparison keeps the
    // unsigned subtraction from wrapping for ordinary past times.
    if (sent_ms > engine.now_ms() && sent_ms - engine.now_ms() > trust::kTrustClockAllowanceMs) return std::nullopt;
  } else if (!trust::fix_trust_seen_floor(*session.identity().store, ledger, engine.now_ms()) ||
             !trust::take_trust_sent_ms(ledger.seen, ledger.seen_floor, sender, sent_ms, engine.now_ms())) {
    return std::nullopt;
  }
  trust::TrustBook& book = ledger.book;
  // tell_mutual has the identity's other devices take part once the
  // handshake ends Mutual here.
  auto tell_mutual = [&] {
    // Reads the entry after the token has been taken, since that is when it holds the peer's
    // agreement key; at() throws if the peer has no entry, so this must follow a successful take.
    const auto& e = book.peers.at(sender);
    ledger.own_news.push_back(trust::OwnTrustNote{sender, trust::OwnTrustStep::kMutual, e.peer_agreement_key});
  };
  const identity::IdentityContext& id = session.identity();
  auto open = [&](const Bytes& token) {
    return trust::open_trust_token(id.keys.x25519_secret(), id.keys.identity_key(), sender, token);
  };
  if (std::holds_alternative<records::trust_message::Request>(message)) {
    auto w = trust::record_incoming_request(book, sender, agreement_key);
    if (!w) return std::nullopt;
    return TrustEvent{TrustEvent::IncomingRequest{to_engine_warning(*w)}};
  }
  if (const auto* accept = std::get_if<records::trust_message::Accept>(&message)) {
    // Read before the take below changes the state. A peer that was Mutual already has just sent a
    // newer address, so no second Mutual event is raised and the own devices get no note.
    const bool was_mutual = trust::peer_trust_state(book, sender) == TrustState::kMutual;
    auto cap = open(accept->token);
    if (!cap || !trust::take_accept_token(book, sender, agreement_key, *cap)) return std::nullopt;
    if (was_mutual) return TrustEvent{TrustEvent::AddressUpdated{sender}};
    tell_mutual();
    return TrustEvent{TrustEvent::Mutual{sender}};
  }
  if (const auto* token = std::get_if<records::trust_message::Token>(&message)) {
    const bool was_mutual = trust::peer_trust_state(book, sender) == TrustState::kMutual;
    auto cap = open(token->token);
    // No agreement key is passed here, unlike for an acceptance: the request or acceptance that
    // came before has brought it.
    if (!cap || !trust::take_reciprocal_token(book, sender, *cap)) return std::nullopt;
    if (was_mutual) return TrustEvent{TrustEvent::AddressUpdated{sender}};
    tell_mutual();
    return TrustEvent{TrustEvent::Mutual{sender}};
  }
  // Whatever is not a Request, Accept or Token lands here and ends the trust, so a new kind of
  // message needs its own branch above this line. A refused removal raises no event.
  if (!trust::remove_trust_peer(book, sender)) return std::nullopt;
  return TrustEvent{TrustEvent::Revoked{sender}};
}

std::optional<TrustEvent> receive_trust_envelope(Engine& engine, UnlockedSession& session,
                                                 trust::TrustLedger& ledger, ByteView item) {
  auto env = records::SignedTrustEnvelope::from_versioned(item);
  if (!env) return std::nullopt;
  // The signature is checked against the sender the body itself names, which ties every field
  // passed on below, the sent time and agreement key included, to that identity.
  if (!records::verify_trust_envelope(*env, env->body.sender)) return std::nullopt;
  // A valid signature does not say whom the envelope was meant for; without this check one written
  // to another identity would change this book.
  if (env->body.recipient != session.identity().keys.identity_key()) return std::nullopt;
  return apply_trust_message(engine, session, ledger, env->body.sender, env->body.sender_x25519_key,
                             env->body.sent_at_ms, env->body.message);
}

std::optional<TrustEvent> receive_trust_payload(Engine& engine, UnlockedSession& session,
                                                trust::TrustLedger& ledger,
                                                const envelope::EnvelopeBody& body) {
  const auto* trust = std::get_if<envelope::payload::Trust>(&body.payload);
  if (trust == nullptr) return std::nullopt;
  // Sender and time come from the friend envelope. send_signed puts the step's signing time there,
  // so a step that arrives by both ways meets the same replay check.
  return apply_trust_message(engine, session, ledger, body.sender, trust->x25519_key, body.sent_ms,
                             trust->message);
}

void retry_own_trust_notes(Engine& engine, UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list_dropping_damaged(kOwnTrustOutNamespace, storage::LostKind::kOwnDevices);
  if (!listed) return;
  for (const storage::KvEntry& row : *listed) {
    // A note that does not decode is skipped and falls through to the delete, since it could not
    // be sent on a later pass either.
    if (trust::decode_own_trust_note(row.value.span())) {
      // The first that fails again ends the try: the way is likely down.
      if (send_to_own_devices(engine, session, row.value.span(), {}) == OwnCopySent::kFailed) return;
    }
    (void)store.kv_delete(kOwnTrustOutNamespace, row.key.span());
  }
}

std::vector<EngineEvent> own_trust_note_events(const trust::OwnTrustNote& note) {
  std::vector<EngineEvent> out;
  switch (note.step) {
    case trust::OwnTrustStep::kMutual:
      out.emplace_back(event::Trust{TrustEvent{TrustEvent::Mutual{note.peer}}});
      break;
    case trust::OwnTrustStep::kRevoked:
      out.emplace_back(event::Trust{TrustEvent{TrustEvent::Revoked{note.peer}}});
      break;
    // These two leave the handshake open, so the event names just the peer and claims no outcome.
    case trust::OwnTrustStep::kRequested:
    case trust::OwnTrustStep::kAccepted:
      out.emplace_back(event::Trust{TrustEvent{TrustEvent::OwnStep{note.peer}}});
      break;
  }
  return out;
}

EngineResult<void> send_owed_trust_tokens(Engine& engine, UnlockedSession& session,
                                          trust::TrustLedger& ledger) {
  // Taken before the first send, so that a later move of the counter shows the relay was found
  // unreachable during this pass.
  const uint64_t mark = relay_counter(engine);
  bool cleared = false;
  for (const auto& [peer, key] : trust::owed_trust_tokens(ledger.book)) {
    auto token = make_trust_token(engine, session, ledger.book, peer, key);
    // A token that could not be made is turned into a failed send, so both failures leave the peer
    // owed and meet the same stop check.
    EngineResult<void> sent = token ? send_trust_envelope(engine, session, peer,
                                                          records::trust_message::Token{std::move(*token)})
                                    : EngineResult<void>(Err(token.error()));
    if (sent) {
      trust::clear_trust_owed(ledger.book, peer);
      cleared = true;
      continue;
    }
    // A failure with the counter unmoved is taken as this peer's own, and the next one is still
    // tried. Once it has moved, the remaining sends would likely fail too.
    if (relay_counter_moved(engine, mark)) break;
  }
  if (cleared) return save_trust_book(session, ledger);
  return Ok();
}

void resume_trust(Engine& engine, UnlockedSession& session) {
  // A kept step first: one refused for good takes its waiting note back.
  finish_kept_trust_steps(engine, session);
  retry_own_trust_notes(engine, session);
  // Loaded after the two calls above because an undone step rewrites the stored book; a copy taken
  // earlier would bring that step back when saved below.
  auto loaded = load_trust_book(session);
  if (!loaded) return;
  trust::TrustLedger ledger = std::move(loaded).value();
  // Without a Mutual peer whose address is known there is nobody to connect to, and the endpoint
  // is not started.
  const bool any = std::any_of(ledger.book.peers.begin(), ledger.book.peers.end(), [](const auto& p) {
    return p.second.state == TrustState::kMutual && p.second.peer_capability.has_value();
  });
  if (!any) return;
  if (!ensure_transport(engine, session)) return;
  apply_trust_book(engine, session, ledger.book);
  // The debts are saved before the first send, so a process that ends midway, or a peer that
  // cannot be reached, leaves them in the book for a later token step.
  trust::owe_all_mutual_tokens(ledger.book);
  if (!save_trust_book(session, ledger)) return;
  (void)send_owed_trust_tokens(engine, session, ledger);
}

TrustSessionWork::TrustSessionWork(std::shared_ptr<SessionWork> rest)
    : rest_(rest ? std::move(rest) : std::make_shared<NoSessionWork>()) {}

void TrustSessionWork::end_session_work(Engine& engine) { rest_->end_session_work(engine); }

void TrustSessionWork::stop_transport(Engine& engine, UnlockedSession& session) {
  rest_->stop_transport(engine, session);
  // The prefix picks the free function; the bare name would find this class's own method.
  engine::stop_transport(session);
}

void TrustSessionWork::resume_trust(Engine& engine, UnlockedSession& session) {
  rest_->resume_trust(engine, session);
  // Here the prefix matters most: both functions take the same arguments, so the bare name would
  // compile and call itself without end.
  engine::resume_trust(engine, session);
}

}  // namespace orv::engine
