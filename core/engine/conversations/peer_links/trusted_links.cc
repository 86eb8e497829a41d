/*
 * Opens and accepts peer links to Mutual Trusted Friends and reports how the resulting path
 * travels. Dialling collects addresses and the hub under the session lock, connects without it,
 * then takes the lock again to check that the same unlock still holds and that the trust has not
 * ended. Accepting waits without the lock too, while a watcher thread turns two outside signals
 * into one cancellation. In both directions the hub's is_allowed decides whether an endpoint may
 * be used, and a new link is registered before the room routes are announced, because the routes
 * are computed from the hub's links.
 */
#include "core/engine/conversations/peer_links/trusted_links.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/concurrency/select.h"
#include "core/engine/conversations/peer_links/room_routes.h"
#include "core/engine/state/trust/trust_ops.h"
#include "core/records/signing.h"

namespace orv::engine {

namespace {
constexpr std::string_view kNotTrustedField = "not a trusted friend";
constexpr std::string_view kTrustStateField = "trust state";
}  // namespace

// The result points into `book` and must not outlive it. Null covers an unknown peer, a peer that
// is not Mutual and a Mutual one without a capability.
const records::SignedCapability* mutual_capability(const trust::TrustBook& book, const Key32& peer) {
  auto it = book.peers.find(peer);
  if (it == book.peers.end() || it->second.state != trust::TrustState::kMutual) return nullptr;
  return it->second.peer_capability ? &*it->second.peer_capability : nullptr;
}

// A valid signature is not enough: a capability the peer issued to somebody else verifies too, but
// fails on the holder.
EngineResult<records::Capability> check_trust_capability(const records::SignedCapability& cap,
                                                         const Key32& peer, const Key32& me) {
  auto body = records::verify_capability(cap, peer);
  if (!body || (*body)->issuer != peer || (*body)->holder != me) {
    return Err(EngineError::invalid_input(kTrustStateField));
  }
  return **body;
}

EngineResult<PathKind> connect_trust(Engine& engine, const Key32& peer) {
  std::shared_ptr<transport::TransportHub> hub;
  std::vector<transport::PeerAddress> addresses;
  uint64_t token = 0;
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
    trust::TrustLedger ledger = ORV_TRY(load_trust_book(*session));
    const records::SignedCapability* held = mutual_capability(ledger.book, peer);
    if (held == nullptr) return Err(EngineError::invalid_input(kNotTrustedField));
    const Key32& me = session->identity().keys.identity_key();
    addresses = ORV_TRY(check_trust_capability(*held, peer, me)).endpoints;
    // Then the peer's other devices: any of them answering carries the
    // conversation.
    for (const records::SignedCapability& other : ledger.book.peers.at(peer).device_capabilities) {
      // An invalid capability of another device is skipped, whereas an invalid peer_capability
      // above ends the call.
      if (auto cap = check_trust_capability(other, peer, me)) {
        addresses.insert(addresses.end(), cap->endpoints.begin(), cap->endpoints.end());
      }
    }
    ORV_TRY(ensure_transport(engine, *session));
    apply_trust_book(engine, *session, ledger.book);
    hub = session_transport_hub(engine, *session);
    // Identifies this unlock, so that a lock and a new unlock during the dialling can be told
    // apart afterwards.
    token = engine.unlock_token();
  }

  // Dialling runs without the session lock.
  std::shared_ptr<transport::PeerLink> link;
  for (const transport::PeerAddress& address : addresses) {
    // Asked again for each address, since trust can end or the transport stop while an earlier
    // address is being dialled.
    if (!hub->is_allowed(address.endpoint_key) || !hub->transport_started()) continue;
    std::shared_ptr<transport::PeerTransport> endpoint = hub->transport();
    if (!endpoint) continue;
    auto got = endpoint->connect(address);
    if (!got) continue;
    link = std::move(got).value();
    hub->register_link(link);
    break;
  }

