/*
 * Drives real endpoints against each other over loopback UDP, and feeds a server raw first
 * packets, to check keys, authentication, byte streams, packet sizing, refusals, handshake limits
 * and closing. Most tests bind endpoints from fixed seeds, join two with link(), which runs accept
 * on a second thread while connect blocks on the calling one, and then move bytes through streams.
 * Tests that must watch or bend an endpoint bind it with hooks; after_round reports a running
 * datagram count from the I/O thread, so waits hang on progress and not on sleeps. Hooks capture
 * locals by reference, so those locals are declared before the endpoint and outlive it.
 */
#include "core/transport/quic/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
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

// One fill value stands for one fixed identity: seed(1) gives the same key on each call, and
// seed(2) a different one.
SecretArray<32> seed(uint8_t fill) {
  SecretArray<32> s;
  std::fill(s.data(), s.data() + 32, fill);
  return s;
}

SocketAddress v4_loopback(uint16_t port) { return sa::V4{{127, 0, 0, 1}, port}; }

// Only the last byte is set, so the result is ::1 as long as V6 starts out with a zeroed address.
SocketAddress v6_loopback(uint16_t port) {
  sa::V6 a;
  a.address[15] = 1;
  a.port = port;
  return a;
}

// An IPv6 socket can often be opened on a host that has no ::1 configured, so the answer comes
// from binding to it. The port stays 0, which lets the system pick a free one, so the probe cannot
// collide with a port in use.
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
    // The bind asked for port 0, so the system chose one; getsockname writes it into sin in
    // network byte order. len is both input and output and must hold the buffer's size beforehand.
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~CountingSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Takes the waiting datagrams off the queue as it counts them, so a second call counts only what
  // came since. It never blocks: on an empty queue recv returns -1 and the loop ends.
  int drain() {
    int n = 0;
    // A datagram longer than this is cut short by recv but still counts as one.
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) ++n;
    return n;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// client_initial is the first datagram a fresh QUIC client sends to
// 127.0.0.1:port: a real Initial packet, of a connection that will never
// go on.
std::vector<uint8_t> client_initial(uint16_t port) {
  // Owns the raw handles so that an early return frees what exists so far; handles still null are
  // skipped. The order matters: the connection refers to the TLS session, and the session to the
  // credentials, so each goes before what it points to.
  struct Bare {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    ~Bare() {
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
      if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    }
  } b;
  // ngtcp2 demands this set of callbacks from a client when the connection is created. Nothing is
  // received here, so those for decryption, retry and key update are present only to meet that
  // demand.
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); };
  // Must fill exactly len bytes of ID as well as the stateless reset token; returning 0 reports
  // success to ngtcp2.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    randombytes_buf(cid->data, len);
    cid->datalen = len;
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  // These addresses only describe the path to ngtcp2. No socket is bound to the local one; the
  // caller sends the finished datagram from a socket of its own.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(9);
  sockaddr_in remote = local;
  remote.sin_port = htons(port);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                   nullptr};
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  // Fresh random IDs make each call a new connection in the server's eyes, even when all the
  // packets come from one socket. QUIC wants at least 8 bytes in a client's first destination ID,
  // which 16 satisfies.
  dcid.datalen = scid.datalen = 16;
  randombytes_buf(dcid.data, 16);
  randombytes_buf(scid.data, 16);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // An empty result means that no packet could be made; the caller's check on the size turns that
  // into a test failure.
  if (ngtcp2_conn_client_new(&b.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                             nullptr) != 0) {
    return {};
  }
  gnutls_init(&b.tls, GNUTLS_CLIENT);
  // Installs the hooks through which GnuTLS passes handshake messages and secrets to ngtcp2. This
  // has to precede the first write below, which starts the handshake.
  ngtcp2_crypto_gnutls_configure_client_session(b.tls);
  gnutls_priority_set_direct(b.tls, internal::kPriority, nullptr);
  // The credentials stay empty: no server answer is ever processed, so there is neither a
  // certificate to present nor one to check.
  gnutls_certificate_allocate_credentials(&b.cred);
  gnutls_credentials_set(b.tls, GNUTLS_CRD_CERTIFICATE, b.cred);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            static_cast<unsigned int>(kAlpn.size())};
  gnutls_alpn_set_protocols(b.tls, &alpn, 1, 0);
  // ngtcp2's crypto helper gets back from a TLS session to its connection through the session
  // pointer and this function. The ref sits in b next to both handles, so its address stays valid
  // as long as they do.
  b.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ngtcp2_conn*>(r->user_data); };
  b.ref.user_data = b.conn;
  gnutls_session_set_ptr(b.tls, &b.ref);
  ngtcp2_conn_set_tls_native_handle(b.conn, b.tls);
  std::vector<uint8_t> out(1500);
  // The first write makes the TLS hello and wraps it in an Initial packet. The result is the
  // packet's length, 0 when there is nothing to send, or a negative error. The last argument is
  // the current time, which must not run behind the connection's initial timestamp of 0.
  const ngtcp2_ssize n = ngtcp2_conn_write_pkt(b.conn, nullptr, nullptr, out.data(), out.size(), 1);
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

