// AdminWorld for the owner's commands end to end: real desktop states and
// engines, each driven through the command bridge, on one test relay over
// 127.0.0.1 that names one of them its owner; and the page errors the tests
// expect.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"
#include "desktop/bridge/bridge.h"
#include "desktop/json/json.h"
#include "desktop/state/testing/state_fixture.h"
#include "test-relay/test_relay.h"

namespace orv::desktop::testing {

using bridge::Bridge;
using bridge::Reply;
using test_relay::FaultMode;
using test_relay::RouteId;

inline const std::string kOwnerRefusal =
    R"({"code":1010,"kind":"relay_seat_limit","message":"the relay refused the request: 10","field":null})";
inline const std::string kBadUsername =
    R"({"code":7,"kind":"invalid_input","message":"invalid username","field":"username"})";
inline const std::string kBadAnnouncement =
    R"({"code":7,"kind":"invalid_input","message":"invalid announcement","field":null})";
inline const std::string kLocked = R"({"code":3,"kind":"locked","message":"the vault is locked","field":null})";
inline const std::string kNotConfigured =
    R"({"code":2001,"kind":"not_configured","message":"no relay is configured yet","field":null})";
inline const std::string kRelayInternal =
    R"({"code":1013,"kind":"relay_internal","message":"the relay refused the request: Internal","field":null})";
inline const std::string kUnreachable =
    R"({"code":8,"kind":"relay_unreachable","message":"the relay could not be reached","field":null})";
inline const std::string kUnauthorized =
    R"({"code":1001,"kind":"relay_unauthorized","message":"the relay refused the request: Unauthorized","field":null})";

inline std::string text_of(const Reply& r) { return (r.resolved ? "ok " : "err ") + r.json; }

inline std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Answer is one asynchronous invoke's reply, once it has come.
class Answer {
 public:
  void set(Reply r) {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = std::move(r);
    cv_.notify_all();
  }
  bool arrived() {
    std::lock_guard<std::mutex> l(mu_);
    return reply_.has_value();
  }
  Reply wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return reply_.has_value(); });
    return *reply_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Reply> reply_;
};

// Desk is one installation of the desktop: its state, a task pool and the
// bridge over them. The pool is declared after what its tasks touch.
struct Desk {
  StateWorld w;
  std::shared_ptr<conc::TaskPool> tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  Bridge bridge{w.state, tasks, nullptr, nullptr, nullptr};

  std::string call(std::string_view name, std::string_view payload = "{}") {
    return text_of(bridge.invoke(name, bridge::Payload(payload)));
  }
  std::shared_ptr<Answer> start(std::string_view name, std::string_view payload = "{}") {
    auto answer = std::make_shared<Answer>();
    EXPECT_TRUE(bridge.dispatch(bridge::Invoke{std::string(name), bridge::Payload(payload),
                                               [answer](bool ok, dto::WipedText json) {
                                                 answer->set(Reply{ok, std::string(json.view())});
                                               }}));
    return answer;
  }
};

// AdminWorld: the relay names "Boss_1" its owner; the owner's and Bob's
// installations are signed up on it. The relay's clock is a test clock set
// to the present, so that session expiries read the same on both sides.
struct AdminWorld {
  AdminWorld() {
    test_relay::Options o;
    o.clock = &clock;
    o.owner_username = "boss_1";
    auto started = test_relay::TestRelay::start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    relay = std::move(started).value();
    const auto id = relay->relay_id();
    const std::string config = R"({"config":{"relayUrl":")" + relay->base_url() + R"(","relayId":")" +
                               hex_encode(ByteView(id.data(), id.size())) +
                               R"(","sfu":null,"autoCheckUpdates":true}})";
    for (Desk* d : {&owner, &bob}) EXPECT_EQ(d->call("save_config", config), "ok null");
    owner_identity = sign_up(owner, "boss", "Boss_1");
    bob_identity = sign_up(bob, "bob", "Bob_1");
    // An installation's first account request after the sign-up
    // authenticates its device; later ones reuse that session, so each test
    // can count the authentications its own steps cause.
    EXPECT_EQ(owner.call("admin_suspended"), "ok []");
    EXPECT_EQ(bob.call("admin_suspended"), "err " + kOwnerRefusal);
  }

  static std::string sign_up(Desk& d, const std::string& account, const std::string& username) {
    Reply up = d.bridge.invoke("sign_up", bridge::Payload(R"({"accountName":")" + account + R"(","username":")" +
                                                          username + R"(","password":"correct horse"})"));
    EXPECT_TRUE(up.resolved) << up.json;
    auto parsed = json::parse(up.json);
    if (!parsed) return {};
    const json::Member* session = parsed->find("session");
    if (session == nullptr) return {};
    const json::Member* identity = session->value.find("identity");
    return identity ? identity->value.text : std::string();
  }

  uint64_t requests(RouteId route) const { return relay->requests(route); }
  uint64_t authentications() const { return relay->requests(RouteId::kPostAuthChallenge); }

  // body_of_last is the body of the last request the relay received on route.
  Bytes body_of_last(RouteId route) const {
    Bytes out;
    for (const auto& r : relay->recorded_requests()) {
      if (r.route == route) out = r.body;
    }
    return out;
  }

  // announcement_in_info is the announcement member of the relay's
  // description as probe_relay shows it.
  std::string announcement_in_info(Desk& d) const {
    const std::string probe = d.call("probe_relay", R"({"url":")" + relay->base_url() + "\"}");
    const size_t at = probe.find("\"announcement\":");
    if (probe.rfind("ok ", 0) != 0 || at == std::string::npos) return "probe failed: " + probe;
    return probe.substr(at + 15, probe.size() - at - 16);
  }

  TestClock clock{SystemClock::instance().now_unix_ms()};
  std::unique_ptr<test_relay::TestRelay> relay;
  Desk owner;
  Desk bob;
  std::string owner_identity;
  std::string bob_identity;
};

}  // namespace orv::desktop::testing
