// The relay probe with the real client against the real test relay, and
// the addresses it refuses before anything is sent.
#include <gtest/gtest.h>

#include "core/crypto/ed25519.h"
#include "core/engine/hub/http_relay.h"
#include "core/engine/hub/probe.h"
#include "core/records/signed.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;

// Without a relay there is nothing to return, so a failed start records its error and then aborts
// the whole test program, not just the current test.
std::unique_ptr<test_relay::TestRelay> start_relay(test_relay::Options options = {}) {
  auto r = test_relay::TestRelay::start(std::move(options));
  if (!r) {
    ADD_FAILURE() << r.error();
    std::abort();
  }
  return std::move(r).value();
}

TEST(ProbeRelayTest, WhatTheRelaySaysAboutItself) {
  test_relay::Options options;
  options.sfu_addr = "127.0.0.1:4443";
  options.sfu_cert_der = Bytes{0x30, 0x82, 0x01};
  auto server = start_relay(std::move(options));
  const auto factory = http_relay_client_factory();

  // The added "/" must be dropped for the request to reach the info route, so this also covers the
  // trimming of the base URL.
  auto info = probe_relay(server->base_url() + "/", factory);
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->relay_key, server->relay_id());
  ASSERT_TRUE(info->sfu.has_value());
  EXPECT_EQ(info->sfu->addr, "127.0.0.1:4443");
  // One request to the newer info route is enough when the relay answers it.
  EXPECT_EQ(server->requests(RouteId::kGetInfoV2), 1u);

  // "localhost" is this computer too, and a second probe says the same.
  auto again = probe_relay("  http://localhost:" + std::to_string(server->port()) + "  ", factory);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The spaces around the second URL are trimmed as well, and the same relay key shows that both
  // spellings reached the same relay.
  EXPECT_EQ(again->relay_key, info->relay_key);
}

TEST(ProbeRelayTest, OldRelayWithoutAnnouncementsOrCallServer) {
  auto server = start_relay();
  // A 404 on the V2 route plays a relay that does not know it. The client then falls back to V1,
  // whose answer still yields the relay key but no announcement and no call server.
  server->set_fault(RouteId::kGetInfoV2, FaultMode::with_status(404));
  auto info = probe_relay(server->base_url(), http_relay_client_factory());
  ASSERT_TRUE(info.has_value()) << info.error().display();
  EXPECT_EQ(info->relay_key, server->relay_id());
  EXPECT_FALSE(info->announcement.has_value());
  EXPECT_FALSE(info->sfu.has_value());
  EXPECT_EQ(server->requests(RouteId::kGetInfoV1), 1u);
}

TEST(ProbeRelayTest, DescriptionSignedByAnotherKey) {
  auto server = start_relay();
  const auto named = std::move(crypto::Ed25519KeyPair::generate()).value();
  const auto signer = std::move(crypto::Ed25519KeyPair::generate()).value();
  relay::RelayInfoV2 body{named.public_key(), std::nullopt, std::nullopt};
  // The body names one key and is signed with another, so the record is well formed and only the
  // match between signer and named key can fail.
  auto forged = records::sign_record(records::label::kRelayInfoV2, body, signer);
  // The forged bytes are served in place of the relay's own answer, so the client's check of the
  // description is what has to reject them.
  server->set_fault(RouteId::kGetInfoV2, FaultMode::raw_body(forged.to_versioned()));
  auto info = probe_relay(server->base_url(), http_relay_client_factory());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), EngineError::relay_untrusted());
}

TEST(ProbeRelayTest, RefusedAddresses) {
  auto server = start_relay();
  const std::string port = std::to_string(server->port());
  // The list covers plain HTTP to other hosts, an unsupported scheme, a missing scheme, an empty
  // string and a scheme without a host. All of them must end in the same error.
  const char* const refused[] = {
      "http://example.com",
      "http://192.168.1.10:8080",
      "http://127.0.0.1.example.com",  // a name, not the loopback address
      "http://[::2]:80",
      "ftp://127.0.0.1",
      "127.0.0.1:8080",
      "",
      "https://",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    auto info = probe_relay(url, http_relay_client_factory());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), EngineError::invalid_input("relay url"));
  }
  EXPECT_EQ(server->unrouted_requests() + server->requests(RouteId::kGetInfoV2), 0u);

  // The same rule guards the engine's own client.
  EngineConfig config;
  // Plain HTTP to another host again, this time through Engine::from_config, which must fail with
  // the same error as the probe.
  config.relay_url = "http://relay.example.org";
  auto engine = Engine::from_config(config, http_relay_client_factory());
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error(), EngineError::invalid_input("relay url"));
}

TEST(ProbeRelayTest, UnreachableRelay) {
  uint16_t port = 0;
  {
    auto server = start_relay();
    // The port is copied out because the relay ends with this block. The address built from it
    // still passes the URL rule, so the probe gets as far as connecting and fails there.
    port = server->port();
  }
  auto info = probe_relay("http://127.0.0.1:" + std::to_string(port), http_relay_client_factory());
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), EngineError::relay_unreachable());
}

}  // namespace
}  // namespace orv::engine