// Link pair: a dials b on loopback and b accepts.
struct Pair {
  // Each pointer stays null when its side failed, so callers check them before use.
  std::shared_ptr<Link> dialled;
  std::shared_ptr<Link> accepted;
};

// accept blocks until a handshake completes, so it gets its own thread while connect runs here. b
// should have no other connection waiting to be accepted, or accept could return that one instead
// of the link just dialled.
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

// A failed read ends the loop just as the peer's finish does, and returns what came so far.
// Callers tell the two apart by comparing the size with what they expect.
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
  // Compares with the key derived directly from the seed, so two binds that agreed on a wrong key
  // would still fail.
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
  // The flag picks the IPv6 address and port below. That family joins only where ::1 can be bound,
  // so a host without it still runs the IPv4 case.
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
    // The dialler named the key it wanted, but the accepting side can know a's key only from the
    // certificate presented in the handshake.
    EXPECT_EQ(p.accepted->remote_key(), a->key());
    EXPECT_FALSE(p.dialled->is_closed());
    EXPECT_FALSE(p.dialled->path_is_relayed());
  }
}

// echo_through sends `payload` on a new stream of p.dialled, which p.accepted
// echoes back, and returns what came back.
std::string echo_through(Pair& p, const std::vector<uint8_t>& payload) {
  // The echo runs on the accepting side in its own thread and writes each chunk back before it
  // reads the next. A read of 0 means the sender has finished, and only then does it shut down its
  // own direction.
  auto echo = std::async(std::launch::async, [&] {
    auto s = p.accepted->accept_stream();
    if (!s) return false;
    std::vector<uint8_t> buf(48 * 1024);
    for (;;) {
      auto n = s->read(buf);
      if (!n) return false;
      if (*n == 0) break;
      if (!s->write(std::span<const uint8_t>(buf.data(), *n))) return false;
    }
    // Shutdown is what lets read_all on the other side return. The flush then makes success mean
    // that the last echoed bytes were acknowledged, not merely queued.
    s->shutdown();
    return s->flush().has_value();
  });
  auto s = p.dialled->open_stream();
  if (!s) return {};
  // Reading has to run alongside the write. With a large payload and no reader, the echo would
  // block in its own write and stop reading, and the write below would then block as well.
  auto back = std::async(std::launch::async, [&] { return read_all(*s); });
  // The outcome is kept rather than acted on at once, because the shutdown must still run for the
  // echo to see the end of the stream.
  const bool wrote = s->write(payload).has_value();
  s->shutdown();
  std::string got = back.get();
  // An empty string reports failure at any step, so a payload must not be empty if the caller is
  // to tell the two apart.
  if (!echo.get() || !wrote) return {};
  return got;
}

TEST(QuicEndpoint, AMebibyteEchoesByteForByte) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && b);
  Pair p = link(*a, *b, v4_loopback(b->port_v4()));
  ASSERT_TRUE(p.dialled && p.accepted);

  std::vector<uint8_t> payload(1 << 20);
  // Random content makes a lost, repeated or swapped block show up in the comparison, which a
  // constant fill would hide.
  randombytes_buf(payload.data(), payload.size());
  const std::string got = echo_through(p, payload);
  // Has to stop the test on a mismatch, since memcmp reads payload.size() bytes from got.
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_EQ(std::memcmp(got.data(), payload.data(), payload.size()), 0);
}

