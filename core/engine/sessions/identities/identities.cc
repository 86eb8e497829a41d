/*
 * Lists an account's identities, adds one and changes which one is active. Creation and switching
 * both open an IdentityContext beside the session and exchange it with the session's own through
 * swap_active, after which the local variable holds the identity that was displaced. Creation
 * swaps twice around one sync, so the earlier identity is back before anything is saved; switching
 * swaps once and then drops the old context. The vault record's index list decides which
 * identities exist, while the map in identity 0's state only supplies names.
 */
#include "core/engine/sessions/identities/identities.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/state/sync/sync.h"

#include <algorithm>

#include "core/engine/state/account_state/account_state_ops.h"
#include "core/identity/identity_context.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/state_files.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

namespace {

constexpr std::string_view kIdentityArg = "identity";

// identity_key_of derives only the public key; the seed and keys are wiped
// when this returns.
EngineResult<Key32> identity_key_of(const storage::VaultRecord& record, uint32_t index) {
  const identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(record.secret, index));
  return keys.identity_key();
}

// swap_active exchanges the active identity with other and clears the
// session's relay flags.
void swap_active(UnlockedSession& session, identity::IdentityContext& other) {
  // The exchange is symmetric, so a second call with the same variable puts the first identity
  // back. The flags are not exchanged with it: both are false after either call, and the session
  // needs another sync to count as online.
  session.swap_identity(other);
  session.set_online(false);
  session.set_password_account(false);
}

}  // namespace

std::optional<uint32_t> first_free_identity_index(uint32_t begin, uint32_t end, std::span<const uint32_t> used) {
  // Candidates are tried upward, so the first miss is the lowest. With range 0 to 3 and used {0,
  // 2}, 0 is found, 1 is not and is returned. Each candidate searches the whole span, so used
  // needs no order.
  for (uint32_t i = begin; i < end; ++i) {
    if (std::find(used.begin(), used.end(), i) == used.end()) return i;
  }
  return std::nullopt;
}

EngineResult<identity::AccountState> account_state_of(Engine& engine, const UnlockedSession& session,
                                                      uint32_t index) {
  if (index == session.identity().index) return session.identity().account.state;
  auto held = ORV_TRY(storage::load_account_state_file<identity::LocalAccountState>(
      engine.file_system(), engine.config().data_dir, session.vault_key(), index));
  // The changed flag of the loaded record is dropped here. Code that writes the file back, as
  // create_identity does for identity 0, loads the whole record itself.
  return std::move(held.state);
}

EngineResult<std::vector<IdentitySummary>> list_identities(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  std::map<uint32_t, records::Username> names;
  if (session->holds_identity(identity::kMainIdentity)) {
    names = ORV_TRY(account_state_of(engine, *session, identity::kMainIdentity)).identities;
  }
  std::vector<IdentitySummary> out;
  for (uint32_t index : session->vault_record().identity_indexes) {
    IdentitySummary s;
    s.index = index;
    s.identity = ORV_TRY(identity_key_of(session->vault_record(), index));
    const identity::AccountState state = ORV_TRY(account_state_of(engine, *session, index));
    if (state.username) {
      s.username = state.username->str();
    } else if (auto it = names.find(index); it != names.end()) {
      s.username = it->second.str();
    }
    s.active = index == session->identity().index;
    out.push_back(std::move(s));
  }
  return out;
}

