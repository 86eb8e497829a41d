// Links between real engines: Trusted Friends made through the test relay
// on 127.0.0.1 open real QUIC links to each other on loopback, announce
// their rooms' routes and carry bytes; the connect errors, a stranger at
// the door and a lock or a revoke during the dial.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/quic_world.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

using testing::Acceptor;
using testing::AccountsWorld;
using testing::Bound;
using testing::QuicPerson;
using testing::quic_person;
using Kind = AcceptOutcome::Kind;

// transport_events renders the TransportChanged events queued for `sub`.
std::vector<std::string> transport_events(conc::Subscription<EngineEvent>& sub, const Id16& dm) {
  std::vector<std::string> out;
  for (;;) {
    auto got = sub.try_recv();
    if (!got) return out;
    const auto* e = std::get_if<EngineEvent>(&*got);
    if (e == nullptr) continue;
    const auto* t = std::get_if<event::TransportChanged>(e);
    if (t == nullptr) continue;
    std::string s = t->room == dm ? "dm " : "other ";
    s += t->route == RoomRoute::kDirect ? "direct" : "relayed";
    if (std::holds_alternative<RoomTransport::Direct>(t->transport.value)) s += "/direct";
    out.push_back(s);
  }
}

// echo_through sends `bytes` from `from` over a new stream, has `to` echo
// them back on a thread of its own, and returns what came back.
Bytes echo_through(transport::quic::Link& from, transport::quic::Link& to, const Bytes& bytes, const Bound& bound) {
  std::jthread echo([&to, &bound] {
    auto s = to.accept_stream(bound.token());
    if (!s) return;
    uint8_t buf[4096];
    for (;;) {
      auto n = s->read(buf, bound.token());
      if (!n || *n == 0) break;
      if (!s->write(std::span<const uint8_t>(buf, *n), bound.token())) return;
    }
    s->shutdown();
    (void)s->flush(bound.token());
  });
  auto s = from.open_stream(bound.token());
  if (!s) return {};
  // The writer keeps a bounded amount unsent, so reading back runs beside it.
  Bytes back;
  std::jthread reader([&] {
    uint8_t buf[4096];
    for (;;) {
      auto n = s->read(buf, bound.token());
      if (!n || *n == 0) return;
      back.insert(back.end(), buf, buf + *n);
    }
  });
  if (s->write(bytes, bound.token())) s->shutdown();
  reader.join();
  return back;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
  return b;
}

TEST(QuicLinks, TrustedFriendsLinkBothWaysAnnounceTheirRoomAndCarryBytes) {
  AccountsWorld w;
  QuicPerson alice = quic_person(w, "alice");
  QuicPerson bob = quic_person(w, "bob");
  testing::make_friends(w, alice, bob);
  testing::make_trusted(w, alice, bob);
  const Id16 dm = rooms::dm_room_id(alice.identity, bob.identity);
  auto alice_events = subscribe_engine_events(alice.engine());
  auto bob_events = subscribe_engine_events(bob.engine());
  Bound bound;

  {
    Acceptor door(bob.engine(), bound);
    auto path = connect_trust(alice.engine(), bob.identity);
    ASSERT_TRUE(path.has_value()) << path.error().code();
    EXPECT_EQ(*path, PathKind::kDirect);
    auto accepted = door.outcome();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
    EXPECT_EQ(*accepted, (AcceptOutcome{Kind::kLinked, alice.endpoint_key()}));
  }
  ASSERT_FALSE(bound.fired());
  EXPECT_EQ(transport_events(alice_events, dm), std::vector<std::string>{"dm direct/direct"});
  EXPECT_EQ(transport_events(bob_events, dm), std::vector<std::string>{"dm direct/direct"});

  auto from_alice = alice.quic_links();
  auto at_bob = bob.quic_links();
  ASSERT_EQ(from_alice.size(), 1u);
  ASSERT_EQ(at_bob.size(), 1u);
  EXPECT_EQ(from_alice[0]->remote_key(), bob.endpoint_key());
  EXPECT_EQ(at_bob[0]->remote_key(), alice.endpoint_key());
  const Bytes sent = pattern(256 * 1024);
  EXPECT_EQ(echo_through(from_alice[0]->link(), at_bob[0]->link(), sent, bound), sent);

  // And the other way: bob dials, alice's door takes it.
  {
    Acceptor door(alice.engine(), bound);
    auto path = connect_trust(bob.engine(), alice.identity);
    ASSERT_TRUE(path.has_value()) << path.error().code();
    EXPECT_EQ(*path, PathKind::kDirect);
    auto accepted = door.outcome();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
    EXPECT_EQ(*accepted, (AcceptOutcome{Kind::kLinked, bob.endpoint_key()}));
  }
  ASSERT_FALSE(bound.fired());
  EXPECT_EQ(alice.quic_links().size(), 2u);
  EXPECT_EQ(bob.quic_links().size(), 2u);
  EXPECT_EQ(transport_events(alice_events, dm), std::vector<std::string>{}) << "the room was direct already";
  const auto newest = alice.quic_links().back();
  const Bytes small = pattern(1000);
  EXPECT_EQ(echo_through(bob.quic_links().back()->link(), newest->link(), small, bound), small);

  // Revoking closes alice's links and sends the room back to the relay.
  ASSERT_TRUE(revoke_trust(alice.engine(), bob.identity).has_value());
  EXPECT_TRUE(alice.quic_links().empty());
  EXPECT_TRUE(from_alice[0]->link().is_closed());
  EXPECT_EQ(transport_events(alice_events, dm), std::vector<std::string>{"dm relayed"});
}

