// Every way a session ends: the lock, sign-out and the panic wipe, and the
// one ending step they and the session-opening steps share.
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/storage/sealed_file.h"

namespace orv::engine {

namespace internal {

void end_if_unlocked(Engine& engine, SessionGuard& guard) {
  if (engine.unlocked_session(guard)) end_unlocked_session(engine, guard);
}

}  // namespace internal

void end_unlocked_session(Engine& engine, SessionGuard& guard) {
  engine.reset_link_slot(EngineError::locked());
  // The call's Leave goes while the session can still post it. The call is
  // asked for first, so that a lock without one reads no file: an engine
  // being replaced is locked on a worker, by when its files may be gone.
  if (call_active(engine)) {
    if (auto session = engine.unlocked_session(guard)) post_leave_at_session_end(engine, **session);
  }
  engine.session_work().end_session_work(engine);
  end_call_on_lock(engine);
  engine.clear_avatar_cache();  // nothing fetched for this session outlives it
  engine.clear_profile_cache();
  engine.raise_unlock_generation();
  std::optional<UnlockedSession> session = engine.take_session(guard);
  if (session) {
    engine.session_work().stop_transport(engine, *session);
    session.reset();  // wipes the vault key and the identity's keys, closes the store
  }
  engine.session_cache().clear_session();
}

void lock_engine(Engine& engine) {
  engine.reset_link_slot(EngineError::locked());
  SessionGuard guard = engine.lock_session();
  end_unlocked_session(engine, guard);
}

EngineResult<void> sign_out(Engine& engine, std::stop_token stop) {
  engine.reset_link_slot(EngineError::locked());
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  // The call's Leave goes while the relay session still stands; the call
  // is then dropped, so that the end below posts nothing more.
  post_leave_at_session_end(engine, *session, stop);
  end_call_on_lock(engine);
  const identity::IdentityContext& id = session->identity();
  auto ended = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().delete_session(stop, token);
  });
  // The device is locked whatever the relay said.
  end_unlocked_session(engine, guard);
  if (ended) return Ok();
  const relay::RelayFailure& f = ended.error();
  // A session the relay no longer knows has ended all the same.
  if (f.kind == relay::RelayFailureKind::kRefused && f.code == records::RelayErrorCode::kNotFound) return Ok();
  return Err(engine_error_from_relay(f));
}

EngineResult<void> panic_wipe(Engine& engine) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  engine.reset_link_slot(EngineError::locked());
  // First pass before the lock: an operation holding the session lock for
  // seconds must not delay the destruction of the wrapped vault key. A
  // pending password change's key goes with it, ahead of the rest.
  internal::drop_pending_password(engine);
  auto first = storage::wipe_vault_files(fs, dir);
  {
    SessionGuard guard = engine.lock_session();
    // A wipe waits for no relay: the call goes without its Leave.
    end_call_on_lock(engine);
    end_unlocked_session(engine, guard);
    // Second pass, now that the identity's store and state files are closed.
    auto second = storage::wipe_vault_files(fs, dir);
    if (!first) return Err(storage::to_engine_error(first.error()));
    if (!second) return Err(storage::to_engine_error(second.error()));
  }
  return Ok();
}

}  // namespace orv::engine
