// Engine: the client engine every page command reaches. One object per
// configured relay, shared by reference counting between the desktop state,
// the commands and the background loops.
//
// It is a hub: it holds the fixed configuration, the relay client, the
// clock, the blocking pool and, while unlocked, the UnlockedSession behind
// the session lock, and it owns one state object per area (the relay session
// cache, the link slot, the profile card cache, the avatar cache). Its states
// are no vault (no "vault.bin"), locked ("vault.bin" present, nothing
// unlocked) and unlocked.
//
// Layout: the hub is this file with unlocked_session.h (the session's
// narrow interface), seams.h and session_work.h (areas built elsewhere,
// reached through interfaces with do-nothing defaults),
// http_relay.h (the real relay client's factory) and probe.h (the first-run
// look at a relay). Every area has a folder beside them with its
// operations, its tests and its internal headers: lifecycle/ (sign-up,
// unlock, sign-in, lock, sign-out, panic wipe, password change and reset),
// linking/, profile/, devices/, identities/, avatars/, account_state/ (the
// held account state's moves), relay_session/ (the cached relay token),
// sync/ (the account sync pass and key publication), inbox/ (the mailbox
// pass with its receivers, the incoming-traffic dispatcher and the
// own-device step), groups/ (the group
// records) and calls/ (the call-action flush).
// An area reaches another only through that area's header and the state
// objects the hub or the session owns, never through its fields.
//
// Thread contract: safe for concurrent use from any thread. Every operation
// that reads or changes account data takes the session lock (a fair
// SessionMutex) for its whole run, relay requests included, so such
// operations run one at a time. The sync loop's passes take it as
// background holders (lock_session_yielding) and give it up early, as on a
// stop, when a page command has waited about a second, so a stalled relay
// request of a pass never holds a command up for the relay's whole
// time-out. Lock order: the session lock, then the
// relay session cache's slot, then the card cache's mutex; the card cache's
// mutex is never held across a wait. The unlock generation is atomic and
// read without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/blocking_pool.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/rwlock.h"
#include "core/concurrency/session_mutex.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/seams/receivers.h"
#include "core/engine/hub/seams/room_transports.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/hub/seams/seams.h"
#include "core/engine/hub/seams/channel_posting.h"
#include "core/engine/hub/seams/server_rooms.h"
#include "core/engine/hub/session_work.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/fs/fs.h"
#include "core/identity/identity_context.h"
#include "core/images/avatar_cache.h"
#include "core/records/engine_error.h"
#include "core/records/profile.h"
#include "core/relay/relay_api.h"
#include "core/storage/vault.h"

