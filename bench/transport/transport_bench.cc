// QUIC links beside the same work over TCP on loopback: link setup beside a
// TLS 1.3 mutual handshake with the same Ed25519 certificates, and a 1 MiB
// echo beside a 1 MiB TCP echo. Both echoes run in this one process: a
// writer thread sends the mebibyte, an echo thread sends back what it
// reads, and the benchmark's thread reads it all back; the QUIC side adds
// each endpoint's I/O thread and encrypts every packet, the TCP side is the
// kernel's plain byte stream. After the table it prints each QUIC time over
// its TCP counterpart. On a shared machine, pinned to one core, run it as
//   transport_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and the ratios use the medians.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/internal/tls.h"

namespace orv::transport::quic {
namespace {

constexpr size_t kEchoBytes = 1 << 20;

SecretArray<32> seed(uint8_t fill) {
  SecretArray<32> s;
  std::fill(s.data(), s.data() + 32, fill);
  return s;
}

std::vector<records::SocketAddress> loopback(uint16_t port) {
  return {records::socket_address::V4{{127, 0, 0, 1}, port}};
}

void BM_QuicLinkSetup(benchmark::State& state) {
  auto client = Endpoint::bind(seed(1));
  auto server = Endpoint::bind(seed(2));
  for (auto _ : state) {
    auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
    auto link = client->connect(server->key(), loopback(server->port_v4()));
    auto other = accepted.get();
    if (!link || !other) state.SkipWithError("no link");
    (*link)->close(0, "");
  }
}
BENCHMARK(BM_QuicLinkSetup)->UseRealTime();

// TCP pair on loopback with Nagle off, as a connected (client, server) pair.
std::pair<int, int> tcp_pair(int listener, uint16_t port) {
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const int s = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

int make_listener(uint16_t* port) {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(l, 16);
  socklen_t len = sizeof at;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&at), &len);
  *port = ntohs(at.sin_port);
  return l;
}

int accept_any(gnutls_session_t) { return 0; }

gnutls_session_t tls_session(bool client, gnutls_certificate_credentials_t cred, int fd) {
  gnutls_session_t s = nullptr;
  gnutls_init(&s, client ? GNUTLS_CLIENT : GNUTLS_SERVER);
  gnutls_priority_set_direct(s, internal::kPriority, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
  if (!client) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  // The same key check as the QUIC link: read the peer's raw key.
  gnutls_session_set_verify_function(s, [](gnutls_session_t session) {
    return internal::peer_key(session).has_value() ? 0 : -1;
  });
  (void)accept_any;
  gnutls_transport_set_int(s, fd);
  return s;
}

void BM_TlsTcpMutualHandshake(benchmark::State& state) {
  auto client_id = internal::make_identity(seed(1));
  auto server_id = internal::make_identity(seed(2));
  uint16_t port = 0;
  const int listener = make_listener(&port);
  for (auto _ : state) {
    auto [c, s] = tcp_pair(listener, port);
    gnutls_session_t cs = tls_session(true, client_id->credentials.get(), c);
    gnutls_session_t ss = tls_session(false, server_id->credentials.get(), s);
    auto server_side = std::async(std::launch::async, [ss] {
      int rv;
      do rv = gnutls_handshake(ss);
      while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
      return rv;
    });
    int rv;
    do rv = gnutls_handshake(cs);
    while (rv < 0 && gnutls_error_is_fatal(rv) == 0);
    // TLS 1.3: the client is done first; the server's verdict on the
    // client's certificate comes after, so wait for both.
    const int srv = server_side.get();
    if (rv < 0 || srv < 0) state.SkipWithError("handshake failed");
    gnutls_deinit(cs);
    gnutls_deinit(ss);
    ::close(c);
    ::close(s);
  }
  ::close(listener);
}
BENCHMARK(BM_TlsTcpMutualHandshake)->UseRealTime();

void BM_QuicEcho1MiB(benchmark::State& state) {
  auto client = Endpoint::bind(seed(1));
  auto server = Endpoint::bind(seed(2));
  auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
  auto link = client->connect(server->key(), loopback(server->port_v4()));
  auto other = accepted.get();
  if (!link || !other) {
    state.SkipWithError("no link");
    return;
  }
  std::jthread echo([l = *other](std::stop_token stop) {
    std::vector<uint8_t> buf(64 * 1024);
    while (!stop.stop_requested()) {
      auto s = l->accept_stream(stop);
      if (!s) return;
      for (;;) {
        auto n = s->read(buf, stop);
        if (!n || *n == 0) break;
        if (!s->write(std::span<const uint8_t>(buf.data(), *n), stop)) return;
      }
      s->shutdown();
    }
  });
  std::vector<uint8_t> payload(kEchoBytes, 0x5A);
  std::vector<uint8_t> buf(64 * 1024);
  for (auto _ : state) {
    auto s = (*link)->open_stream();
    if (!s) {
      state.SkipWithError("no stream");
      break;
    }
    auto writer = std::async(std::launch::async, [&] {
      (void)s->write(payload);
      s->shutdown();
    });
    size_t got = 0;
    for (;;) {
      auto n = s->read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    writer.get();
    if (got != kEchoBytes) state.SkipWithError("short echo");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
  echo.request_stop();
  (*link)->close(0, "");
}
BENCHMARK(BM_QuicEcho1MiB)->UseRealTime();

// The TCP echo keeps one connection across iterations, as the QUIC echo
// keeps one link and opens a stream per round; each round reads back
// exactly the bytes it wrote, so no round needs an end of stream.
void BM_TcpEcho1MiB(benchmark::State& state) {
  uint16_t port = 0;
  const int listener = make_listener(&port);
  auto [c, s] = tcp_pair(listener, port);
  std::thread echo([s = s] {
    std::vector<uint8_t> b(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(s, b.data(), b.size());
      if (n <= 0) break;
      ssize_t off = 0;
      while (off < n) {
        const ssize_t w = ::write(s, b.data() + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  });
  std::vector<uint8_t> payload(kEchoBytes, 0x5A);
  std::vector<uint8_t> buf(64 * 1024);
  for (auto _ : state) {
    std::thread writer([c = c, &payload] {
      size_t off = 0;
      while (off < payload.size()) {
        const ssize_t w = ::write(c, payload.data() + off, payload.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
    });
    size_t got = 0;
    while (got < kEchoBytes) {
      const ssize_t n = ::read(c, buf.data(), std::min(buf.size(), kEchoBytes - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    writer.join();
    if (got != kEchoBytes) state.SkipWithError("short echo");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
  ::shutdown(c, SHUT_WR);
  echo.join();
  ::close(c);
  ::close(s);
  ::close(listener);
}
BENCHMARK(BM_TcpEcho1MiB)->UseRealTime();

}  // namespace
}  // namespace orv::transport::quic

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto setup = reporter.seconds("BM_QuicLinkSetup");
  auto handshake = reporter.seconds("BM_TlsTcpMutualHandshake");
  if (setup && handshake && *handshake > 0) {
    std::printf("QUIC link setup / TLS 1.3 handshake over TCP: %.2fx\n", *setup / *handshake);
  }
  auto quic = reporter.seconds("BM_QuicEcho1MiB");
  auto tcp = reporter.seconds("BM_TcpEcho1MiB");
  if (quic && tcp && *tcp > 0) {
    std::printf("QUIC 1 MiB stream echo / TCP echo: %.2fx (goal: at most 5x)\n", *quic / *tcp);
  }
  benchmark::Shutdown();
  return 0;
}
