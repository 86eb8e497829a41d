#include "core/engine/state/trust/trust_commands.h"

#include "core/engine/state/friends/incoming.h"
#include "core/engine/state/trust/trust_ops.h"

namespace orv::engine {

namespace {
constexpr std::string_view kTrustStateField = "trust state";
}  // namespace

EngineResult<trust::TrustState> request_trust(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  if (!trust::record_outgoing_request(ledger.book, peer)) {
    return Err(EngineError::invalid_input(kTrustStateField));
  }
  ORV_TRY(send_trust_envelope(engine, *session, peer, records::trust_message::Request{}));
  const trust::OwnTrustNote note{peer, trust::OwnTrustStep::kRequested, std::nullopt};
  ORV_TRY(save_trust_book(*session, ledger, {&note, 1}));
  retry_own_trust_notes(engine, *session);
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
  ORV_TRY(send_trust_envelope(engine, *session, peer, records::trust_message::Accept{std::move(token)}));
  // The user's answer stands for the identity: the other devices stop
  // asking and share their addresses too, as the consent said.
  const trust::OwnTrustNote note{peer, trust::OwnTrustStep::kAccepted, *key};
  ORV_TRY(save_trust_book(*session, ledger, {&note, 1}));
  retry_own_trust_notes(engine, *session);
  return trust::peer_trust_state(ledger.book, peer);
}

EngineResult<void> revoke_trust(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
  trust::remove_trust_peer(ledger.book, peer);
  const trust::OwnTrustNote note{peer, trust::OwnTrustStep::kRevoked, std::nullopt};
  ORV_TRY(save_trust_book(*session, ledger, {&note, 1}));
  apply_trust_book(engine, *session, ledger.book);
  engine.room_transports().announce_transport_changes(engine, *session);
  // The peer hears of it when the Revoke arrives; trust has already ended
  // here whether or not it does.
  (void)send_trust_envelope(engine, *session, peer, records::trust_message::Revoke{});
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