// Only a path that stays on this machine gets packets beyond what QUIC's
// discovery finds: an address of another host, however the route looks,
// must be left to discovery.
TEST(QuicEndpoint, OnlyPathsWithinThisHostSkipDiscovery) {
  struct Case {
    const char* why;
    SocketAddress to;
    bool within_host;
  };
  sa::V6 documentation_v6;
  documentation_v6.address = {0x20, 0x01, 0x0d, 0xb8};
  documentation_v6.address[15] = 1;
  documentation_v6.port = 443;
  std::vector<Case> cases = {
      {"IPv4 loopback", v4_loopback(443), true},
      {"an IPv4 address of another host", sa::V4{{192, 0, 2, 1}, 443}, false},
      {"an IPv6 address of another host", documentation_v6, false},
  };
  if (has_ipv6_loopback()) cases.push_back({"IPv6 loopback", v6_loopback(443), true});
  // This machine's own interface addresses are delivered within it too.
  for (const SocketAddress& own : internal::local_addresses(443, has_ipv6_loopback() ? 443 : 0, kMaxAddresses)) {
    cases.push_back({"an address of this host", own, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t payload = internal::host_path_payload(internal::to_sockaddr(c.to));
    if (c.within_host) {
      // Larger than any Ethernet packet, within one UDP datagram.
      EXPECT_GT(payload, 1500u);
      // 65507 is the most an IPv4 UDP datagram can carry: 65535 bytes less 20 of IP header and 8
      // of UDP header.
      EXPECT_LE(payload, 65507u);
    } else {
      // Zero means that the path gets no size of its own and is left to discovery.
      EXPECT_EQ(payload, 0u);
    }
  }
}

// Several mebibytes echo byte for byte however the packets are sized and
// handed to the kernel: in the largest datagrams the route allows, in
// Ethernet-sized packets that go out in batches of segments, and in such
// packets one call each, as where the kernel refuses batches.
TEST(QuicEndpoint, SeveralMebibytesEchoOverEveryWayOfSending) {
  struct Case {
    const char* why;
    bool v6;
    bool host_paths_as_others;
    bool single_sends;
  };
  std::vector<Case> cases = {
      {"largest datagrams, IPv4", false, false, false},
      {"discovered sizes in batches", false, true, false},
      {"discovered sizes, one packet a call", false, true, true},
  };
  if (has_ipv6_loopback()) cases.push_back({"largest datagrams, IPv6", true, false, false});
  constexpr size_t kBytes = 6 << 20;
  std::vector<uint8_t> payload(kBytes);
  randombytes_buf(payload.data(), payload.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Atomic because the server's I/O thread writes it while this thread reads. It is declared
    // inside the loop so that each case starts from zero.
    std::atomic<size_t> received{0};
    internal::TestHooks client_hooks;
    client_hooks.single_sends = c.single_sends;
    client_hooks.host_paths_as_others = c.host_paths_as_others;
    // Copied before after_round is set, so both ends send in the same way but only the server
    // reports its count.
    internal::TestHooks server_hooks = client_hooks;
    // Stores rather than adds, since the argument is already the running total.
    server_hooks.after_round = [&received](size_t n) { received.store(n); };
    auto a = internal::bind_with_hooks(seed(1), {}, std::move(client_hooks));
    auto b = internal::bind_with_hooks(seed(2), {}, std::move(server_hooks));
    ASSERT_TRUE(a && b);
    Pair p = link(*a, *b, c.v6 ? v6_loopback(b->port_v6()) : v4_loopback(b->port_v4()));
    ASSERT_TRUE(p.dialled && p.accepted);
    const std::string got = echo_through(p, payload);
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_EQ(std::memcmp(got.data(), payload.data(), payload.size()), 0);
    // The server took in the whole payload: in packets of at most 1500
    // bytes that needs more datagrams than this.
    const size_t small_packets = kBytes / 1500;
    // 6 MiB is 6291456 bytes, and divided by 1500 that gives 4194. That many full packets carry
    // 6291000 bytes, 456 short of the payload, so Ethernet-sized packets need at least 4195
    // datagrams. Staying below 4194 is possible only if larger ones were used.
    if (c.host_paths_as_others) {
      EXPECT_GT(received.load(), small_packets);
    } else {
      EXPECT_LT(received.load(), small_packets);
    }
  }
}

// One link carries more streams than the peer allows open at once, and more
// bytes than the connection's window: streams that end give both back.
TEST(QuicEndpoint, ALinkOutlivesItsStreamAndByteLimits) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && b);
  Pair p = link(*a, *b, v4_loopback(b->port_v4()));
  ASSERT_TRUE(p.dialled && p.accepted);
  constexpr int kStreams = 150;  // the peer allows 100 open at once
  const std::vector<uint8_t> payload(64 * 1024, 0x42);  // 150 x 64 KiB exceeds the 4 MiB window
  // Once the last stream is done, accept_stream would wait for another that never comes; the token
  // is what ends the echo thread.
  std::stop_source stop;
  std::thread echo([&] {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto s = p.accepted->accept_stream(stop.get_token());
      if (!s) return;
      for (;;) {
        auto n = s->read(buf);
        if (!n || *n == 0) break;
        if (!s->write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      s->shutdown();
    }
  });
  int echoed = 0;
  for (int i = 0; i < kStreams; ++i) {
    // The streams run one after another, so the limits bite only if finished streams are not
    // credited back. Without that, the 101st open would wait for good, and the 4 MiB window would
    // be used up after 64 streams of 64 KiB.
    auto s = p.dialled->open_stream();
    ASSERT_TRUE(s.has_value()) << "stream " << i;
    auto back = std::async(std::launch::async, [&] { return read_all(*s); });
    ASSERT_TRUE(s->write(payload));
    s->shutdown();
    if (back.get().size() == payload.size()) ++echoed;
  }
  EXPECT_EQ(echoed, kStreams);
  // Must come before the join, which would otherwise wait on a thread blocked in accept_stream.
  stop.request_stop();
  echo.join();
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
    // Only the first byte varies, so the candidates are 00 FF FF and so on, then 01 FF FF, until
    // one is refused. The condition tests the starting array first, so the body may not run at
    // all.
    not_a_point.fill(0xFF);
    not_a_point[0] = i;
  }
  struct Case {
    const char* why;
    PublicKey key;
    std::vector<SocketAddress> sockets;
  };
  // Most of the undialable addresses carry b's real port, so it is the address that rules them
  // out: unspecified, multicast, broadcast. The loopback one is ruled out by its port 0. In the
  // last case b does answer, but with its own key instead of the dialled key of c.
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
  // Only the first case names this socket, so a count of zero shows that the key was rejected
  // before any packet left.
  EXPECT_EQ(counter.drain(), 0);
}

