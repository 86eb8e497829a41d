/*
 * Reads, writes and removes page documents in the active identity's store. The three functions
 * share one path: lock, get the unlocked session, make one store call, then translate a store
 * error into an engine error.
 */
#include "core/engine/state/app_state/app_state.h"

#include "core/storage/store.h"

namespace orv::engine {

EngineResult<std::optional<SecretBuffer>> get_app_state(Engine& engine, std::string_view key) {
  SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session(guard);
  if (!session) return Err(session.error());
  // Two layers come back: a failed read is an error, while a missing key is a successful read
  // holding an empty optional, which is passed on as it is.
  auto read = (*session)->identity().store->read_app_state(key);
  if (!read) return Err(storage::app_state_engine_error(read.error()));
  return std::move(read).value();
}

EngineResult<void> put_app_state(Engine& engine, std::string_view key, ByteView value) {
  SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session(guard);
  if (!session) return Err(session.error());
  auto written = (*session)->identity().store->write_app_state(key, value);
  if (!written) return Err(storage::app_state_engine_error(written.error()));
  return {};
}

EngineResult<void> delete_app_state(Engine& engine, std::string_view key) {
  SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session(guard);
  if (!session) return Err(session.error());
  // The store is reached through the session pointer, so the guard has to live until this call
  // returns.
  auto removed = (*session)->identity().store->remove_app_state(key);
  if (!removed) return Err(storage::app_state_engine_error(removed.error()));
  return {};
}

}  // namespace orv::engine
