/*
 * Moves one account record between three places: the copy held in the session, the sealed state
 * file and the relay. A pull may replace or merge the held record, then ends in an upload if the
 * record's changed flag is set, and an upload ends in a save. The relay_version field decides
 * whether a fetched copy is opened at all, and seal_counter decides whether an opened copy is new
 * enough to use.
 */
#include "core/engine/state/account_state/account_state_ops.h"

#include "core/identity/profile_card.h"
#include "core/storage/state_files.h"

namespace orv::engine {

using records::RelayErrorCode;

// The kind is tested first, so relay_code is read only from an error that came from the relay.
bool is_relay_refusal(const EngineError& e, RelayErrorCode code) {
  return e.kind() == records::EngineErrorKind::kRelay && e.relay_code() == code;
}

EngineResult<void> save_account_state(Engine& engine, UnlockedSession& session) {
  return storage::save_account_state_file(session.identity().account, engine.file_system(),
                                          engine.config().data_dir, session.vault_key(),
                                          session.identity().index);
}

EngineResult<void> upload_account_state(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  relay::AccountStateBlob blob;
  blob.revision = id.account.relay_version;
  // A held counter of 7 seals as 8. At UINT64_MAX it stays put, because wrapping to 0 would make
  // the new copy look older than the held one when it is next pulled.
  const uint64_t counter = id.account.seal_counter == UINT64_MAX ? UINT64_MAX : id.account.seal_counter + 1;
  blob.sealed = ORV_TRY(identity::seal_account_state(id.account.state, id.keys.account_state_key(),
                                                     id.keys.identity_key(), counter));
  // The blob is sealed once, before this call, so a repeated request sends the same bytes and
  // counter.
  auto version = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id,
                                  [&](relay::KeyRef token) {
                                    return engine.relay().put_account_state(stop, token, blob);
                                  });
  if (!version) return Err(engine_error_from_relay(version.error()));
  // Reached only once the relay has accepted the blob. After a refusal changed stays set, so a
  // later pull tries the upload again.
  id.account.relay_version = *version;
  id.account.changed = false;
  id.account.seal_counter = counter;
  return save_account_state(engine, session);
}

EngineResult<void> pull_account_state(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  identity::IdentityContext& id = session.identity();
  auto fetched = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id,
                                  [&](relay::KeyRef token) {
                                    return engine.relay().get_account_state(stop, token);
                                  });
  if (!fetched) return Err(engine_error_from_relay(fetched.error()));
  // The version alone decides: a copy the local one was last synced as is
  // not opened, whatever its bytes.
  if (*fetched && (*fetched)->revision != id.account.relay_version) {
    identity::OpenedAccountState opened = ORV_TRY(identity::open_counted_account_state(
        id.keys.account_state_key(), id.keys.identity_key(), (*fetched)->sealed));
    // Work on a copy so that a failed save leaves the held record as it was.
    identity::LocalAccountState next = id.account;
    // With 9 held, a copy counted 7 takes this branch, while one counted 9 or 12 goes on to be
    // merged or adopted.
    if (opened.counter < next.seal_counter) {
      // A copy older than one this device already opened or uploaded,
      // served again under a new revision: nothing of it is taken, and the
      // held state goes back up over it on that revision.
      next.changed = true;
    } else if (next.changed) {
      // Local edits are pending, so changed stays set and the upload at the end sends the merged
      // state. Taking the copy's counter, say 12, makes that upload seal with 13.
      identity::merge_account_state(next.state, opened.state);
      next.seal_counter = opened.counter;
    } else {
      next.state = std::move(opened.state);
      next.seal_counter = opened.counter;
    }
    // Set in all three branches: the next upload names this revision, and a later pull that finds
    // it unchanged skips the opening.
    next.relay_version = (*fetched)->revision;
    ORV_TRY(storage::save_account_state_file(next, engine.file_system(), engine.config().data_dir,
                                             session.vault_key(), id.index));
    id.account = std::move(next);
  }

  auto me = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id,
                             [&](relay::KeyRef token) { return engine.relay().get_me(stop, token); });
  if (!me) return Err(engine_error_from_relay(me.error()));
  session.set_password_account(me->password_account);
  // A reply without a username keeps the held one. Adopting a name does not set changed, so it
  // causes no upload by itself.
  if (me->username && id.account.state.username != me->username) {
    identity::LocalAccountState next = id.account;
    next.state.username = me->username;
    ORV_TRY(storage::save_account_state_file(next, engine.file_system(), engine.config().data_dir,
                                             session.vault_key(), id.index));
    id.account = std::move(next);
  }

  // Runs after the username step, so whatever is sealed here already carries the adopted name.
  if (id.account.changed) return upload_account_state(engine, session, stop);
  return Ok();
}

}  // namespace orv::engine