namespace orv::engine {

using records::EngineError;

template <typename T>
using EngineResult = Result<T, EngineError>;

// SfuSettings: the call server's address and DER certificate as configured.
struct SfuSettings {
  std::string addr;
  Bytes cert_der;
  bool operator==(const SfuSettings&) const = default;
};

// EngineConfig is fixed for the engine's life.
struct EngineConfig {
  std::string data_dir;
  std::string relay_url;
  std::optional<SfuSettings> sfu;
  // relay_id: the relay's public key; every relay description and every
  // authentication challenge must carry exactly this key.
  Key32 relay_id{};
  // vault_kdf: Argon2id parameters for vaults this engine creates or
  // re-keys and for the password protocol.
  storage::VaultKdfParams vault_kdf;
};

// EngineStatus: no vault, locked, or unlocked with the active identity.
struct NoVault {
  bool operator==(const NoVault&) const = default;
};
struct Locked {
  bool operator==(const Locked&) const = default;
};
struct Unlocked {
  bool relay_registered = false;
  Key32 identity{};
  Id16 device{};
  bool operator==(const Unlocked&) const = default;
};
using EngineStatus = std::variant<NoVault, Locked, Unlocked>;

// EngineState is the page's question answered: the status, whether this
// installation joined by a pairing code (meaningful when unlocked) and
// whether this installation heard the relay refuse it as revoked
// (meaningful when locked: storage::has_revoked_mark).
struct EngineState {
  EngineStatus status;
  bool linked_device = false;
  bool revoked = false;
  bool operator==(const EngineState&) const = default;
};

// EngineDeps: what the engine is built with besides its configuration; a
// null member takes its default.
struct EngineDeps {
  // fs: the file system under the data directory (default: the real one).
  fs::FileSystem* fs = nullptr;
  // blocking: the pool that runs Argon2id and other long blocking work.
  std::shared_ptr<conc::BlockingPool> blocking;
  // sync: the one-shot account sync (default: AccountSyncPass, the real
  // pass of the sync area).
  std::shared_ptr<AccountSync> sync;
};

// RelayClientFactory builds a relay client for a URL text; the desktop
// passes the HTTP client's constructor.
using RelayClientFactory =
    std::function<relay::RelayResult<std::shared_ptr<relay::RelayApi>>(std::string_view url)>;

// engine_error_from_relay is the engine's name for the one conversion of a
// relay failure into an engine error, relay::to_engine_error; the table lives
// with the relay failures so that no second copy can drift from it.
inline EngineError engine_error_from_relay(const relay::RelayFailure& f) { return relay::to_engine_error(f); }

class Engine;

// The areas' state objects the engine owns, each declared in its area.
class CallArea;
class LinkSlot;
class ProfileCardCache;

// relay_counter is how many relay requests have failed to reach the relay
// so far; read without a lock. relay_counter_moved reports whether it grew
// past an earlier reading: passes over many items end their relay work at
// once when it did.
uint64_t relay_counter(Engine& engine);
bool relay_counter_moved(Engine& engine, uint64_t mark);

class Engine {
 public:
  // SessionGuard holds the session lock for its scope and gives access to
  // the unlocked-session slot. Move-only; belongs to one thread at a time.
  class SessionGuard {
   public:
    SessionGuard(SessionGuard&& o) noexcept : engine_(o.engine_) { o.engine_ = nullptr; }
    SessionGuard& operator=(SessionGuard&&) = delete;
    SessionGuard(const SessionGuard&) = delete;
    ~SessionGuard();
    // release gives the lock up early; the guard is empty afterwards.
    void release();

   private:
    friend class Engine;
    explicit SessionGuard(Engine* e) : engine_(e) {}
    Engine* engine_;
  };

