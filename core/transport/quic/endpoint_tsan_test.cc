/*
 * Makes overlapping calls on two endpoints in one process, over loopback. Four client threads
 * share one endpoint to dial, send a short message and compare the echo, while an acceptor hands
 * each incoming link to an echo thread of its own. Once those threads are joined, the server is
 * closed against an accept that no client will answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/transport/quic/endpoint.h"

namespace orv::transport::quic {
namespace {

SecretArray<32> seed(uint8_t fill) {
  SecretArray<32> s;
  std::fill(s.data(), s.data() + 32, fill);
  return s;
}

// Several threads dial, talk and close on one endpoint while another
// accepts and echoes, and the endpoints close with calls still waiting.
TEST(QuicEndpointThreads, ConcurrentLinksStreamsAndClose) {
  auto client = Endpoint::bind(seed(1));
  auto server = Endpoint::bind(seed(2));
  ASSERT_TRUE(client && server);
  const std::vector<records::SocketAddress> where = {records::socket_address::V4{{127, 0, 0, 1}, server->port_v4()}};
  constexpr int kClients = 4;

  // Only the acceptor appends here, so the main thread may walk the vector once it has joined the
  // acceptor.
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (int i = 0; i < kClients; ++i) {
      auto link = server->accept();
      if (!link) return;
      echoes.emplace_back([l = *link] {
        auto s = l->accept_stream();
        if (!s) return;
        uint8_t buf[256];
        for (;;) {
          auto n = s->read(buf);
          if (!n || *n == 0) break;
          if (!s->write(std::span<const uint8_t>(buf, *n))) break;
        }
        s->shutdown();
        (void)s->flush();
      });
    }
  });

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto link = client->connect(server->key(), where);
      if (!link) return;
      auto s = (*link)->open_stream();
      if (!s) return;
      const std::string msg = "hello from " + std::to_string(i);
      if (!s->write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))) return;
      // Ends the sending side before reading: the echo loop runs until its read gives no value or
      // zero bytes, and then shuts down its own side, which ends the loop below.
      s->shutdown();
      std::string back;
      uint8_t buf[256];
      for (;;) {
        auto n = s->read(buf);
        if (!n || *n == 0) break;
        back.append(reinterpret_cast<const char*>(buf), *n);
      }
      if (back == msg) ++ok;
      (*link)->close(0, "done");
    });
  }
  for (auto& t : clients) t.join();
  acceptor.join();
  for (auto& t : echoes) t.join();
  EXPECT_EQ(ok.load(), kClients);

  // The accept may begin before or after close() runs; no value is expected in either order.
  auto waiting = std::async(std::launch::async, [&] { return server->accept(); });
  server->close();
  EXPECT_FALSE(waiting.get().has_value());
  client->close();
}

}  // namespace
}  // namespace orv::transport::quic
