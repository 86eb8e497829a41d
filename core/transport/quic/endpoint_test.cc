#include "core/transport/quic/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/quic/internal/addresses.h"
#include "core/transport/quic/internal/test_hooks.h"
#include "core/transport/quic/internal/tls.h"

namespace orv::transport::quic {
namespace {

using records::SocketAddress;
namespace sa = records::socket_address;

SecretArray<32> seed(uint8_t fill) {
  SecretArray<32> s;
  std::fill(s.data(), s.data() + 32, fill);
  return s;
}

SocketAddress v4_loopback(uint16_t port) { return sa::V4{{127, 0, 0, 1}, port}; }

SocketAddress v6_loopback(uint16_t port) {
  sa::V6 a;
  a.address[15] = 1;
  a.port = port;
  return a;
}

bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
  ::close(fd);
  return ok;
}

// A plain UDP socket on loopback that counts what reaches it.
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
  uint16_t port() const { return port_; }
  int drain() {
    int n = 0;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Link pair: a dials b on loopback and b accepts.
struct Pair {
  std::shared_ptr<Link> dialled;
  std::shared_ptr<Link> accepted;
};

Pair link(Endpoint& a, Endpoint& b, const SocketAddress& where) {
  auto accepted = std::async(std::launch::async, [&b] { return b.accept(); });
  auto dialled = a.connect(b.key(), {where});
  auto got = accepted.get();
  EXPECT_TRUE(dialled.has_value());
  EXPECT_TRUE(got.has_value());
  Pair p;
  if (dialled) p.dialled = *dialled;
  if (got) p.accepted = *got;
  return p;
}

std::string read_all(Stream& s) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(QuicEndpoint, KeysFollowTheSeed) {
  auto a = Endpoint::bind(seed(1));
  auto a_again = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && a_again && b);
  EXPECT_EQ(a->key(), internal::public_key_of(seed(1)));
  EXPECT_EQ(a->key(), a_again->key());
  EXPECT_NE(a->key(), b->key());
  EXPECT_NE(a->port_v4(), 0);
  for (const SocketAddress& addr : a->addresses()) {
    const internal::Sockaddr s = internal::to_sockaddr(addr);
    EXPECT_TRUE(internal::dialable(s));
  }
  EXPECT_LE(a->addresses().size(), kMaxAddresses);
}

TEST(QuicEndpoint, LinksAuthenticateBothEndsOverEachFamily) {
  std::vector<std::pair<const char*, bool>> families = {{"IPv4", false}};
  if (has_ipv6_loopback()) families.push_back({"IPv6", true});
  for (const auto& [why, v6] : families) {
    SCOPED_TRACE(why);
    auto a = Endpoint::bind(seed(1));
    auto b = Endpoint::bind(seed(2));
    ASSERT_TRUE(a && b);
    Pair p = link(*a, *b, v6 ? v6_loopback(b->port_v6()) : v4_loopback(b->port_v4()));
    ASSERT_TRUE(p.dialled && p.accepted);
    EXPECT_EQ(p.dialled->remote_key(), b->key());
    EXPECT_EQ(p.accepted->remote_key(), a->key());
    EXPECT_FALSE(p.dialled->is_closed());
    EXPECT_FALSE(p.dialled->path_is_relayed());
  }
}

TEST(QuicEndpoint, AMebibyteEchoesByteForByte) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && b);
  Pair p = link(*a, *b, v4_loopback(b->port_v4()));
  ASSERT_TRUE(p.dialled && p.accepted);

  std::vector<uint8_t> payload(1 << 20);
  randombytes_buf(payload.data(), payload.size());
  auto echo = std::async(std::launch::async, [&] {
    auto s = p.accepted->accept_stream();
    if (!s) return false;
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto n = s->read(buf);
      if (!n) return false;
      if (*n == 0) break;
      if (!s->write(std::span<const uint8_t>(buf.data(), *n))) return false;
    }
    s->shutdown();
    return s->flush().has_value();
  });
  auto s = p.dialled->open_stream();
  ASSERT_TRUE(s);
  // Reading runs beside writing, so neither side's window fills up.
  auto back = std::async(std::launch::async, [&] { return read_all(*s); });
  ASSERT_TRUE(s->write(payload));
  s->shutdown();
  const std::string got = back.get();
  EXPECT_TRUE(echo.get());
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_EQ(std::memcmp(got.data(), payload.data(), payload.size()), 0);
}