  // create builds the engine, locked: nothing is read from disk.
  static std::shared_ptr<Engine> create(EngineConfig config, std::shared_ptr<relay::RelayApi> relay,
                                        std::shared_ptr<const Clock> clock, EngineDeps deps = {});
  // from_config builds the relay client from config.relay_url with
  // make_client (whose URL rule refuses plain http to another computer) and
  // the system clock. A refused address is InvalidInput "relay url".
  static EngineResult<std::shared_ptr<Engine>> from_config(EngineConfig config,
                                                           const RelayClientFactory& make_client,
                                                           EngineDeps deps = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  const EngineConfig& config() const { return config_; }
  relay::RelayApi& relay() { return *relay_; }
  const Clock& clock() const { return *clock_; }
  fs::FileSystem& file_system() { return *fs_; }
  AccountSync& account_sync() { return *sync_; }

  // now_ms is the engine clock in Unix ms; every expiry check reads it.
  uint64_t now_ms() const { return clock_->now_unix_ms(); }

  // lock_session takes the session lock (blocking, first come first served)
  // for a foreground holder: a page command. Never asked to yield.
  SessionGuard lock_session();
  // lock_session_yielding takes it for a background holder (a pass of the
  // sync loop, which can end anywhere and resume): while it is held, `yield`
  // is requested to stop once a foreground caller has waited
  // conc::kYieldGrace, and the holder, which hands yield's token to its
  // relay requests, ends its work as on any stop and lets go.
  SessionGuard lock_session_yielding(std::stop_source yield);

  // unlocked_session is the installed session, or NoVault / Locked by
  // whether "vault.bin" exists when none is installed.
  EngineResult<UnlockedSession*> unlocked_session(SessionGuard& guard);
  // unlocked_session_for is unlocked_session that also fails with Locked
  // when the generation moved past token.
  EngineResult<UnlockedSession*> unlocked_session_for(SessionGuard& guard, uint64_t token);

  // install_session puts a newly opened session in place (replacing any) and
  // empties the relay session cache, so the next relay request
  // authenticates the new identity's device.
  void install_session(SessionGuard& guard, UnlockedSession session);
  // drop_unlocked_session ends the unlocked session: it raises the unlock
  // generation, empties the relay session and card caches and drops (and
  // wipes) the session. Stopping loops, transport and calls is the lock
  // step's, before it calls this.
  void drop_unlocked_session(SessionGuard& guard);

  // relay_held_posts answers whether the relay held a recent post's first
  // send until its time ran out, with nothing heard from it since: new posts
  // are then kept without a first try of their own, which would only wait
  // out the same budget one after another, and the passes send them once
  // the relay answers. note_relay_held sets or clears it; the post path
  // sets it on such a cut, a first send that ends in time and every whole
  // mailbox pass clear it. Read and written without a lock.
  bool relay_held_posts() const { return relay_held_posts_.load(std::memory_order_acquire); }
  void note_relay_held(bool held) { relay_held_posts_.store(held, std::memory_order_release); }

  // unlock_token is the current unlock generation.
  uint64_t unlock_token() const { return unlock_generation_.load(std::memory_order_acquire); }
  const std::atomic<uint64_t>& unlock_generation() const { return unlock_generation_; }
  // raise_unlock_generation: every lock, panic wipe, password reset and
  // identity switch calls it once.
  void raise_unlock_generation() { unlock_generation_.fetch_add(1, std::memory_order_acq_rel); }
  // check_unlock_token fails with Locked when token is not current.
  EngineResult<void> check_unlock_token(uint64_t token) const;

  // status is the engine's state; it takes the session lock for the reads
  // and never fails.
  EngineStatus status();
  // state answers the page: the linked-device and revoked flags, and the
  // status, each read under its own hold of the session lock.
  EngineState state();

  // retire_if_no_vault marks the engine as being replaced by one for
  // another relay, in one hold of the session lock, when nothing is unlocked
  // and no "vault.bin" is there (status() would say NoVault); true when it
  // marked it. An engine that holds a vault is left as it was, and false is
  // returned. Doing both under one hold is what keeps a sign-up that already
  // took this engine from creating a vault for the old relay after the
  // check.
  bool retire_if_no_vault();
  // keep_after_all takes the mark back when the replacement did not happen.
  void keep_after_all();
  // retired: whether the engine is marked as being replaced; read without a
  // lock, so only a hint once the lock is let go.
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  // refuse_if_retired is how every step that creates or opens a vault
  // starts, under the session lock it holds to its end: RelayUntrusted on a
  // retired engine, whose relay is no longer the configured one.
  EngineResult<void> refuse_if_retired(SessionGuard& guard);

  // relay_info fetches the relay's signed description and requires that it
  // names the configured relay id; RelayUntrusted otherwise. Takes no lock.
  EngineResult<relay::RelayInfo> relay_info(std::stop_token stop = {});

  // run_blocking runs job on the blocking pool and waits for it; the job's
  // own result, or Internal when it could not be run or joined.
  template <typename F>
  auto run_blocking(F job) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    auto handle = blocking_->submit(std::move(job));
    if (!handle) return R(Err(EngineError::internal()));
    auto r = handle->wait();
    if (!r) return R(Err(EngineError::internal()));
    return std::move(r).value();
  }

  // vault_present: whether this installation holds a vault; Storage when a
  // link or a special file sits at a vault file name.
  EngineResult<bool> vault_present();
  // has_vault_file is vault_present where such a refused entry counts as a
  // vault, so the engine reads as locked rather than empty.
  bool has_vault_file();