TEST(QuicEndpoint, BadHandshakesNeverReachAccept) {
  std::mutex mu;
  std::condition_variable cv;
  internal::TestHooks rounds;
  // Notifying under mu closes a gap: the waiter holds mu from testing its condition until it
  // sleeps, so a round that ends in between cannot go unnoticed. The waiter also calls
  // handshaking_count with mu held, so this hook must not run under a lock which that call needs.
  rounds.after_round = [&](size_t) {
    std::lock_guard l(mu);
    cv.notify_all();
  };
  auto server = internal::bind_with_hooks(seed(2), {}, std::move(rounds));
  ASSERT_TRUE(server);
  internal::TestHooks other_alpn;
  other_alpn.alpn = "other/1";
  internal::TestHooks bare;
  bare.present_certificate = false;
  internal::TestHooks deaf;
  deaf.deaf = true;
  auto other_protocol = internal::bind_with_hooks(seed(5), {}, std::move(other_alpn));
  auto no_certificate = internal::bind_with_hooks(seed(6), {}, std::move(bare));
  auto broken = internal::bind_with_hooks(seed(8), {}, std::move(deaf));
  auto good = Endpoint::bind(seed(7));
  ASSERT_TRUE(other_protocol && no_certificate && broken && good);

  // Starts before the bad clients dial and is collected only at the end. Had one of their
  // handshakes got through, this accept would have returned it, and the key check on the last line
  // would fail.
  auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
  const std::vector<SocketAddress> where = {v4_loopback(server->port_v4())};
  EXPECT_FALSE(other_protocol->connect(server->key(), where).has_value());
  EXPECT_FALSE(no_certificate->connect(server->key(), where).has_value());

  // A client that breaks off its handshake: it hears none of the server's
  // answers and gives up once the server has taken its first flight, which
  // leaves the server holding a half-made connection.
  std::stop_source give_up;
  auto dial = std::async(std::launch::async, [&] { return broken->connect(server->key(), where, give_up.get_token()); });
  {
    // Every round of the server's I/O thread wakes this wait.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return server->handshaking_count() == 1; });
  }
  // Only after the wait above: stopping sooner could end the dial before the server had seen its
  // first packet, leaving no half-made connection to test.
  give_up.request_stop();
  EXPECT_FALSE(dial.get().has_value());
  // The client giving up does not free the server's entry, so the good client below connects while
  // one handshake is still pending.
  EXPECT_EQ(server->handshaking_count(), 1u);

  auto linked = good->connect(server->key(), where);
  ASSERT_TRUE(linked.has_value());
  auto got = accepted.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->remote_key(), good->key());
}

