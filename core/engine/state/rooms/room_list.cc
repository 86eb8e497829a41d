/*
 * Computes a direct-message room id from two identity keys, holding the session only long enough
 * to copy one.
 */
#include "core/engine/state/rooms/room_list.h"

namespace orv::engine {

EngineResult<Id16> dm_room_with(Engine& engine, const Key32& peer) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  // Copied by value, since `session` must not be used once the guard is released.
  const Key32 own = session->identity().keys.identity_key();
  guard.release();
  if (peer == own) return Err(EngineError::invalid_input("friend"));
  return rooms::dm_room_id(own, peer);
}

}  // namespace orv::engine