  // take_session moves the installed session out, leaving the slot empty.
  std::optional<UnlockedSession> take_session(SessionGuard& guard) {
    std::optional<UnlockedSession> out = std::move(slot(guard));
    slot(guard).reset();
    return out;
  }
  // session_lock_waiters is how many callers wait for the session lock.
  size_t session_lock_waiters() const { return unlocked_mu_.waiter_count(); }

  // session_work reaches the call, avatar, transport and trust areas.
  SessionWork& session_work() { return *session_work_; }
  // set_session_work wires those areas in; call before the engine is used.
  void set_session_work(std::shared_ptr<SessionWork> work) {
    session_work_ = work ? std::move(work) : std::make_shared<NoSessionWork>();
  }

  // The steps of areas built elsewhere that the incoming-traffic
  // dispatcher awaits; each starts as its do-nothing default. Set them
  // before the engine is used (a null pointer puts the default back).
  // The group steps default to the group engine's (EngineGroupSteps).
  GroupSteps& group_steps() { return *group_steps_; }
  void set_group_steps(std::shared_ptr<GroupSteps> steps);
  ServerSteps& server_steps() { return *server_steps_; }
  void set_server_steps(std::shared_ptr<ServerSteps> steps) {
    server_steps_ = steps ? std::move(steps) : std::make_shared<NoServerSteps>();
  }
  // transport_binder starts peer-to-peer endpoints for every session's
  // hub; null (the default) makes every start fail with Internal.
  const std::shared_ptr<transport::TransportBinder>& transport_binder() const { return transport_binder_; }
  void set_transport_binder(std::shared_ptr<transport::TransportBinder> binder) {
    transport_binder_ = std::move(binder);
  }
  // server_rooms: what the room commands read of the servers (emoji
  // registries, the server list and views); NoServers by default.
  ServerRooms& server_rooms() { return *server_rooms_; }
  void set_server_rooms(std::shared_ptr<ServerRooms> servers) {
    server_rooms_ = servers ? std::move(servers) : std::make_shared<NoServers>();
  }
  // channel_posting: what posting into a server's channels asks of the
  // servers area; NoChannelPosting by default.
  ChannelPosting& channel_posting() { return *channel_posting_; }
  void set_channel_posting(std::shared_ptr<ChannelPosting> posting) {
    channel_posting_ = posting ? std::move(posting) : std::make_shared<NoChannelPosting>();
  }
  // room_transports: how rooms' traffic travels, as the areas below the
  // links area ask for it; NoRoomTransports by default.
  RoomTransports& room_transports() { return *room_transports_; }
  void set_room_transports(std::shared_ptr<RoomTransports> transports) {
    room_transports_ = transports ? std::move(transports) : std::make_shared<NoRoomTransports>();
  }
  CallSteps& call_steps() { return *call_steps_; }
  void set_call_steps(std::shared_ptr<CallSteps> steps) {
    call_steps_ = steps ? std::move(steps) : std::make_shared<NoCallSteps>();
  }
  // The receivers the mailbox pass hands payloads to; a null member puts
  // that receiver's default back. Set them before the engine is used.
  MailboxReceivers& mailbox_receivers() { return receivers_; }
  void set_mailbox_receivers(MailboxReceivers receivers) {
    receivers_ = std::move(receivers).with_defaults();
  }

  // The areas' state the engine owns, one object per area, each with its
  // own header and thread contract. Areas reach each other only through
  // these objects' functions.
  //
  // session_cache: the relay session area's cached token.
  RelaySessionCache& session_cache() { return session_cache_; }
  // link_slot: the linking area's one pending pairing code.
  LinkSlot& link_slot() { return *link_slot_; }
  // reset_link_slot voids the pending pairing code and sends its waiter
  // `outcome`; every path that ends the unlocked session calls it.
  void reset_link_slot(EngineError outcome);
  // profile_cards: the profile area's cache of other identities' cards.
  ProfileCardCache& profile_cards() { return *profile_cards_; }
  // avatar_cache: the avatars area's cache of avatars set or fetched while
  // unlocked; its mutex is a leaf held for single operations.
  images::AvatarCache& avatar_cache() { return avatar_cache_; }