TEST(QuicEndpoint, JunkInitialsHoldAtMostSixteenHandshakes) {
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;
  internal::TestHooks hooks;
  // Runs on the server's I/O thread, so the total is written under the same mutex that the wait
  // below holds when it reads it.
  hooks.after_round = [&](size_t datagrams) {
    std::lock_guard l(mu);
    seen = datagrams;
    cv.notify_all();
  };
  auto server = internal::bind_with_hooks(seed(2), {}, std::move(hooks));
  ASSERT_TRUE(server);
  CountingSocket sender;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(server->port_v4());
  constexpr size_t kJunk = 200;
  for (size_t i = 0; i < kJunk; ++i) {
    const std::vector<uint8_t> initial = client_initial(server->port_v4());
    // QUIC requires a client to pad its first datagram to at least 1200 bytes, and servers drop
    // smaller ones. This also catches the empty vector of a failed client_initial.
    ASSERT_GE(initial.size(), 1200u);
    // Batches of 20 Initials fit the socket's receive buffer, so none is
    // lost and the wait below counts every one.
    ASSERT_EQ(::sendto(sender.fd(), initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(initial.size()));
    // Pauses after each twentieth packet: at i = 19 until 20 have been taken in, at i = 39 until
    // 40, and at i = 199 until all 200. The counts below are therefore read after the last packet
    // was handled.
    if (i % 20 == 19) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return seen >= i + 1; });
    }
  }
  // None of these handshakes can complete, so both counts stop at the same 16 although 200 clients
  // knocked.
  EXPECT_EQ(server->handshaking_count(), kMaxHandshaking);
  EXPECT_EQ(server->connection_count(), kMaxHandshaking);
}

TEST(QuicEndpoint, ClosingEndsLinksStreamsAndAccept) {
  auto a = Endpoint::bind(seed(1));
  auto b = Endpoint::bind(seed(2));
  ASSERT_TRUE(a && b);
  Pair p = link(*a, *b, v4_loopback(b->port_v4()));
  ASSERT_TRUE(p.dialled && p.accepted);

  // The peer hears the code and reason of a link's close.
  auto waiting = std::async(std::launch::async, [&] { return p.accepted->accept_stream(); });
  // The waiting accept_stream doubles as the signal that the close has arrived: it returns only
  // once the accepted side has ended, so the checks after it need no polling.
  p.dialled->close(0, "trust revoked");
  EXPECT_TRUE(p.dialled->is_closed());
  auto s = waiting.get();
  EXPECT_FALSE(s.has_value());
  EXPECT_TRUE(p.accepted->is_closed());
  // The code is 0, so the optional matters: it separates a close with code 0 from no close by the
  // peer at all.
  EXPECT_EQ(p.accepted->peer_close(), std::make_optional(std::make_pair(uint64_t{0}, std::string("trust revoked"))));
  auto opened = p.accepted->open_stream();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), QuicError::kClosed);

  // Closing the endpoint ends a waiting accept; later calls fail.
  auto accepting = std::async(std::launch::async, [&] { return b->accept(); });
  // The other thread may enter accept before or after this close; either way it must end with
  // kClosed.
  b->close();
  auto r = accepting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QuicError::kClosed);
  EXPECT_EQ(b->accept().error(), QuicError::kClosed);
  // The target a is still open, so the failure comes from b being closed, and it shows as
  // kConnectFailed rather than kClosed.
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
  // Both calls of link() waited for b to accept, so neither connection is still in its handshake
  // when this is read. A second connect to the same peer does not reuse or replace the first link.
  EXPECT_EQ(b->connection_count(), 2u);
}

}  // namespace
}  // namespace orv::transport::quic
