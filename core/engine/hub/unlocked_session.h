// UnlockedSession: the engine's state while unlocked, owned by the engine
// behind its session lock. Dropping it wipes the vault key and the active
// identity's keys and closes its store.
//
// The vault key and the vault record are private: every area reads them,
// and only the few steps named here change the record, so no area can leave
// the record out of step with the active identity. The active identity's
// context (keys, device id, store, held account state, Olm account) is the
// identity area's value and is handed out whole.
//
// Thread contract: touched only under the engine's session lock; not
// shared beyond it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/fs/fs.h"
#include "core/identity/identity_context.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/relay/records_info.h"
#include "core/storage/vault.h"
#include "core/transport/hub/transport_hub.h"

namespace orv::engine {

using records::EngineError;
using records::Id16;
using records::Key32;

struct MailboxPlace;
struct GroupReadMemory;
struct MlsStateMemory;
struct RoomFoldMemory;
struct StoredRoomTransports;

class UnlockedSession {
 public:
  // The session starts offline and without a password account on the relay.
  UnlockedSession(SecretArray<32> vault_key, storage::VaultRecord record, identity::IdentityContext identity);
  UnlockedSession(UnlockedSession&&) noexcept = default;
  UnlockedSession& operator=(UnlockedSession&&) noexcept = default;
  UnlockedSession(const UnlockedSession&) = delete;
  UnlockedSession& operator=(const UnlockedSession&) = delete;

  // vault_key seals every file of the account on this installation.
  const SecretArray<32>& vault_key() const { return vault_key_; }
  // vault_record holds the account's secret, its identity list and the
  // index active now.
  const storage::VaultRecord& vault_record() const { return record_; }

  // identity is the active identity's context.
  identity::IdentityContext& identity() { return identity_; }
  const identity::IdentityContext& identity() const { return identity_; }

  // online: the last account sync of this session succeeded and no relay
  // step has found the relay unreachable since.
  bool online() const { return online_; }
  void set_online(bool online) { online_ = online; }
  // password_account: the relay holds the account's name and password.
  bool password_account() const { return password_account_; }
  void set_password_account(bool held) { password_account_ = held; }
  // password_changed_elsewhere: this session's sign-in found the relay's
  // password record other than the one this device last knew, so every
  // SessionInfo of the session tells it until the new password is taken
  // here.
  bool password_changed_elsewhere() const { return password_changed_elsewhere_; }
  void set_password_changed_elsewhere(bool changed) { password_changed_elsewhere_ = changed; }

  // store_damaged: the active identity's store has met damaged rows since
  // it was opened (storage::Store::damage_met), so every SessionInfo of the
  // session tells it. take_store_damage_news is true once per identity the
  // session holds, the first time it is asked after that happened, for the
  // one event that tells an open window.
  // store_lost gives the kinds of what those rows held that the user must
  // act on (storage::LostKind bits); a kind met after the damage was told
  // is news again, once.
  bool store_damaged() const;
  uint32_t store_lost() const;
  bool take_store_damage_news();

  bool linked_device() const { return record_.is_linked(); }
  bool relay_registered() const { return record_.relay_registered; }
  // set_relay_registered changes the record in memory only; save_vault
  // writes it.
  void set_relay_registered(bool registered) { record_.relay_registered = registered; }
  // set_account_name changes the record in memory only; save_vault writes
  // it. For an account the relay never held under its first name.
  void set_account_name(std::string name) { record_.account_name = std::move(name); }

  // holds_identity reports whether the account's list names index.
  bool holds_identity(uint32_t index) const;
  // add_identity puts index into the account's list, kept ascending, in
  // memory only; save_vault writes it.
  void add_identity(uint32_t index);

  // swap_identity exchanges the active identity with other and makes the
  // one it receives the record's active identity. The relay flags stay:
  // callers that act as another identity say what they become. The MLS
  // state memory, the other identity's, goes.
  void swap_identity(identity::IdentityContext& other);

  // save_vault writes the record back under the vault key (no stretching);
  // the file always names identity 0 as active.
  Result<void, EngineError> save_vault(fs::FileSystem& fs, const std::string& dir);

  // save_relay_registered sets relay_registered and writes the vault; after
  // a failed write the flag is as it was, so the held record never claims
  // what the file does not.
  Result<void, EngineError> save_relay_registered(fs::FileSystem& fs, const std::string& dir);
  // save_identities adds the indexes to the account's list (kept ascending)
  // and writes the vault once; after a failed write the list is as it was.
  Result<void, EngineError> save_identities(const std::vector<uint32_t>& indexes, fs::FileSystem& fs,
                                            const std::string& dir);

