// NoAccountSync: an account sync double for tests whose engine must not
// reach a relay when a step syncs. It answers RelayUnreachable, as a pass
// that found no relay would, so sessions stay offline.
#pragma once

#include <atomic>

#include "core/engine/hub/engine.h"

namespace orv::engine::testing {

class NoAccountSync final : public AccountSync {
 public:
  Result<void, EngineError> sync_account(Engine&, UnlockedSession&, std::stop_token) override {
    calls.fetch_add(1);
    return Err(EngineError::relay_unreachable());
  }
  std::atomic<uint64_t> calls{0};
};

}  // namespace orv::engine::testing
