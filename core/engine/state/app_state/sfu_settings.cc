// The engine's call server settings in force: they start as the
// configuration's and are replaced when only the call server changes, so the
// engine (and an unlocked session) survives such a change.
#include "core/engine/hub/engine.h"

namespace orv::engine {

void Engine::set_sfu_config(std::optional<SfuSettings> sfu) {
  std::optional<SfuSettings> old;
  {
    conc::WriteLock lock(sfu_mu_);
    old = std::exchange(sfu_, std::move(sfu));
  }
  // The old certificate is let go of outside the lock.
}

std::optional<SfuSettings> Engine::sfu_settings() const {
  conc::ReadLock lock(sfu_mu_);
  return sfu_;
}

}  // namespace orv::engine