// CountingSocket: a plain UDP socket on 127.0.0.1 that never answers and
// counts what reaches it.
class CountingSocket {
 public:
  CountingSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~CountingSocket() { ::close(fd_); }
  CountingSocket(const CountingSocket&) = delete;
  CountingSocket& operator=(const CountingSocket&) = delete;
  uint16_t port() const { return port_; }
  int drain() {
    int n = 0;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// reissue replaces the capability `from` granted `to` in `to`'s book with
// one `from` signs afresh after `change` edited its body.
void reissue(QuicPerson& from, QuicPerson& to, const std::function<void(records::Capability&)>& change) {
  records::Capability body = to.with_session([&](UnlockedSession& s) {
    return (*load_trust_book(s)).book.peers.at(from.identity).peer_capability->body;
  });
  change(body);
  const records::SignedCapability signed_cap =
      from.with_session([&](UnlockedSession& s) { return records::sign_capability(body, s.identity().keys.signing()); });
  to.with_session([&](UnlockedSession& s) {
    auto ledger = *load_trust_book(s);
    ledger.book.peers.at(from.identity).peer_capability = signed_cap;
    ASSERT_TRUE(save_trust_book(s, ledger).has_value());
  });
}

TEST(QuicLinks, ConnectRefusesWhatIsNotATrustedFriendAndTriesEndpointsInOrder) {
  AccountsWorld w;
  transport::quic::EndpointOptions quick;
  // A dial to a socket that never answers gives up after this; the
  // endpoint that does answer needs a few round trips on loopback, well
  // within it even on a slow, loaded machine.
  quick.handshake_timeout = std::chrono::milliseconds(10000);
  QuicPerson alice = quic_person(w, "alice", quick);
  QuicPerson bob = quic_person(w, "bob");
  QuicPerson carol = quic_person(w, "carol");
  testing::make_trusted(w, alice, bob);
  const auto not_trusted = EngineError::invalid_input("not a trusted friend");

  // Not in the book; a request of alice's own; a request waiting for her.
  Key32 nobody{};
  nobody.fill(0x42);
  EXPECT_EQ(connect_trust(alice.engine(), nobody).error(), not_trusted) << "not in the book";
  ASSERT_TRUE(request_trust(alice.engine(), carol.identity).has_value());
  EXPECT_EQ(connect_trust(alice.engine(), carol.identity).error(), not_trusted) << "outgoing pending";
  testing::pass(w, carol);
  ASSERT_EQ(*accept_trust(carol.engine(), alice.identity), trust::TrustState::kAwaitingReciprocation);
  EXPECT_EQ(connect_trust(carol.engine(), alice.identity).error(), not_trusted) << "awaiting reciprocation";

  // A capability that names another holder.
  const Key32 real_holder = alice.identity;
  reissue(bob, alice, [&](records::Capability& c) { c.holder = carol.identity; });
  EXPECT_EQ(connect_trust(alice.engine(), bob.identity).error(), EngineError::invalid_input("trust state"));

  // No endpoint at all: nothing is dialled.
  const transport::PeerAddress bobs = bob.binder->last()->endpoint_address();
  reissue(bob, alice, [&](records::Capability& c) {
    c.holder = real_holder;
    c.endpoints.clear();
  });
  EXPECT_EQ(connect_trust(alice.engine(), bob.identity).error(), EngineError::relay_unreachable());
  EXPECT_EQ(bob.binder->last()->endpoint().connection_count(), 0u);
  EXPECT_TRUE(alice.hub()->links().empty());

  // The first endpoint never answers; the second is bob's.
  CountingSocket dead;
  transport::PeerAddress silent;
  silent.endpoint_key = carol.endpoint_key();
  silent.addresses = {records::socket_address::V4{{127, 0, 0, 1}, dead.port()}};
  reissue(bob, alice, [&](records::Capability& c) { c.endpoints = {silent, bobs}; });
  Bound bound;
  Acceptor door(bob.engine(), bound);
  auto path = connect_trust(alice.engine(), bob.identity);
  ASSERT_TRUE(path.has_value()) << path.error().code();
  EXPECT_EQ(*path, PathKind::kDirect);
  EXPECT_GT(dead.drain(), 0) << "the first endpoint was tried";
  ASSERT_EQ(alice.quic_links().size(), 1u);
  EXPECT_EQ(alice.quic_links()[0]->remote_key(), bobs.endpoint_key);
  auto accepted = door.outcome();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->kind, Kind::kLinked);
}

TEST(QuicLinks, AStrangerAtTheDoorIsClosedAndTheWaitGoesOn) {
  AccountsWorld w;
  QuicPerson alice = quic_person(w, "alice");
  QuicPerson bob = quic_person(w, "bob");
  testing::make_trusted(w, alice, bob);
  const transport::PeerAddress bobs = bob.binder->last()->endpoint_address();
  Bound bound;

  // The stranger's handshake completes before bob's wait begins, so that
  // the stranger holds its link when bob closes it.
  SecretArray<32> seed;
  seed.data()[0] = 7;
  auto stranger = transport::quic::Endpoint::bind(std::move(seed));
  ASSERT_NE(stranger, nullptr);
  auto link = stranger->connect(bobs.endpoint_key, bobs.addresses, bound.token());
  ASSERT_TRUE(link.has_value()) << "the handshake itself succeeds";
  Acceptor door(bob.engine(), bound);
  std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;
  (*link)->on_closed([&] {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, bound.token(), [&] { return closed; });
  }
  (*link)->on_closed([] {});  // nothing here outlives the wait
  ASSERT_FALSE(bound.fired());
  EXPECT_EQ((*link)->peer_close(), (std::pair<uint64_t, std::string>{0, "not a trusted friend"}));

  // The same wait then takes alice's link.
  ASSERT_TRUE(connect_trust(alice.engine(), bob.identity).has_value());
  auto accepted = door.outcome();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, (AcceptOutcome{Kind::kLinked, alice.endpoint_key()}));