  SessionGuard guard = engine.lock_session();
  // Checked before the missing link, so a session that ended is reported as such and not as an
  // unreachable relay.
  auto session = engine.unlocked_session_for(guard, token);
  if (!session) {
    if (link) link->close(transport::kReasonSessionEnded);
    return Err(session.error());
  }
  if (!link) return Err(EngineError::relay_unreachable());
  // Trust may have ended during the dialling, so the book is loaded afresh and the link closed if
  // the peer is no longer Mutual.
  if (auto confirmed = confirm_trusted_link(engine, **session, peer); !confirmed) {
    link->close(transport::kReasonNotTrusted);
    return Err(confirmed.error());
  }
  return link->path_is_relayed() ? PathKind::kRelayFallback : PathKind::kDirect;
}

EngineResult<void> confirm_trusted_link(Engine& engine, UnlockedSession& session, const Key32& peer) {
  trust::TrustLedger ledger = ORV_TRY(load_trust_book(session));
  apply_trust_book(engine, session, ledger.book);
  if (mutual_capability(ledger.book, peer) == nullptr) return Err(EngineError::invalid_input(kNotTrustedField));
  announce_transport_changes(engine, session);
  return Ok();
}

bool transport_running(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session(guard);
  return session && transport_running(**session);
}

namespace {

// accept_step takes incoming links until one comes from an allowed
// endpoint, registers it and announces the room routes; `stop` makes the
// wait fail.
EngineResult<Key32> accept_step(Engine& engine, std::stop_token stop) {
  std::shared_ptr<transport::TransportHub> hub;
  {
    SessionGuard guard = engine.lock_session();
    UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
    hub = session->transport_hub();
  }
  if (!hub || !hub->transport_started()) return Err(EngineError::relay_unreachable());
  std::shared_ptr<transport::PeerTransport> endpoint = hub->transport();
  for (;;) {
    auto got = endpoint->accept_until_stopped(stop);
    if (!got) return Err(EngineError::relay_unreachable());
    std::shared_ptr<transport::PeerLink> link = std::move(got).value();
    const Key32 remote = link->remote_key();
    if (!hub->is_allowed(remote)) {
      link->close(transport::kReasonNotTrusted);
      continue;
    }
    hub->register_link(link);
    SessionGuard guard = engine.lock_session();
    if (auto session = engine.unlocked_session(guard)) announce_transport_changes(engine, **session);
    return remote;
  }
}

}  // namespace

EngineResult<AcceptOutcome> accept_trusted_link(Engine& engine, conc::WatchObserver<bool>& stop,
                                                conc::WatchObserver<uint64_t>& engine_changed) {
  using Kind = AcceptOutcome::Kind;
  std::stop_source cancel;
  // Written by the watcher and read here only after the join, so it needs no lock.
  std::optional<Kind> signalled;
  // The watcher owns both observers until it is joined; it ends the accept
  // wait when either signal fires.
  std::jthread watcher([&](std::stop_token own) {
    for (;;) {
      auto first = conc::wait_first(own, conc::kNoDeadline, &stop, &engine_changed);
      if (!first) return;
      if (*first == 0) {
        auto value = stop.try_changed();
        // A change to false is no request to stop, so the wait resumes. A change that yields no
        // value counts as kStop.
        if (value && !*value) continue;
        signalled = Kind::kStop;
      } else {
        signalled = engine_changed.try_changed() ? Kind::kEngineChanged : Kind::kEngineChangedGone;
      }
      cancel.request_stop();
      return;
    }
  });
  auto accepted = accept_step(engine, cancel.get_token());
  watcher.request_stop();
  watcher.join();
  // An accepted link wins even when a signal fired at the same moment; otherwise the caller would
  // not learn of a link already registered.
  if (accepted) return AcceptOutcome{Kind::kLinked, *accepted};
  if (signalled) return AcceptOutcome{*signalled, {}};
  return Err(accepted.error());
}

}  // namespace orv::engine