  // Shorthands for the caches' most used calls.
  std::optional<records::SignedProfileCard> cached_profile_card(const Key32& identity);
  void put_cached_profile_card(const Key32& identity, std::optional<records::SignedProfileCard> card);
  void clear_profile_cache();
  void clear_avatar_cache() { avatar_cache_.clear(); }

  // set_sfu_config replaces the call server settings in force (none: no
  // calls) under their own lock; it never waits for the session lock.
  void set_sfu_config(std::optional<SfuSettings> sfu);
  // sfu_settings is a copy of the settings in force; they start as
  // config().sfu.
  std::optional<SfuSettings> sfu_settings() const;

  // event_broadcast carries the engine's events; emit_engine_event and
  // subscribe_engine_events are its callers. Closed when the engine goes.
  EngineEventBroadcast& event_broadcast() { return events_; }

  // newcomer_log_cap: the longest server log (in entries) this device
  // takes a newcomer in with; no receiver gathers more. Tests lower it, and
  // set it before the engine is used.
  size_t newcomer_log_cap() const { return newcomer_log_cap_; }
  void set_newcomer_log_cap(size_t cap) { newcomer_log_cap_ = cap; }

  // call_area: the calls area's one call and what signals told about each
  // room, behind the call-state lock (CallStateGuard).
  CallArea& call_area() { return *call_area_; }

 private:
  Engine(EngineConfig config, std::shared_ptr<relay::RelayApi> relay, std::shared_ptr<const Clock> clock,
         EngineDeps deps);
  std::optional<UnlockedSession>& slot(SessionGuard& guard) ORV_NO_THREAD_SAFETY_ANALYSIS;

  const EngineConfig config_;
  const std::shared_ptr<relay::RelayApi> relay_;
  const std::shared_ptr<const Clock> clock_;
  fs::FileSystem* const fs_;
  const std::shared_ptr<conc::BlockingPool> blocking_;
  const std::shared_ptr<AccountSync> sync_;
  std::atomic<uint64_t> unlock_generation_{0};
  std::shared_ptr<SessionWork> session_work_ = std::make_shared<NoSessionWork>();
  std::shared_ptr<transport::TransportBinder> transport_binder_;
  std::shared_ptr<GroupSteps> group_steps_ = std::make_shared<NoGroupSteps>();
  std::shared_ptr<ServerSteps> server_steps_ = std::make_shared<NoServerSteps>();
  std::shared_ptr<CallSteps> call_steps_ = std::make_shared<NoCallSteps>();
  std::shared_ptr<RoomTransports> room_transports_ = std::make_shared<NoRoomTransports>();
  std::shared_ptr<ServerRooms> server_rooms_ = std::make_shared<NoServers>();
  std::shared_ptr<ChannelPosting> channel_posting_ = std::make_shared<NoChannelPosting>();
  MailboxReceivers receivers_ = MailboxReceivers{}.with_defaults();
  size_t newcomer_log_cap_ = 50'000;

  conc::SessionMutex unlocked_mu_;
  std::optional<UnlockedSession> unlocked_ ORV_GUARDED_BY(unlocked_mu_);
  // retired_ changes only under unlocked_mu_; atomic so that retired() can
  // read it without the lock.
  std::atomic<bool> retired_{false};
  std::atomic<bool> relay_held_posts_{false};

  // Area state.
  RelaySessionCache session_cache_;
  const std::unique_ptr<LinkSlot> link_slot_;
  const std::unique_ptr<ProfileCardCache> profile_cards_;
  images::AvatarCache avatar_cache_;

  // Call server settings, under their own lock.
  mutable conc::RwLock sfu_mu_;
  std::optional<SfuSettings> sfu_ ORV_GUARDED_BY(sfu_mu_) = config_.sfu;
  EngineEventBroadcast events_{kEngineEventCapacity};
  const std::unique_ptr<CallArea> call_area_;
};

using SessionGuard = Engine::SessionGuard;

}  // namespace orv::engine
