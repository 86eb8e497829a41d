// A world of real engines that become Trusted Friends through the test relay
// on 127.0.0.1 and open real QUIC links to each other on loopback.
//
// Every engine binds real QUIC endpoints through LoopbackBinder, which hands
// out only the 127.0.0.1 socket of an endpoint (so no test dials another
// interface) and can run a hook around each dial. Every blocking call these
// tests make takes the token of a Bound, which fires once a generous limit
// has passed: a fault then fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/concurrency/watch.h"
#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/conversations/peer_links/quic_peer_transport.h"
#include "core/engine/conversations/peer_links/trusted_links.h"
#include "core/engine/testing/accounts_world.h"
#include "core/engine/state/trust/trust_commands.h"
#include "core/engine/state/trust/trust_ops.h"

namespace orv::engine::testing {

// Bound is a stop source that fires once `limit` has passed, unless the
// Bound is dropped first. It never decides an outcome: it only turns a
// wait that would never end into a failed one.
class Bound {
 public:
  explicit Bound(std::chrono::seconds limit = std::chrono::seconds(60))
      : timer_([this, limit](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock<std::mutex> lock(mu);
          cv.wait_for(lock, own, limit, [] { return false; });
          if (!own.stop_requested()) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }
  bool fired() const { return source_.stop_requested(); }

 private:
  std::stop_source source_;
  std::jthread timer_;
};

// LoopbackTransport is a QUIC endpoint that names only its 127.0.0.1
// socket and runs `before_dial` / `after_dial` around each connect.
class LoopbackTransport final : public transport::PeerTransport {
 public:
  explicit LoopbackTransport(std::shared_ptr<QuicPeerTransport> inner) : inner_(std::move(inner)) {}
  transport::PeerAddress endpoint_address() const override {
    transport::PeerAddress a = inner_->endpoint_address();
    a.addresses = {records::socket_address::V4{{127, 0, 0, 1}, inner_->endpoint().port_v4()}};
    return a;
  }
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> connect(
      const transport::PeerAddress& address) override {
    if (before_dial) before_dial();
    auto got = inner_->connect(address);
    if (after_dial) after_dial();
    return got;
  }
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> accept() override { return inner_->accept(); }
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> accept_until_stopped(
      std::stop_token stop) override {
    return inner_->accept_until_stopped(std::move(stop));
  }
  void close() override { inner_->close(); }
  transport::quic::Endpoint& endpoint() const { return inner_->endpoint(); }

  // Set before the dial they are for; run on the dialling thread without
  // the session lock.
  std::function<void()> before_dial;
  std::function<void()> after_dial;

 private:
  std::shared_ptr<QuicPeerTransport> inner_;
};

// LoopbackBinder binds real QUIC endpoints and keeps the last one.
class LoopbackBinder final : public transport::TransportBinder {
 public:
  explicit LoopbackBinder(transport::quic::EndpointOptions options = {}) : quic_(options) {}
  Result<std::shared_ptr<transport::PeerTransport>, transport::PeerError> bind(
      const SecretArray<32>& secret_key) override {
    auto bound = quic_.bind(secret_key);
    if (!bound) return Err(bound.error());
    auto quic = std::dynamic_pointer_cast<QuicPeerTransport>(*bound);
    if (!quic) return Err(transport::PeerError{});
    auto made = std::make_shared<LoopbackTransport>(std::move(quic));
    std::lock_guard<std::mutex> lock(mu_);
    last_ = made;
    return std::shared_ptr<transport::PeerTransport>(made);
  }
  std::shared_ptr<LoopbackTransport> last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  QuicBinder quic_;
  std::mutex mu_;
  std::shared_ptr<LoopbackTransport> last_;
};

// QuicPerson: one signed-up engine with real QUIC endpoints.
struct QuicPerson {
  std::unique_ptr<Installation> inst;
  std::shared_ptr<LoopbackBinder> binder;
  std::string username;
  Key32 identity{};
  Engine& engine() { return *inst->engine; }
  std::string hex() const { return records::hex32_string(identity); }

