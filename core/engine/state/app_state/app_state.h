// The engine's page-state area: the page's own small documents, kept in the
// active identity's store under the namespace "app-state", and the call
// server settings in force.
//
// The three entry operations take the session lock for the one store
// operation and fail with NoVault or Locked while nothing is unlocked. The
// store's refusals map to InvalidInput "key" (over 128 bytes) and "value"
// (over 65,536 bytes); any other store failure is Storage.
//
// Thread contract: safe from any thread, like every engine operation.
#pragma once

#include <optional>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/secret.h"
#include "core/engine/hub/engine.h"

namespace orv::engine {

// get_app_state is the value stored under key, or none. The value comes back
// in a wiping buffer: page state can hold what the user typed.
EngineResult<std::optional<SecretBuffer>> get_app_state(Engine& engine, std::string_view key);
// put_app_state stores value under key, replacing what was there.
EngineResult<void> put_app_state(Engine& engine, std::string_view key, ByteView value);
// delete_app_state removes key; removing a key that is not stored succeeds.
EngineResult<void> delete_app_state(Engine& engine, std::string_view key);

}  // namespace orv::engine
