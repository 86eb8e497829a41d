#include "core/engine/state/trust/trust_commands.h"

#include "core/engine/state/friends/incoming.h"
#include "core/engine/state/trust/trust_ops.h"

namespace orv::engine {

namespace {
constexpr std::string_view kTrustStateField = "trust state";

// take_trust_step is the end of a command that changed `ledger`: the book,
// the step for the peer (kept) and the note for the own devices are written
// at once, before anything is sent, so that a lost answer or a process
// ended at any point leaves a step this device still stands by and tells.
// Then the step is tried once; the note goes after that try, unless a
// refusal for good took the step back (the book is then as it was, and the
// refusal is the answer).
EngineResult<void> take_trust_step(Engine& engine, UnlockedSession& session, const trust::TrustLedger& ledger,
                                   const trust::OwnTrustNote& note, KeptTrustStep kept) {
  ORV_TRY(save_trust_book(session, ledger, {&note, 1}, &kept));
  const TrustStepTry tried = try_kept_trust_step(engine, session, note.peer, kept);
  retry_own_trust_notes(engine, session);
  if (tried.kind == TrustStepTry::Kind::kUndone) return Err(*tried.error);
  return Ok();
}

}  // namespace

EngineResult<trust::TrustState> request_trust(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  // Asking again may follow a request the peer already holds: only a first
  // request is taken back by a refusal.
  const bool first = trust::peer_trust_state(ledger.book, peer) == trust::TrustState::kNone;
  if (!trust::record_outgoing_request(ledger.book, peer)) {
    return Err(EngineError::invalid_input(kTrustStateField));
  }
  const trust::OwnTrustNote note{peer, trust::OwnTrustStep::kRequested, std::nullopt};
  ORV_TRY(take_trust_step(engine, *session, ledger, note,
                          new_kept_trust_step(engine, *session, peer, records::trust_message::Request{}, first)));
  return trust::peer_trust_state(ledger.book, peer);
}

EngineResult<std::vector<ConsentWarning>> pending_trust_warnings(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  std::vector<ConsentWarning> out;
  for (const Key32& peer : trust::trust_peers(ledger.book)) {
    if (auto w = trust::pending_trust_warning(ledger.book, peer)) out.push_back(to_engine_warning(*w));
  }
  return out;
}

EngineResult<trust::TrustState> accept_trust(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  // The user has answered already, here or on another device of the
  // account (whose answer this device has taken): that answer stands, and
  // nothing is sent again.
  const trust::TrustState now = trust::peer_trust_state(ledger.book, peer);
  if (now == trust::TrustState::kAwaitingReciprocation || now == trust::TrustState::kMutual) return now;
  std::optional<Key32> key = trust::accept_incoming_request(ledger.book, peer);
  if (!key) return Err(EngineError::invalid_input(kTrustStateField));
  Bytes token = ORV_TRY(make_trust_token(engine, *session, ledger.book, peer, *key));
  // The user's answer stands for the identity: the other devices stop
  // asking and share their addresses too, as the consent said.
  const trust::OwnTrustNote note{peer, trust::OwnTrustStep::kAccepted, *key};
  ORV_TRY(take_trust_step(
      engine, *session, ledger, note,
      new_kept_trust_step(engine, *session, peer, records::trust_message::Accept{std::move(token)}, true)));
  return trust::peer_trust_state(ledger.book, peer);
}

EngineResult<void> revoke_trust(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  trust::remove_trust_peer(ledger.book, peer);
  const trust::OwnTrustNote note{peer, trust::OwnTrustStep::kRevoked, std::nullopt};
  // Trust has ended here whether or not the Revoke arrives, and is never
  // taken back: the peer hears of it when the kept Revoke reaches the
  // relay, at this try or a later one.
  KeptTrustStep kept = new_kept_trust_step(engine, *session, peer, records::trust_message::Revoke{}, false);
  ORV_TRY(save_trust_book(*session, ledger, {&note, 1}, &kept));
  apply_trust_book(engine, *session, ledger.book);
  engine.room_transports().announce_transport_changes(engine, *session);
  (void)try_kept_trust_step(engine, *session, peer, kept);
  retry_own_trust_notes(engine, *session);
  return Ok();
}

EngineResult<trust::TrustState> trust_state_of(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  return trust::peer_trust_state(ledger.book, peer);
}

}  // namespace orv::engine
