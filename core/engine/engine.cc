/*
 * Builds an engine around its relay, clock and collaborators, and guards the one unlocked session
 * it can hold. lock_session gives out a guard over unlocked_mu_, and slot trades that guard for
 * the optional session, so the methods here that read, install or drop the session hold the lock
 * while they do. With the slot empty, the vault file on disk decides between locked and no vault.
 * An unlock token ties a caller to one unlock, and the retired flag is set only while there is
 * neither a session nor a vault.
 */
#include "core/engine/engine.h"
#include "core/engine/servers/engine_channel_posting.h"
#include "core/engine/servers/server_upkeep.h"
#include "core/engine/servers/admit.h"
#include "core/engine/servers/server_view.h"

#include "core/engine/dms/receive.h"
#include "core/engine/groups/group_steps.h"
#include "core/engine/groups/pass_receiver.h"
#include "core/engine/inbox/account_watch.h"
#include "core/engine/lifecycle/lifecycle.h"
#include "core/engine/links/quic_peer_transport.h"
#include "core/engine/sync/sync.h"
#include "core/engine/trust/pass_receiver.h"
#include "core/engine/trust/trust_ops.h"
#include "core/storage/sealed_file.h"
#include "core/storage/state_files.h"

namespace orv::engine {

Engine::SessionGuard::~SessionGuard() { release(); }

// engine_ doubles as the mark that the lock is held. Clearing it lets a caller release early and
// the destructor run release again without a second unlock.
void Engine::SessionGuard::release() ORV_NO_THREAD_SAFETY_ANALYSIS {
  if (engine_ != nullptr) {
    engine_->unlocked_mu_.unlock();
    engine_ = nullptr;
  }
}

// session_cache_ is built from the members, because the parameters of the same content have been
// moved from by then. Members initialise in the order the class declares them, so relay_, clock_
// and config_ must stay declared ahead of session_cache_.
Engine::Engine(EngineConfig config, std::shared_ptr<relay::RelayApi> relay,
               std::shared_ptr<const Clock> clock, EngineDeps deps)
    : config_(std::move(config)),
      relay_(std::move(relay)),
      clock_(std::move(clock)),
      fs_(deps.fs != nullptr ? deps.fs : &fs::PosixFileSystem::instance()),
      blocking_(deps.blocking ? std::move(deps.blocking)
                              : std::make_shared<conc::BlockingPool>(conc::BlockingPool::Options{2, 64})),
      sync_(deps.sync ? std::move(deps.sync) : std::make_shared<AccountSyncPass>()),
      session_cache_(relay_, clock_, config_.relay_id) {
  // The areas built so far take their payloads; the rest keep the defaults.
  set_mailbox_receivers(MailboxReceivers{make_friend_receiver(), make_direct_receiver(), make_welcome_receiver(), make_join_request_receiver(),
                                         make_account_watch()});
  set_session_work(std::make_shared<TrustSessionWork>());
  set_group_steps(nullptr);
  set_server_steps(std::make_shared<EngineServerSteps>());
  set_channel_posting(std::make_shared<EngineChannelPosting>());
  set_call_steps(std::make_shared<EngineCallSteps>());
  set_server_rooms(std::make_shared<EngineServerRooms>(*this));
  // A revocation is kept the moment any request hears it, before the page
  // or the sync loop gets to lock.
  session_cache_.set_refusal_note([this](const relay::RelayFailure& f) { note_relay_refusal(*this, engine_error_from_relay(f)); });
}

// Null selects the built-in EngineGroupSteps, which is how the constructor asks for it, so
// group_steps_ is not left null.
void Engine::set_group_steps(std::shared_ptr<GroupSteps> steps) {
  group_steps_ = steps ? std::move(steps) : std::make_shared<EngineGroupSteps>();
}

Engine::~Engine() = default;

uint64_t relay_counter(Engine& engine) { return engine.relay().transport_failure_count(); }
// The caller takes the mark before its requests and asks afterwards. With a mark of 4, a count of
// 5 means a transport failure came in between, while a count still at 4 means none did.
bool relay_counter_moved(Engine& engine, uint64_t mark) { return relay_counter(engine) > mark; }

std::shared_ptr<Engine> Engine::create(EngineConfig config, std::shared_ptr<relay::RelayApi> relay,
                                       std::shared_ptr<const Clock> clock, EngineDeps deps) {
  return std::shared_ptr<Engine>(new Engine(std::move(config), std::move(relay), std::move(clock), std::move(deps)));
}

namespace {
// SystemClockRef shares the process-wide system clock.
class SystemClockRef final : public Clock {
 public:
  uint64_t now_unix_ms() const override { return SystemClock::instance().now_unix_ms(); }
};
}  // namespace

EngineResult<std::shared_ptr<Engine>> Engine::from_config(EngineConfig config,
                                                          const RelayClientFactory& make_client,
                                                          EngineDeps deps) {
  // The client comes first: config is still whole here, and a client that cannot be made returns
  // its error before an engine exists.
  auto client = make_client(config.relay_url);
  if (!client) return Err(engine_error_from_relay(client.error()));
  std::shared_ptr<Engine> engine =
      create(std::move(config), std::move(client).value(), std::make_shared<SystemClockRef>(), std::move(deps));
  // A configured engine's peer-to-peer endpoints are QUIC endpoints.
  engine->set_transport_binder(std::make_shared<QuicBinder>());
  return engine;
}

Engine::SessionGuard Engine::lock_session() ORV_NO_THREAD_SAFETY_ANALYSIS {
  unlocked_mu_.lock();
  return SessionGuard(this);
}

std::optional<UnlockedSession>& Engine::slot(SessionGuard& guard) {
  // A guard of another engine, or an empty one, is a programming error.
  if (guard.engine_ != this) std::abort();
  return unlocked_;
}

EngineResult<bool> Engine::vault_present() {
  auto present = storage::vault_file_present(*fs_, config_.data_dir);
  if (!present) return Err(storage::to_engine_error(present.error()));
  return *present;
}

// A lookup that fails counts as a vault being there. A disk error then shows as locked rather than
// as no vault, and retire_if_no_vault does not retire the engine on it.
bool Engine::has_vault_file() {
  auto present = vault_present();
  return !present || *present;
}

// The pointer leads into the slot itself, so it is good only while the guard is held and until
// install_session or drop_unlocked_session empties the slot.
EngineResult<UnlockedSession*> Engine::unlocked_session(SessionGuard& guard) {
  auto& s = slot(guard);
  if (s) return &*s;
  return Err(has_vault_file() ? EngineError::locked() : EngineError::no_vault());
}

// The session is looked up before the token is compared, so without a vault the caller hears
// no_vault whatever token it brings. A token that is not the current one gets locked even though a
// session is open.
EngineResult<UnlockedSession*> Engine::unlocked_session_for(SessionGuard& guard, uint64_t token) {
  UnlockedSession* s = ORV_TRY(unlocked_session(guard));
  if (token != unlock_token()) return Err(EngineError::locked());
  return s;
}

void Engine::install_session(SessionGuard& guard, UnlockedSession session) {
  // The cache is emptied before the slot changes hands, so nothing cached under the earlier
  // session is used with the new one.
  session_cache_.clear_session();
  slot(guard).reset();
  slot(guard).emplace(std::move(session));
}

void Engine::drop_unlocked_session(SessionGuard& guard) {
  raise_unlock_generation();
  session_cache_.clear_session();
  clear_profile_cache();
  slot(guard).reset();
}

// Takes no guard, so the answer describes only the moment of the call. Work on the session itself
// goes through unlocked_session_for, which compares the token under the lock.
EngineResult<void> Engine::check_unlock_token(uint64_t token) const {
  if (token != unlock_token()) return Err(EngineError::locked());
  return Ok();
}

EngineStatus Engine::status() {
  SessionGuard guard = lock_session();
  const auto& s = slot(guard);
  if (s) return Unlocked{s->relay_registered(), s->identity().keys.identity_key(), s->identity().device_id};
  if (has_vault_file()) return Locked{};
  return NoVault{};
}

// The check and the store share one hold of the lock, and refuse_if_retired wants a guard too. A
// caller that passes refuse_if_retired and keeps its guard therefore cannot have the engine
// retired under it before it is done.
bool Engine::retire_if_no_vault() {
  SessionGuard guard = lock_session();
  if (slot(guard) || has_vault_file()) return false;
  retired_.store(true, std::memory_order_release);
  return true;
}

void Engine::keep_after_all() {
  SessionGuard guard = lock_session();
  retired_.store(false, std::memory_order_release);
}

EngineResult<void> Engine::refuse_if_retired(SessionGuard& guard) {
  (void)slot(guard);  // aborts on a guard of another engine
  if (retired_.load(std::memory_order_acquire)) return Err(EngineError::relay_untrusted());
  return {};
}

EngineState Engine::state() {
  bool linked = false;
  bool revoked = false;
  {
    SessionGuard guard = lock_session();
    const auto& s = slot(guard);
    linked = storage::is_linked_device(*fs_, config_.data_dir, s ? &s->vault_record() : nullptr);
    // The mark is looked up only while no session is open, so an unlocked engine reports revoked
    // as false.
    revoked = !s && storage::has_revoked_mark(*fs_, config_.data_dir);
  }
  // status() takes the session lock itself, so the block above ends its own hold first.
  return EngineState{status(), linked, revoked};
}

EngineResult<relay::RelayInfo> Engine::relay_info(std::stop_token stop) {
  auto info = relay_->get_relay_info(stop);
  if (!info) return Err(engine_error_from_relay(info.error()));
  // The answer is passed on only when its key is the relay_id this engine was configured with; a
  // relay that answers with another key is refused here.
  if (!constant_time_equal(info->relay_key, config_.relay_id)) return Err(EngineError::relay_untrusted());
  return std::move(info).value();
}

}  // namespace orv::engine
