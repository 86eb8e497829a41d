/*
 * Guards the engine's one optional unlocked session and derives the engine's status from it and
 * from the files in the data directory. Callers take a SessionGuard from one of the lock functions
 * and pass it to the methods that reach the session, which go through slot(). With no session, the
 * vault file decides between locked and no vault. The retired flag is set and cleared under the
 * same lock.
 */
#include "core/engine/hub/engine.h"

#include <utility>

#include "core/storage/sealed_file.h"
#include "core/storage/state_files.h"

namespace orv::engine {

Engine::SessionGuard::~SessionGuard() { release(); }

// Clearing engine_ makes a second call a no-op, so an early release followed by the destructor
// unlocks once.
void Engine::SessionGuard::release() ORV_NO_THREAD_SAFETY_ANALYSIS {
  if (engine_ != nullptr) {
    engine_->unlocked_mu_.unlock();
    engine_ = nullptr;
  }
}

uint64_t relay_counter(Engine& engine) { return engine.relay().transport_failure_count(); }
// mark is an earlier relay_counter value; an equal count means no transport failure was counted
// since.
bool relay_counter_moved(Engine& engine, uint64_t mark) { return relay_counter(engine) > mark; }

Engine::SessionGuard Engine::lock_session() ORV_NO_THREAD_SAFETY_ANALYSIS {
  unlocked_mu_.lock();
  return SessionGuard(this);
}

// With no deadline and an empty stop token, neither can end the wait early, so the result is
// dropped.
Engine::SessionGuard Engine::lock_session_yielding(std::stop_source yield) ORV_NO_THREAD_SAFETY_ANALYSIS {
  (void)unlocked_mu_.lock_yielding(std::move(yield), conc::kNoDeadline, std::stop_token());
  return SessionGuard(this);
}

std::optional<UnlockedSession>& Engine::slot(SessionGuard& guard) {
  // A guard of another engine, or an empty one, is a programming error.
  if (guard.engine_ != this) std::abort();
  return unlocked_;
}

EngineResult<bool> Engine::vault_present() {
  auto present = storage::vault_file_present(*fs_, config_.data_dir);
  if (!present) return Err(storage::to_engine_error(present.error()));
  return *present;
}

// A failed check counts as present, so an unreadable directory reports locked rather than no
// vault, and retire_if_no_vault refuses.
bool Engine::has_vault_file() {
  auto present = vault_present();
  return !present || *present;
}

// The pointer refers into the slot, so use it only while the guard is held.
EngineResult<UnlockedSession*> Engine::unlocked_session(SessionGuard& guard) {
  auto& s = slot(guard);
  if (s) return &*s;
  return Err(has_vault_file() ? EngineError::locked() : EngineError::no_vault());
}

// A token that no longer matches gives locked even though a session is open.
EngineResult<UnlockedSession*> Engine::unlocked_session_for(SessionGuard& guard, uint64_t token) {
  UnlockedSession* s = ORV_TRY(unlocked_session(guard));
  if (token != unlock_token()) return Err(EngineError::locked());
  return s;
}

void Engine::install_session(SessionGuard& guard, UnlockedSession session) {
  session_cache_.clear_session();
  slot(guard).reset();
  slot(guard).emplace(std::move(session));
}

EngineResult<void> Engine::check_unlock_token(uint64_t token) const {
  if (token != unlock_token()) return Err(EngineError::locked());
  return Ok();
}

EngineStatus Engine::status() {
  SessionGuard guard = lock_session();
  const auto& s = slot(guard);
  if (s) return Unlocked{s->relay_registered(), s->identity().keys.identity_key(), s->identity().device_id};
  if (has_vault_file()) return Locked{};
  return NoVault{};
}

// The checks and the store share one hold of the lock, so no session can be installed between
// them.
bool Engine::retire_if_no_vault() {
  SessionGuard guard = lock_session();
  if (slot(guard) || has_vault_file()) return false;
  retired_.store(true, std::memory_order_release);
  return true;
}

void Engine::keep_after_all() {
  SessionGuard guard = lock_session();
  retired_.store(false, std::memory_order_release);
}

EngineResult<void> Engine::refuse_if_retired(SessionGuard& guard) {
  (void)slot(guard);  // aborts on a guard of another engine
  if (retired_.load(std::memory_order_acquire)) return Err(EngineError::relay_untrusted());
  return {};
}

EngineState Engine::state() {
  bool linked = false;
  bool revoked = false;
  {
    // This scope must end before status() below, which takes the same lock itself.
    SessionGuard guard = lock_session();
    const auto& s = slot(guard);
    linked = storage::is_linked_device(*fs_, config_.data_dir, s ? &s->vault_record() : nullptr);
    // The revoked mark is consulted only when no session is open.
    revoked = !s && storage::has_revoked_mark(*fs_, config_.data_dir);
  }
  return EngineState{status(), linked, revoked};
}

EngineResult<relay::RelayInfo> Engine::relay_info(std::stop_token stop) {
  auto info = relay_->get_relay_info(stop);
  if (!info) return Err(engine_error_from_relay(info.error()));
  // The relay's reported key must equal the configured relay_id, or its info is discarded.
  if (!constant_time_equal(info->relay_key, config_.relay_id)) return Err(EngineError::relay_untrusted());
  return std::move(info).value();
}

}  // namespace orv::engine