  // A change of engine or a stop ends a wait with nothing to accept.
  Acceptor changed(bob.engine(), bound);
  changed.change_engine();
  EXPECT_EQ(changed.outcome().value().kind, Kind::kEngineChanged);
  Acceptor stopped(bob.engine(), bound);
  stopped.stop();
  EXPECT_EQ(stopped.outcome().value().kind, Kind::kStop);
  ASSERT_FALSE(bound.fired());
}

TEST(QuicLinks, ALockOrARevokeDuringTheDialClosesTheNewLink) {
  struct Case {
    const char* why;
    std::function<void(QuicPerson& alice, QuicPerson& bob)> during;
    EngineError want;
  };
  const Case cases[] = {
      {"locked while dialling", [](QuicPerson& a, QuicPerson&) { lock_engine(a.engine()); },
       EngineError::locked()},
      {"revoked while dialling",
       [](QuicPerson& a, QuicPerson& b) { ASSERT_TRUE(revoke_trust(a.engine(), b.identity).has_value()); },
       EngineError::invalid_input("not a trusted friend")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsWorld w;
    QuicPerson alice = quic_person(w, "alice");
    QuicPerson bob = quic_person(w, "bob");
    testing::make_trusted(w, alice, bob);
    auto hub = alice.hub();
    std::shared_ptr<testing::LoopbackTransport> endpoint = alice.binder->last();
    endpoint->after_dial = [&] { c.during(alice, bob); };
    auto got = connect_trust(alice.engine(), bob.identity);
    endpoint->after_dial = nullptr;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    for (const auto& l : hub->links()) EXPECT_TRUE(l->is_closed());
  }
}

}  // namespace
}  // namespace orv::engine