  template <typename F>
  auto with_session(F&& f) {
    SessionGuard guard = engine().lock_session();
    return f(**engine().unlocked_session(guard));
  }
  std::shared_ptr<transport::TransportHub> hub() {
    return with_session([&](UnlockedSession& s) { return session_transport_hub(engine(), s); });
  }
  Key32 endpoint_key() {
    return with_session([&](UnlockedSession& s) {
      auto a = ensure_transport(engine(), s);
      EXPECT_TRUE(a.has_value());
      return a ? a->endpoint_key : Key32{};
    });
  }
  // quic_links: the hub's open QUIC links, oldest first.
  std::vector<std::shared_ptr<QuicPeerLink>> quic_links() {
    std::vector<std::shared_ptr<QuicPeerLink>> out;
    for (auto& l : hub()->links()) {
      if (auto q = std::dynamic_pointer_cast<QuicPeerLink>(l); q && !q->is_closed()) out.push_back(std::move(q));
    }
    return out;
  }
};

inline QuicPerson quic_person(AccountsWorld& w, const std::string& username,
                              transport::quic::EndpointOptions options = {}) {
  QuicPerson p;
  p.inst = w.install();
  p.binder = std::make_shared<LoopbackBinder>(options);
  p.inst->engine->set_transport_binder(p.binder);
  p.inst->engine->set_session_work(std::make_shared<TrustSessionWork>(p.inst->work));
  p.username = username;
  p.identity = sign_up_ok(*p.inst, username + "_acct", username).session.identity;
  return p;
}

// pass runs one mailbox pass, after moving the shared clock on so that
// what was just sent counts as sent before now.
inline void pass(AccountsWorld& w, QuicPerson& p) {
  w.clock->advance(1);
  auto r = process_inbox(p.engine(), {});
  ASSERT_TRUE(r.has_value()) << r.error().code();
}

// make_friends: a asks b, b accepts, a hears it.
inline void make_friends(AccountsWorld& w, QuicPerson& a, QuicPerson& b) {
  ASSERT_TRUE(send_friend_request(a.engine(), b.username).has_value());
  pass(w, b);
  ASSERT_TRUE(accept_friend_request(b.engine(), a.hex()).has_value());
  pass(w, a);
}

// make_trusted: a asks b for trust, b accepts, both end Mutual.
inline void make_trusted(AccountsWorld& w, QuicPerson& a, QuicPerson& b) {
  ASSERT_EQ(*request_trust(a.engine(), b.identity), trust::TrustState::kOutgoingPending);
  pass(w, b);
  ASSERT_EQ(*accept_trust(b.engine(), a.identity), trust::TrustState::kAwaitingReciprocation);
  pass(w, a);
  pass(w, b);
  ASSERT_EQ(*trust_state_of(a.engine(), b.identity), trust::TrustState::kMutual);
  ASSERT_EQ(*trust_state_of(b.engine(), a.identity), trust::TrustState::kMutual);
}

// Acceptor runs accept_trusted_link for one engine on a thread of its own
// until it ends; dropping it (or the Bound firing) stops the wait.
class Acceptor {
 public:
  Acceptor(Engine& engine, const Bound& bound) : stop_cb_(bound.token(), [this] { stop_.set(true); }) {
    // The observers are taken here, before anything can set the signals.
    thread_ = std::jthread([this, &engine, seen = stop_.observe(), changed = changed_.observe()]() mutable {
      auto got = accept_trusted_link(engine, seen, changed);
      std::lock_guard<std::mutex> lock(mu_);
      outcome_ = std::move(got);
    });
  }
  ~Acceptor() { stop(); }
  // outcome waits until the accept ended (the Bound ends it at worst).
  EngineResult<AcceptOutcome> outcome() {
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return *outcome_;
  }
  void stop() { stop_.set(true); }
  void change_engine() { changed_.set(changed_.get() + 1); }

 private:
  conc::Watch<bool> stop_{false};
  conc::Watch<uint64_t> changed_{0};
  std::stop_callback<std::function<void()>> stop_cb_;
  std::mutex mu_;
  std::optional<EngineResult<AcceptOutcome>> outcome_;
  std::jthread thread_;
};

}  // namespace orv::engine::testing
