/*
 * Changes the session's vault record in memory and writes it back under the vault key. The two
 * save steps that both change and write put the old value back when the write fails, while
 * add_identity and swap_identity leave the writing to a later save_vault. session_info condenses
 * the session's flags into the answer a caller gets.
 */
#include "core/engine/hub/unlocked_session.h"

#include <algorithm>
#include <utility>

#include "core/storage/vault_jobs.h"

namespace orv::engine {

UnlockedSession::UnlockedSession(SecretArray<32> vault_key, storage::VaultRecord record,
                                 identity::IdentityContext identity)
    : vault_key_(std::move(vault_key)), record_(std::move(record)), identity_(std::move(identity)) {}

bool UnlockedSession::holds_identity(uint32_t index) const {
  return std::find(record_.identity_indexes.begin(), record_.identity_indexes.end(), index) !=
         record_.identity_indexes.end();
}

void UnlockedSession::add_identity(uint32_t index) {
  if (holds_identity(index)) return;
  record_.identity_indexes.push_back(index);
  std::sort(record_.identity_indexes.begin(), record_.identity_indexes.end());
}

// The outgoing identity ends up in other, so a second call with the same object brings it back.
// The index is read after the exchange and therefore names the identity just received.
void UnlockedSession::swap_identity(identity::IdentityContext& other) {
  std::swap(identity_, other);
  record_.active_identity = identity_.index;
  mls_state_memory_.reset();
  group_read_memory_.reset();
  // These marks describe the store that just left; kept, they could silence news of damage in the
  // new one.
  store_damage_told_ = false;
  store_lost_told_ = 0;
}

bool UnlockedSession::store_damaged() const {
  return identity_.store != nullptr && identity_.store->damage_met() != 0;
}

uint32_t UnlockedSession::store_lost() const {
  return identity_.store != nullptr ? identity_.store->lost_kinds() : 0;
}

bool UnlockedSession::take_store_damage_news() {
  const uint32_t lost = store_lost();
  // With kinds 0b01 told and 0b11 lost now, the mask leaves 0b10, which is news; with 0b01 still
  // lost it leaves 0. Damage without any lost kind is told once, through store_damage_told_.
  if (!store_damaged() || (store_damage_told_ && (lost & ~store_lost_told_) == 0)) return false;
  store_damage_told_ = true;
  store_lost_told_ = lost;
  return true;
}

Result<void, EngineError> UnlockedSession::save_vault(fs::FileSystem& fs, const std::string& dir) {
  return storage::save_vault(fs, dir, vault_key_, record_);
}

Result<void, EngineError> UnlockedSession::save_relay_registered(fs::FileSystem& fs, const std::string& dir) {
  // The flag may already be true, so a failed write restores this value rather than false.
  const bool before = record_.relay_registered;
  record_.relay_registered = true;
  auto saved = save_vault(fs, dir);
  if (!saved) record_.relay_registered = before;
  return saved;
}

Result<void, EngineError> UnlockedSession::save_identities(const std::vector<uint32_t>& indexes,
                                                           fs::FileSystem& fs, const std::string& dir) {
  // The whole list is copied because sorting mixes the new indexes in: {0, 3} plus {1} becomes {0,
  // 1, 3}, which cutting the tail would not undo.
  std::vector<uint32_t> before = record_.identity_indexes;
  record_.identity_indexes.insert(record_.identity_indexes.end(), indexes.begin(), indexes.end());
  std::sort(record_.identity_indexes.begin(), record_.identity_indexes.end());
  auto saved = save_vault(fs, dir);
  if (!saved) record_.identity_indexes = std::move(before);
  return saved;
}

SessionInfo session_info(const UnlockedSession& session) {
  SessionInfo info;
  const identity::IdentityContext& id = session.identity();
  const auto& username = id.account.state.username;
  if (username) info.username = username->str();
  info.identity = id.keys.identity_key();
  info.device = id.device_id;
  info.online = session.online();
  info.password_account = session.online() && session.password_account();
  // Only one notice fits, so a password change hides store damage, and lost then stays 0.
  if (session.password_changed_elsewhere()) {
    info.notice = AccountNotice::kPasswordChangedElsewhere;
  } else if (session.store_damaged()) {
    info.notice = AccountNotice::kStoreDamaged;
    info.lost = session.store_lost();
  }
  return info;
}

}  // namespace orv::engine
