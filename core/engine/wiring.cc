// The engine's construction: the one place that names each area's real
// implementation of the hub's seams and the state objects the hub owns, so
// that the hub itself (engine.h, engine.cc) includes no area above it.
#include "core/engine/hub/engine.h"

#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/direct/dms/receive.h"
#include "core/engine/groups/group_engine/group_steps.h"
#include "core/engine/groups/group_engine/group_receiver.h"
#include "core/engine/sessions/inbox/account_watch.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/device_linking/link_journal.h"
#include "core/engine/sessions/device_linking/link_slot.h"
#include "core/engine/conversations/peer_links/quic_peer_transport.h"
#include "core/engine/conversations/peer_links/room_routes.h"
#include "core/engine/direct/profile/profile_card_cache.h"
#include "core/engine/conversations/servers/admit.h"
#include "core/engine/conversations/servers/engine_channel_posting.h"
#include "core/engine/conversations/servers/server_upkeep.h"
#include "core/engine/conversations/servers/server_view.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/state/trust/trust_receiver.h"
#include "core/engine/state/trust/trust_ops.h"

namespace orv::engine {

// Null entries in deps fall back to defaults: the POSIX file system, a new blocking pool and an
// AccountSyncPass. fs_ is a plain pointer, so a file system passed in must outlive the engine.
// session_cache_ is built from the members relay_, clock_ and config_, not from the moved-from
// parameters, so those three must stay declared ahead of it in the class.
Engine::Engine(EngineConfig config, std::shared_ptr<relay::RelayApi> relay,
               std::shared_ptr<const Clock> clock, EngineDeps deps)
    : config_(std::move(config)),
      relay_(std::move(relay)),
      clock_(std::move(clock)),
      fs_(deps.fs != nullptr ? deps.fs : &fs::PosixFileSystem::instance()),
      blocking_(deps.blocking ? std::move(deps.blocking)
                              : std::make_shared<conc::BlockingPool>(conc::BlockingPool::Options{2, 64})),
      sync_(deps.sync ? std::move(deps.sync) : std::make_shared<AccountSyncPass>()),
      session_cache_(relay_, clock_, config_.relay_id),
      link_slot_(std::make_unique<LinkSlot>()),
      profile_cards_(std::make_unique<ProfileCardCache>()),
      call_area_(std::make_unique<CallArea>()) {
  // The areas built so far take their payloads; the rest keep the defaults.
  set_mailbox_receivers(MailboxReceivers{make_friend_receiver(), make_direct_receiver(), make_welcome_receiver(), make_join_request_receiver(),
                                         watch_password_too(make_account_watch())});
  // The link work is handed to the trust work at construction, so the engine holds one
  // session-work object and replacing this seam replaces both.
  set_session_work(std::make_shared<TrustSessionWork>(std::make_shared<LinkSessionWork>()));
  // Null selects EngineGroupSteps; that default is chosen in set_group_steps.
  set_group_steps(nullptr);
  set_server_steps(std::make_shared<EngineServerSteps>());
  set_channel_posting(std::make_shared<EngineChannelPosting>());
  set_call_steps(std::make_shared<EngineCallSteps>());
  set_room_transports(std::make_shared<EngineRoomTransports>());
  // Takes the engine by reference while the constructor is still running. The members are
  // initialised by now, but create has not yet put the engine in a shared_ptr.
  set_server_rooms(std::make_shared<EngineServerRooms>(*this));
  // A revocation is kept the moment any request hears it, before the page
  // or the sync loop gets to lock.
  session_cache_.set_refusal_note([this](const relay::RelayFailure& f) { note_relay_refusal(*this, engine_error_from_relay(f)); });
}

// Passing null puts the default back, so group_steps_ is not left empty by this call.
void Engine::set_group_steps(std::shared_ptr<GroupSteps> steps) {
  group_steps_ = steps ? std::move(steps) : std::make_shared<EngineGroupSteps>();
}

// Defaulted here because a unique_ptr needs the complete type to delete what it owns, and this is
// where the headers of LinkSlot, ProfileCardCache and CallArea are included.
Engine::~Engine() = default;

// Sets no transport binder; from_config adds the QUIC one after this returns.
std::shared_ptr<Engine> Engine::create(EngineConfig config, std::shared_ptr<relay::RelayApi> relay,
                                       std::shared_ptr<const Clock> clock, EngineDeps deps) {
  return std::shared_ptr<Engine>(new Engine(std::move(config), std::move(relay), std::move(clock), std::move(deps)));
}

namespace {
// SystemClockRef shares the process-wide system clock.
class SystemClockRef final : public Clock {
 public:
  // Holds no state of its own, so a shared_ptr can own and delete this object while the singleton
  // behind it stays untouched.
  uint64_t now_unix_ms() const override { return SystemClock::instance().now_unix_ms(); }
};
}  // namespace

EngineResult<std::shared_ptr<Engine>> Engine::from_config(EngineConfig config,
                                                          const RelayClientFactory& make_client,
                                                          EngineDeps deps) {
  // Must run before create, which moves config away and relay_url with it.
  auto client = make_client(config.relay_url);
  // A failed factory call ends here as an engine error, before any engine exists.
  if (!client) return Err(engine_error_from_relay(client.error()));
  std::shared_ptr<Engine> engine =
      create(std::move(config), std::move(client).value(), std::make_shared<SystemClockRef>(), std::move(deps));
  // A configured engine's peer-to-peer endpoints are QUIC endpoints.
  engine->set_transport_binder(std::make_shared<QuicBinder>());
  return engine;
}

// The caller passes its SessionGuard because the slot is reached through it. The unlock generation
// is raised first and the slot is emptied last, so the generation has already changed when the
// session goes.
void Engine::drop_unlocked_session(SessionGuard& guard) {
  raise_unlock_generation();
  session_cache_.clear_session();
  clear_profile_cache();
  slot(guard).reset();
}

std::optional<records::SignedProfileCard> Engine::cached_profile_card(const Key32& identity) {
  return profile_cards_->get(identity);
}

void Engine::put_cached_profile_card(const Key32& identity, std::optional<records::SignedProfileCard> card) {
  profile_cards_->put(identity, std::move(card));
}

// Forwarders like this one need the full LinkSlot or ProfileCardCache type, which the hub does not
// include.
void Engine::reset_link_slot(EngineError outcome) { link_slot_->reset(std::move(outcome)); }

void Engine::clear_profile_cache() { profile_cards_->clear(); }

}  // namespace orv::engine
