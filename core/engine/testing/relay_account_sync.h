// RelayAccountSync: a stand-in for the one-shot account sync, enough for the
// lifecycle tests to reach a real relay as a device does: it checks the
// relay, registers the active identity and this device when needed,
// authenticates, pulls the account state, asks the relay whether it holds a
// password account, and publishes the profile card. The real sync (keys,
// device lists, account indices) belongs to the sync area.
//
// Thread contract: called under the engine's session lock; counters are
// atomic.
#pragma once

#include <atomic>

#include "core/engine/account_state/account_state_ops.h"
#include "core/engine/engine.h"
#include "core/identity/device_records.h"
#include "core/records/signing.h"

namespace orv::engine::testing {

class RelayAccountSync final : public AccountSync {
 public:
  Result<void, EngineError> sync_account(Engine& engine, UnlockedSession& s, std::stop_token stop) override {
    calls.fetch_add(1);
    s.set_online(false);
    ORV_TRY(engine.relay_info(stop));
    identity::IdentityContext& id = s.identity();
    if (id.account.state.username && (id.index != 0 || !s.relay_registered())) {
      records::Registration reg;
      const uint64_t now = engine.now_ms();
      reg.identity_key = id.keys.identity_key();
      reg.x25519_key = id.keys.x25519_public_key();
      reg.relay_id = engine.config().relay_id;
      reg.device_cert = identity::issue_device_cert(id.device_state, id.keys, id.device_id, now);
      reg.username = *id.account.state.username;
      reg.registered_at = now;
      auto posted = engine.relay().post_account(stop, records::sign_registration(reg, id.keys.signing()));
      if (!posted) return Err(engine_error_from_relay(posted.error()));
      if (id.index == 0) s.set_relay_registered(true);
    }
    if (auto r = engine.session_cache().reauthenticate(stop, id.keys, id.device_id); !r) {
      return Err(engine_error_from_relay(r.error()));
    }
    ORV_TRY(pull_account_state(engine, s, stop));
    auto me = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id,
                               [&](relay::KeyRef token) { return engine.relay().get_me(stop, token); });
    if (!me) return Err(engine_error_from_relay(me.error()));
    s.set_password_account(me->password_account);
    if (id.account.state.username) ORV_TRY(publish_profile(engine, s, stop));
    s.set_online(true);
    return Ok();
  }

  std::atomic<uint64_t> calls{0};
};

}  // namespace orv::engine::testing