  // seen_announcement is the relay's announcement (or none) as this
  // session's account sync or last sync pass read it; unset until one has,
  // so a pass reading it first (the account sync failed) counts it as a
  // change.
  const std::optional<std::optional<relay::Announcement>>& seen_announcement() const { return seen_announcement_; }
  void set_seen_announcement(std::optional<relay::Announcement> seen) { seen_announcement_ = std::move(seen); }

  // transport_hub is this session's peer transport hub (null until the
  // trust area first needs it); it lives and dies with the session.
  const std::shared_ptr<transport::TransportHub>& transport_hub() const { return transport_hub_; }
  void set_transport_hub(std::shared_ptr<transport::TransportHub> hub) { transport_hub_ = std::move(hub); }
  // room_transports holds the rooms travelling over a peer link now (null
  // until the room routes are first computed); dropped with the session.
  const std::shared_ptr<StoredRoomTransports>& room_transports() const { return room_transports_; }
  void set_room_transports(std::shared_ptr<StoredRoomTransports> rooms) { room_transports_ = std::move(rooms); }
  // mailbox_place is how far the mailbox passes of this session have read
  // the relay mailbox (null until the first pass); dropped with the session.
  const std::shared_ptr<MailboxPlace>& mailbox_place() const { return mailbox_place_; }
  void set_mailbox_place(std::shared_ptr<MailboxPlace> place) { mailbox_place_ = std::move(place); }
  // room_fold_memory is the memory the room reads of this session fold in
  // (null until the first read); dropped with the session, so locking frees
  // it.
  const std::shared_ptr<RoomFoldMemory>& room_fold_memory() const { return room_fold_memory_; }
  void set_room_fold_memory(std::shared_ptr<RoomFoldMemory> memory) { room_fold_memory_ = std::move(memory); }
  // mls_state_memory is the active identity's MLS state as this session
  // last read it (null until a group operation first loads it, and after a
  // save or an identity swap); dropped with the session.
  const std::shared_ptr<MlsStateMemory>& mls_state_memory() const { return mls_state_memory_; }
  void set_mls_state_memory(std::shared_ptr<MlsStateMemory> memory) {
    mls_state_memory_ = std::move(memory);
  }
  // group_read_memory is what the group steps of this session last listed
  // of the group records and held messages (null until the first listing,
  // and after an identity swap); dropped with the session.
  const std::shared_ptr<GroupReadMemory>& group_read_memory() const { return group_read_memory_; }
  void set_group_read_memory(std::shared_ptr<GroupReadMemory> memory) { group_read_memory_ = std::move(memory); }

 private:
  SecretArray<32> vault_key_;
  storage::VaultRecord record_;
  identity::IdentityContext identity_;
  bool online_ = false;
  bool password_account_ = false;
  bool password_changed_elsewhere_ = false;
  bool store_damage_told_ = false;
  uint32_t store_lost_told_ = 0;
  std::optional<std::optional<relay::Announcement>> seen_announcement_;
  std::shared_ptr<transport::TransportHub> transport_hub_;
  std::shared_ptr<StoredRoomTransports> room_transports_;
  std::shared_ptr<MailboxPlace> mailbox_place_;
  std::shared_ptr<RoomFoldMemory> room_fold_memory_;
  std::shared_ptr<MlsStateMemory> mls_state_memory_;
  std::shared_ptr<GroupReadMemory> group_read_memory_;
};

// AccountNotice: what opening a session found out that the user must be
// told, beyond whether it is online.
enum class AccountNotice : uint8_t {
  kNone = 0,
  // A password change that never finished was undone: the password just
  // typed is the account's password, on this device and on the relay.
  kPasswordChangeUndone = 1,
  // The account's password was changed or reset on another device: the
  // relay no longer takes the one this device opens with. The user types
  // the new one (adopt_account_password) and this device takes it.
  kPasswordChangedElsewhere = 2,
  // The relay does not hold the account's name and password yet, and the
  // name is held by another account: another must be chosen
  // (choose_account_name) before a new device can sign in.
  kAccountNameTaken = 3,
  // Reads of this identity's store on this device met rows that the file's
  // damage made unreadable. What still reads stays usable and what the
  // relay or the other devices can give again is fetched again; the user
  // is told, since what only this device held is gone.
  kStoreDamaged = 4,
};

// SessionInfo is what every session-opening step answers with. session_info
// fills notice only with kPasswordChangedElsewhere, or else kStoreDamaged,
// which last as long as the session does; the opening steps set the others,
// which are told once.
struct SessionInfo {
  std::string username;  // empty when the identity has none yet
  Key32 identity{};
  Id16 device{};
  bool online = false;
  bool password_account = false;  // false whenever online is false
  AccountNotice notice = AccountNotice::kNone;
  // With kStoreDamaged: the kinds lost (storage::LostKind bits), each told
  // with what to do.
  uint32_t lost = 0;
  bool operator==(const SessionInfo&) const = default;
};

SessionInfo session_info(const UnlockedSession& session);

}  // namespace orv::engine
