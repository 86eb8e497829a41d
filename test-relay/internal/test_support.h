// Helpers for the test relay's own tests: raw HTTP against a running relay
// and identities that register and sign in the way a device does. The
// records here are built with the project's codecs; the tests pin the bytes
// on the wire with hand-written hex wherever a golden example exists.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/records/signed.h"
#include "core/relay/bodies.h"
#include "core/relay/records_account.h"
#include "test-relay/test_relay.h"

namespace orv::test_relay::testing {

using relay::Id16;
using relay::Key32;

struct HttpReply {
  int status = 0;  // 0: the exchange failed
  Bytes body;
};

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Http sends raw requests to the relay on one kept-alive connection.
class Http {
 public:
  explicit Http(const TestRelay& relay) : cli_("127.0.0.1", relay.port()) {
    cli_.set_keep_alive(true);
    cli_.set_tcp_nodelay(true);
    cli_.set_read_timeout(10, 0);
  }
  httplib::Client& client() { return cli_; }

  HttpReply send(const std::string& method, const std::string& path,
                 std::optional<Bytes> body = std::nullopt,
                 std::optional<std::string> authorization = std::nullopt) {
    httplib::Headers h;
    if (authorization) h.emplace("authorization", *authorization);
    httplib::Result r{nullptr, httplib::Error::Unknown};
    std::string b = body ? S(*body) : std::string();
    const char* ct = "application/octet-stream";
    if (method == "GET") {
      r = cli_.Get(path, h);
    } else if (method == "POST") {
      r = body ? cli_.Post(path, h, b, ct) : cli_.Post(path, h);
    } else if (method == "PUT") {
      r = body ? cli_.Put(path, h, b, ct) : cli_.Put(path, h, "", nullptr);
    } else {
      r = body ? cli_.Delete(path, h, b, ct) : cli_.Delete(path, h);
    }
    if (!r) return {};
    return HttpReply{r->status, B(r->body)};
  }
  HttpReply get(const std::string& path, std::optional<std::string> auth = std::nullopt) {
    return send("GET", path, std::nullopt, std::move(auth));
  }

 private:
  httplib::Client cli_;
};

inline std::string bearer(const Key32& k) { return "Bearer " + hex_encode(k); }

// refusal is the exact body of a refusal with a code, read back from a reply
// by its first two bytes (version and code) only.
inline int refusal_code(const HttpReply& r) {
  if (r.body.size() < 2 || r.body[0] != 0x01) return -1;
  return r.body[1];
}

// Identity is a user's identity with one device, made from a fixed seed
// byte so that runs are repeatable.
struct Identity {
  crypto::Ed25519KeyPair key;
  Id16 device{};
  Key32 x25519{};
  std::string username;

  Identity(uint8_t seed, std::string name)
      : key(crypto::Ed25519KeyPair::from_seed(make_seed(seed))), username(std::move(name)) {
    device.fill(seed);
    x25519.fill(static_cast<uint8_t>(seed ^ 0x5a));
  }
  Identity(const Identity&) = delete;

  static crypto::Ed25519Seed make_seed(uint8_t b) {
    std::array<uint8_t, 32> s;
    s.fill(b);
    return crypto::Ed25519Seed(std::span<const uint8_t, 32>(s));
  }
  const Key32& id() const { return key.public_key(); }
  std::string hex() const { return hex_encode(id()); }

  relay::SignedDeviceCert cert(const Id16& dev) const {
    relay::DeviceCert c;
    c.identity_key = id();
    c.device_id = dev;
    c.olm_identity_key.fill(0x11);
    c.olm_signing_key.fill(0x22);
    c.issued_at_ms = 1'700'000'000'000;
    return records::sign_record(records::label::kDeviceCert, c, key);
  }
  relay::SignedRegistration registration(const Key32& relay_id) const {
    return registration_for(relay_id, device);
  }
  relay::SignedRegistration registration_for(const Key32& relay_id, const Id16& dev) const {
    relay::Registration r;
    r.identity_key = id();
    r.x25519_key = x25519;
    r.relay_id = relay_id;
    r.device_cert = cert(dev);
    r.username = *relay::Username::from_decoded(username);
    r.registered_at = 1'700'000'000'000;
    return records::sign_record(records::label::kRegistration, r, key);
  }
  relay::SignedProfileCard card(const std::string& display = "Someone",
                                std::optional<std::string> name = std::nullopt) const {
    relay::ProfileCard c;
    c.identity_key = id();
    c.username = *relay::Username::from_decoded(name.value_or(username));
    c.x25519_key = x25519;
    c.display_name = display;
    return records::sign_record(records::label::kProfile, c, key);
  }

  // sign_in registers (when asked) and runs challenge and verify for dev.
  Key32 sign_in(Http& http, const TestRelay& relay, bool do_register = true) {
    return sign_in_device(http, relay, device, do_register);
  }
  Key32 sign_in_device(Http& http, const TestRelay& relay, const Id16& dev, bool do_register) {
    if (do_register) {
      auto r = http.send("POST", "/v1/accounts", registration_for(relay.relay_id(), dev).to_versioned());
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, Bytes{0x01});
    }
    auto ch = http.send("POST", "/v1/auth/challenge",
                        relay::AuthChallengeRequest{id(), dev}.to_versioned());
    EXPECT_EQ(ch.status, 200);
    auto reply = relay::AuthChallengeReply::from_versioned(ch.body);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    relay::AuthChallenge a{id(), dev, reply->relay_id, reply->challenge, reply->expires_at_ms};
    auto v = http.send("POST", "/v1/auth/verify",
                       records::sign_record(records::label::kAuthChallenge, a, key).to_versioned());
    EXPECT_EQ(v.status, 200);
    auto session = relay::RelaySession::from_versioned(v.body);
    EXPECT_TRUE(session.has_value());
    return session ? session->token : Key32{};
  }
};

// start_relay starts a relay on a free port in a temporary folder.
inline std::unique_ptr<TestRelay> start_relay(Options options = {}) {
  auto r = TestRelay::start(std::move(options));
  if (!r) {
    ADD_FAILURE() << r.error();
    return nullptr;
  }
  return std::move(r).value();
}

}  // namespace orv::test_relay::testing
