/*
 * Brings the active identity and the relay into agreement and carries local account changes out to
 * it. The full pass clears the session's online flag, checks the relay, registers if needed,
 * authenticates, then refills keys, follows the device list, pulls the account state, records
 * identities and publishes the profile card; the first error returns with online still false.
 * Changes made while online take a shorter path of upload and card, and fall back to a pull on a
 * conflict. The session is the shared state throughout: its identity, account copy, flags and
 * store are read and changed in place.
 */
#include "core/engine/state/sync/sync.h"

#include "core/engine/state/account_state/account_state_ops.h"
#include "core/engine/state/devices/device_ops.h"
#include "core/engine/state/sync/keys.h"
#include "core/identity/device_records.h"
#include "core/identity/profile_card.h"
#include "core/records/signing.h"
#include "core/records/trust.h"

namespace orv::engine {
namespace {

// True only when the relay itself answered NotFound; sync_account takes that as a sign to
// register, while any other failure ends the pass.
bool refused_not_found(const relay::RelayFailure& f) {
  return is_relay_refusal(engine_error_from_relay(f), records::RelayErrorCode::kNotFound);
}

// sync_keys refills the relay's stock of this device's keys.
EngineResult<void> sync_keys(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  const KeyStock left = ORV_TRY(count_relay_keys(engine, session, stop));
  // Asked only once the counts are in.
  const bool due = key_packages_due(engine, session);
  std::optional<KeyPlan> plan = sync_key_plan(left, due);
  // With 50 keys, 20 packages and nothing due there is no plan, yet the last-resort package may
  // still be unsent. The empty plan makes an upload for it without adding to either stock.
  if (!plan && last_resort_unpublished(session)) plan = KeyPlan{};
  if (plan) ORV_TRY(publish_key_packages(engine, session, *plan, stop));
  return Ok();
}

}  // namespace

EngineResult<void> register_identity(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  const uint64_t now = engine.now_ms();
  // Checked first, so nothing is signed or sent for an identity without a username.
  if (!id.account.state.username) return Err(EngineError::internal());
  records::Registration reg;
  reg.identity_key = id.keys.identity_key();
  reg.x25519_key = id.keys.x25519_public_key();
  reg.relay_id = engine.config().relay_id;
  reg.device_cert = identity::issue_device_cert(id.device_state, id.keys, id.device_id, now);
  reg.username = *id.account.state.username;
  reg.registered_at = now;
  auto posted = engine.relay().post_account(stop, records::sign_registration(reg, id.keys.signing()));
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  // The flag is saved only after the relay accepted. Saved earlier, a failed registration would
  // make later passes skip this step.
  if (id.index == identity::kMainIdentity && !session.relay_registered()) {
    ORV_TRY(session.save_relay_registered(engine.file_system(), engine.config().data_dir));
  }
  return Ok();
}

EngineResult<void> sync_account(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  session.set_online(false);
  // What the page shows from here on is read after this; the passes tell
  // it only of later changes.
  relay::RelayInfo info = ORV_TRY(engine.relay_info(stop));
  session.set_seen_announcement(std::move(info.announcement));

  identity::IdentityContext& id = session.identity();
  // The flag belongs to the main identity alone; other identities reach registration through the
  // NotFound answer below.
  if (id.index == identity::kMainIdentity && !session.relay_registered()) {
    ORV_TRY(register_identity(engine, session, stop));
  }
  if (auto authed = engine.session_cache().reauthenticate(stop, id.keys, id.device_id); !authed) {
    // Registration is tried once here and authentication repeated once, so a relay that keeps
    // answering NotFound ends the pass instead of looping.
    if (!refused_not_found(authed.error())) return Err(engine_error_from_relay(authed.error()));
    ORV_TRY(register_identity(engine, session, stop));
    if (auto again = engine.session_cache().reauthenticate(stop, id.keys, id.device_id); !again) {
      return Err(engine_error_from_relay(again.error()));
    }
  }

  // The order matters: the pull may bring in identities and profile data, so the vault's list and
  // the card come after it and use the merged state.
  ORV_TRY(sync_keys(engine, session, stop));
  ORV_TRY(follow_own_device_list(engine, session, stop));
  ORV_TRY(pull_account_state(engine, session, stop));
  ORV_TRY(record_account_indices(engine, session));
  ORV_TRY(publish_profile(engine, session, stop));
  session.set_online(true);
  return Ok();
}

void try_sync_account(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  session.set_online(engine.account_sync().sync_account(engine, session, stop).has_value());
}

EngineResult<uint64_t> next_card_issued_at(Engine& engine, UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  const ByteView key = as_bytes(kOwnCardIssuedKey);
  auto got = store.kv_get(kOwnCardNamespace, key);
  // A damaged time (counted) is as none: this device then signs by its
  // clock, as another device of the account does, and readers take that
  // card all the same; the time is written anew below.
  if (!got && got.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(got.error()));
  // Zero stands for no earlier card, which lets the clock decide.
  uint64_t last = 0;
  if (got && got->has_value()) {
    ByteView value = (*got)->span();
    if (value.size() == 8) {
      for (uint8_t b : value) last = (last << 8) | b;
    } else {
      store.note_damage();
    }
  }
  // With the clock at 1000 and the last card at 5000 this gives 5001; with the last at 900 it
  // gives 1000.
  const uint64_t next = records::next_capability_issued_at(engine.now_ms(), last);
  Bytes value(8);
  for (size_t i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(next >> (56 - 8 * i));
  // Stored before the time is handed out: if signing or sending then fails, that time is merely
  // skipped and never used for two cards.
  if (!store.kv_put(kOwnCardNamespace, key, value)) return Err(EngineError::storage());
  return next;
}

EngineResult<void> publish_profile(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  const uint64_t issued = ORV_TRY(next_card_issued_at(engine, session));
  const records::SignedProfileCard card = ORV_TRY(identity::sign_own_profile(id.account.state, id.keys, issued));
  // The request may run a second time with a new token; the card was signed outside it, so both
  // tries send the same one.
  auto put = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().put_profile(stop, token, card);
  });
  if (!put) return Err(engine_error_from_relay(put.error()));
  return Ok();
}

EngineResult<void> publish_account_changes(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  EngineResult<void> step = Ok();
  if (session.online()) {
    step = upload_account_state(engine, session, stop);
    if (!step && is_relay_refusal(step.error(), records::RelayErrorCode::kConflict)) {
      step = pull_account_state(engine, session, stop);
    }
  } else {
    step = engine.account_sync().sync_account(engine, session, stop);
  }
  if (step && session.online()) step = publish_profile(engine, session, stop);
  if (!step && step.error().kind() == records::EngineErrorKind::kRelayUnreachable) {
    session.set_online(false);
    return Ok();
  }
  return step;
}

EngineResult<void> update_account_state(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  // Must be set before anything contacts the relay: a pull replaces an unchanged local copy with a
  // newer one from the relay, but merges a changed one.
  session.identity().account.changed = true;
  ORV_TRY(save_account_state(engine, session));
  return publish_account_changes(engine, session, stop);
}

EngineResult<void> record_account_indices(Engine& engine, UnlockedSession& session) {
  if (session.identity().index != identity::kMainIdentity || session.linked_device()) return Ok();
  std::vector<uint32_t> missing;
  for (const auto& [index, entry] : session.identity().account.state.identities) {
    (void)entry;
    if (!session.holds_identity(index)) missing.push_back(index);
  }
  // Spares a vault rewrite on every pass once the list is complete.
  if (missing.empty()) return Ok();
  return session.save_identities(missing, engine.file_system(), engine.config().data_dir);
}

}  // namespace orv::engine