TEST(QuicEndpoint, ConnectRefusals) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  auto c = Endpoint::bind(seed(3));
  ASSERT_TRUE(a && b && c);
  CountingSocket counter;
  PublicKey not_a_point{};
  // Find 32 bytes that decode to no point, so the test does not hang on
  // one particular encoding.
  for (uint8_t i = 0; internal::is_valid_point(not_a_point); ++i) {
    not_a_point.fill(0xFF);
    not_a_point[0] = i;
  }
  struct Case {
    const char* why;
    PublicKey key;
    std::vector<SocketAddress> sockets;
  };
  const std::vector<Case> cases = {
      {"a key that is no point sends nothing", not_a_point, {v4_loopback(counter.port())}},
      {"no sockets", b->key(), {}},
      {"only addresses that are never dialled", b->key(),
       {sa::V4{{0, 0, 0, 0}, b->port_v4()}, sa::V4{{127, 0, 0, 1}, 0}, sa::V4{{224, 0, 0, 1}, b->port_v4()},
        sa::V4{{255, 255, 255, 255}, b->port_v4()}}},
      {"the socket is held by another key", c->key(), {v4_loopback(b->port_v4())}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    auto r = a->connect(k.key, k.sockets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), QuicError::kConnectFailed);
  }
  EXPECT_EQ(counter.drain(), 0);
}

TEST(QuicEndpoint, BadHandshakesNeverReachAccept) {
  auto server = Endpoint::bind(seed(2));
  ASSERT_TRUE(server);
  auto other_protocol = internal::bind_with_hooks(seed(5), {}, internal::TestHooks{"other/1", true});
  auto no_certificate = internal::bind_with_hooks(seed(6), {}, internal::TestHooks{std::string(kAlpn), false});
  auto good = Endpoint::bind(seed(7));
  ASSERT_TRUE(other_protocol && no_certificate && good);

  auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
  const std::vector<SocketAddress> where = {v4_loopback(server->port_v4())};
  EXPECT_FALSE(other_protocol->connect(server->key(), where).has_value());
  EXPECT_FALSE(no_certificate->connect(server->key(), where).has_value());

  // A client that breaks off its handshake: it stops dialling as soon as
  // the server holds its connection.
  {
    auto broken = Endpoint::bind(seed(8));
    ASSERT_TRUE(broken);
    std::stop_source give_up;
    auto dial = std::async(std::launch::async, [&] { return broken->connect(server->key(), where, give_up.get_token()); });
    // The server holds the half-made connection until its handshake time
    // limit; stopping the dial at once leaves it half made whichever way
    // the race goes.
    give_up.request_stop();
    EXPECT_FALSE(dial.get().has_value());
  }

  auto linked = good->connect(server->key(), where);
  ASSERT_TRUE(linked.has_value());
  auto got = accepted.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->remote_key(), good->key());
}

TEST(QuicEndpoint, ClosingEndsLinksStreamsAndAccept) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && b);
  Pair p = link(*a, *b, v4_loopback(b->port_v4()));
  ASSERT_TRUE(p.dialled && p.accepted);

  // The peer hears the code and reason of a link's close.
  auto waiting = std::async(std::launch::async, [&] { return p.accepted->accept_stream(); });
  p.dialled->close(0, "trust revoked");
  EXPECT_TRUE(p.dialled->is_closed());
  auto s = waiting.get();
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(p.accepted->is_closed());
  EXPECT_EQ(p.accepted->peer_close(), std::make_optional(std::make_pair(uint64_t{0}, std::string("trust revoked"))));
  auto opened = p.accepted->open_stream();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), QuicError::kClosed);

  // Closing the endpoint ends a waiting accept; later calls fail.
  auto accepting = std::async(std::launch::async, [&] { return b->accept(); });
  b->close();
  auto r = accepting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QuicError::kClosed);
  EXPECT_EQ(b->accept().error(), QuicError::kClosed);
  EXPECT_EQ(b->connect(a->key(), {v4_loopback(a->port_v4())}).error(), QuicError::kConnectFailed);
}

TEST(QuicEndpoint, RepeatedConnectsMakeSeparateLinks) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && b);
  Pair first = link(*a, *b, v4_loopback(b->port_v4()));
  Pair second = link(*a, *b, v4_loopback(b->port_v4()));
  ASSERT_TRUE(first.dialled && second.dialled);
  EXPECT_NE(first.dialled.get(), second.dialled.get());
  EXPECT_EQ(b->connection_count(), 2u);
}

}  // namespace
}  // namespace orv::transport::quic