EngineResult<IdentitySummary> create_identity(Engine& engine, std::string_view username, std::stop_token stop) {
  const records::Username name = ORV_TRY(identity::checked_username(username));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  ORV_TRY(storage::require_main_device(fs, dir, &session->vault_record()));
  const std::vector<uint32_t>& list = session->vault_record().identity_indexes;
  // The count is checked apart from the index range: a list such as {0, 1, 5} is full although 2
  // is free.
  if (list.size() >= kIdentityLimit) return Err(EngineError::identity_limit());
  const std::optional<uint32_t> free_index = first_free_identity_index(0, kIdentityLimit, list);
  // Fewer than three entries leave a gap in 0..2, so this only guards the dereference below.
  if (!free_index) return Err(EngineError::identity_limit());
  const uint32_t index = *free_index;

  identity::IdentityContext other =
      ORV_TRY(identity::open_identity(fs, dir, session->vault_key(), session->vault_record(), index));
  other.account = identity::LocalAccountState{};
  other.account.state.username = name;
  other.account.state.display_name = name.str();
  other.account.changed = true;

  // The new identity is active only for its first sync, which registers it
  // and its device id with the relay.
  swap_active(*session, other);
  engine.session_cache().clear_session();
  // The result is kept instead of returned through ORV_TRY, because an early return here would
  // leave the new identity active and destroy the earlier one along with other.
  auto first_sync = engine.account_sync().sync_account(engine, *session, stop);
  swap_active(*session, other);
  engine.session_cache().clear_session();

  if (!first_sync) {
    { identity::IdentityContext dropped = std::move(other); }
    // The scope above has already destroyed the new identity's context, so its store is no longer
    // held open when the files go.
    storage::remove_identity_files(fs, dir, index);
    try_sync_account(engine, *session, stop);
    return Err(first_sync.error());
  }

  // Both state files are written before the index enters the vault's list, so a failed save does
  // not leave the list naming an identity without them.
  ORV_TRY(storage::save_account_state_file(other.account, fs, dir, session->vault_key(), index));
  if (auto saved = storage::save_device_state(other.device_state, fs, dir, session->vault_key(), index); !saved) {
    return Err(storage::device_state_engine_error(saved.error()));
  }
  // Copied out now because the keys go with the context on the next line.
  const Key32 new_key = other.keys.identity_key();
  { identity::IdentityContext dropped = std::move(other); }
  session->add_identity(index);
  ORV_TRY(session->save_vault(fs, dir));

  try_sync_account(engine, *session, stop);

  // Only the active identity's state is in the session. With a burner active, identity 0's state
  // is loaded from its file, edited and saved; otherwise the session's copy is edited and
  // update_account_state takes it from there.
  if (session->identity().index != identity::kMainIdentity) {
    // Recorded locally; it travels with identity 0's next upload.
    auto main = ORV_TRY(storage::load_account_state_file<identity::LocalAccountState>(fs, dir, session->vault_key(),
                                                                                      identity::kMainIdentity));
    main.state.identities.insert_or_assign(index, name);
    main.changed = true;
    ORV_TRY(storage::save_account_state_file(main, fs, dir, session->vault_key(), identity::kMainIdentity));
  } else {
    session->identity().account.state.identities.insert_or_assign(index, name);
    ORV_TRY(update_account_state(engine, *session, stop));
  }
  return IdentitySummary{index, new_key, name.str(), false};
}

EngineResult<SessionInfo> switch_identity(Engine& engine, uint32_t index, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  if (!session->holds_identity(index)) return Err(EngineError::invalid_input(kIdentityArg));
  if (index == session->identity().index) return session_info(*session);

  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  // Opened before anything of the old identity is ended, so a failure here leaves its call and its
  // work running.
  identity::IdentityContext other =
      ORV_TRY(identity::open_identity(fs, dir, session->vault_key(), session->vault_record(), index));
  if (!other.account.state.username) {
    const identity::AccountState main = ORV_TRY(account_state_of(engine, *session, identity::kMainIdentity));
    if (auto it = main.identities.find(index); it != main.identities.end()) other.account.state.username = it->second;
  }

  // The call's Leave goes as the identity that is in it.
  post_leave_at_session_end(engine, *session, stop);
  // Work begun for the identity being left must not go on as the new one.
  engine.session_work().end_session_work(engine);
  end_call_on_lock(engine);
  // The session outlives the switch, so the rooms' announced transports
  // are dropped here: the new identity announces every room afresh.
  session->set_room_transports(nullptr);
  engine.clear_avatar_cache();  // nothing fetched for this session outlives it
  engine.clear_profile_cache();
  engine.raise_unlock_generation();
  swap_active(*session, other);
  engine.session_work().stop_transport(engine, *session);
  { identity::IdentityContext dropped = std::move(other); }
  engine.session_cache().clear_session();
  // The result is not checked: the switch stands without a relay, and the session info built below
  // then shows it offline.
  try_sync_account(engine, *session, stop);
  engine.session_work().resume_trust(engine, *session);
  return session_info(*session);
}

}  // namespace orv::engine
