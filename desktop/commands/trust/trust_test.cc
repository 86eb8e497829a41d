// The Trusted Friend commands through the command bridge on the test relay,
// with in-memory peer transports: the page's records and errors exactly as
// the page receives them.
#include "desktop/commands/trust/trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/fake_peer_transport.h"
#include "core/engine/testing/quic_world.h"
#include "core/engine/state/trust/trust_ops.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

const std::string kBadPeer = R"({"code":7,"kind":"invalid_input","message":"invalid peer","field":null})";
const std::string kBadState = R"({"code":7,"kind":"invalid_input","message":"invalid trust state","field":null})";

std::string peer_arg(std::string_view hex) { return R"({"peer":")" + std::string(hex) + R"("})"; }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// TrustDesks: the owner's and Bob's installations with fake endpoints.
struct TrustDesks : AdminWorld {
  TrustDesks() {
    for (Desk* d : {&owner, &bob}) engine_of(*d)->set_transport_binder(std::make_shared<engine::testing::FakeBinder>());
  }
  static EngineHandle engine_of(Desk& d) { return *current_engine(*d.w.state); }
  template <typename F>
  static void with_session(Desk& d, F&& f) {
    EngineHandle e = engine_of(d);
    engine::SessionGuard guard = e->lock_session();
    f(**e->unlocked_session(guard));
  }
  static records::Key32 endpoint_of(Desk& d) {
    records::Key32 key{};
    with_session(d, [&](engine::UnlockedSession& s) {
      key = engine::ensure_transport(*engine_of(d), s)->endpoint_key;
    });
    return key;
  }
  // pass runs one mailbox pass, as the desktop's inbox loop does.
  static void pass(Desk& d) { ASSERT_TRUE(engine::process_inbox(*engine_of(d)).has_value()); }
};

// One case of a command with a `peer` that is not 64 hex digits: refused
// before the engine is looked for.
TEST(TrustCommands, AnUnreadablePeerIsRefusedBeforeAnythingElse) {
  const std::string ok_hex(64, 'a');
  struct Case {
    const char* why;
    std::string peer;
  };
  const Case cases[] = {
      {"63 digits", ok_hex.substr(1)},
      {"65 digits", ok_hex + "a"},
      {"a letter that is no hex digit", ok_hex.substr(1) + "g"},
      {"space around it", " " + ok_hex.substr(1)},
      {"empty", ""},
  };
  Desk bare;  // no relay configured
  for (const char* command : {"request_trusted_friend", "accept_trusted_friend", "revoke_trusted_friend",
                              "trust_state", "connect_trusted_friend"}) {
    SCOPED_TRACE(command);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      EXPECT_EQ(bare.call(command, peer_arg(c.peer)), "err " + kBadPeer);
    }
    EXPECT_EQ(bare.call(command, peer_arg(ok_hex)), "err " + kNotConfigured);
  }
  EXPECT_EQ(bare.call("pending_trust_requests"), "err " + kNotConfigured);
}

TEST(TrustCommands, TheHandshakeThroughTheBridge) {
  TrustDesks w;
  const std::string owner = w.owner_identity;
  const std::string bob = w.bob_identity;
  Desk& o = w.owner;
  Desk& b = w.bob;

  EXPECT_EQ(o.call("trust_state", peer_arg(bob)), R"(ok "none")");
  EXPECT_EQ(o.call("trust_state", peer_arg(owner)), R"(ok "none")") << "the own identity";
  EXPECT_EQ(o.call("request_trusted_friend", peer_arg(owner)), "err " + kBadState);
  EXPECT_EQ(o.call("accept_trusted_friend", peer_arg(bob)), "err " + kBadState) << "nothing to accept";
  EXPECT_EQ(o.call("pending_trust_requests"), "ok []");

  // Upper-case hex names the same peer; asking again is allowed.
  EXPECT_EQ(o.call("request_trusted_friend", peer_arg(upper(bob))), R"(ok "outgoingPending")");
  EXPECT_EQ(o.call("request_trusted_friend", peer_arg(bob)), R"(ok "outgoingPending")");
  EXPECT_EQ(o.call("trust_state", peer_arg(upper(bob))), R"(ok "outgoingPending")");

  w.clock.advance(1);
  TrustDesks::pass(b);
  EXPECT_EQ(b.call("pending_trust_requests"),
            R"(ok [{"peer":")" + owner + R"(","exposesIp":true,"textKey":"trust.consent.exposes_ip_permanently"}])");
  EXPECT_EQ(b.call("trust_state", peer_arg(owner)), R"(ok "incomingPending")");
  EXPECT_EQ(b.call("request_trusted_friend", peer_arg(owner)), "err " + kBadState) << "asking does not accept";
  EXPECT_EQ(b.call("accept_trusted_friend", peer_arg(owner)), R"(ok "awaitingReciprocation")");
  // A second answer (from this screen, or after another device of the
  // account answered) keeps the first and sends nothing.
  EXPECT_EQ(b.call("accept_trusted_friend", peer_arg(owner)), R"(ok "awaitingReciprocation")") << "a second time";
  EXPECT_EQ(b.call("pending_trust_requests"), "ok []");

  w.clock.advance(1);
  TrustDesks::pass(o);
  EXPECT_EQ(o.call("trust_state", peer_arg(bob)), R"(ok "mutual")");
  w.clock.advance(1);
  TrustDesks::pass(b);
  EXPECT_EQ(b.call("trust_state", peer_arg(owner)), R"(ok "mutual")");

  // With the relay unreachable, revoking still ends trust here at once and
  // closes the open link to Bob's endpoint.
  auto link = std::make_shared<engine::testing::FakePeerLink>(TrustDesks::endpoint_of(b));
  TrustDesks::with_session(o, [&](engine::UnlockedSession& s) {
    ASSERT_TRUE(s.transport_hub()->is_allowed(link->remote_key()));
    s.transport_hub()->register_link(link);
  });
  w.relay->set_fault(RouteId::kPostMailboxRequest, FaultMode::dropped_connection());
  EXPECT_EQ(o.call("revoke_trusted_friend", peer_arg(bob)), "ok null");
  EXPECT_EQ(o.call("trust_state", peer_arg(bob)), R"(ok "none")");
  EXPECT_EQ(link->close_reason(), "trust revoked");
  w.relay->clear_fault(RouteId::kPostMailboxRequest);
  EXPECT_EQ(o.call("revoke_trusted_friend", peer_arg(bob)), "ok null") << "no entry: still answered null";
  w.clock.advance(1);
  TrustDesks::pass(b);
  EXPECT_EQ(b.call("trust_state", peer_arg(owner)), R"(ok "none")");

  EXPECT_EQ(o.call("lock_session"), "ok null");
  for (const char* command : {"request_trusted_friend", "accept_trusted_friend", "revoke_trusted_friend",
                              "trust_state"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(o.call(command, peer_arg(bob)), "err " + kLocked);
    EXPECT_EQ(o.call(command, peer_arg("zz")), "err " + kBadPeer) << "the peer is read first";
  }
  EXPECT_EQ(o.call("pending_trust_requests"), "err " + kLocked);
}

// QuicDesks: the owner's and Bob's installations on real QUIC endpoints on
// loopback.
struct QuicDesks : AdminWorld {
  QuicDesks() {
    for (Desk* d : {&owner, &bob}) {
      TrustDesks::engine_of(*d)->set_transport_binder(std::make_shared<engine::testing::LoopbackBinder>());
    }
  }
};

// next_transport waits, at most a generous limit, for the next
// TransportChanged and renders it ("none" when none came).
std::string next_transport(conc::Subscription<engine::EngineEvent>& sub, const records::Id16& dm) {
  const conc::Deadline deadline = conc::deadline_after(std::chrono::seconds(60));
  for (;;) {
    auto got = sub.recv(deadline);
    if (!got) return "none";
    const auto* e = std::get_if<engine::EngineEvent>(&*got);
    if (e == nullptr) continue;
    if (const auto* t = std::get_if<engine::event::TransportChanged>(e)) {
      return std::string(t->room == dm ? "dm " : "other ") + (t->route == engine::RoomRoute::kDirect ? "direct" : "relayed");
    }
  }
}

TEST(TrustCommands, ConnectTrustedFriendLinksOverQuicAndStartsTheAcceptLoop) {
  QuicDesks w;
  Desk& o = w.owner;
  Desk& b = w.bob;
  const std::string owner = w.owner_identity;
  const std::string bob = w.bob_identity;
  const std::string not_trusted =
      R"({"code":7,"kind":"invalid_input","message":"invalid not a trusted friend","field":null})";

  EXPECT_EQ(o.call("connect_trusted_friend", peer_arg(bob)), "err " + not_trusted);
  EXPECT_FALSE(accept_loop_running(*o.w.state)) << "a failed connect starts nothing";

  // Friends first, so that the two share a direct-message room.
  ASSERT_EQ(o.call("send_friend_request", R"({"username":"bob_1"})").rfind("ok ", 0), 0u);
  w.clock.advance(1);
  TrustDesks::pass(b);
  ASSERT_EQ(b.call("accept_friend_request", R"({"identity":")" + owner + R"("})").rfind("ok ", 0), 0u);
  w.clock.advance(1);
  TrustDesks::pass(o);

  EXPECT_EQ(o.call("request_trusted_friend", peer_arg(bob)), R"(ok "outgoingPending")");
  w.clock.advance(1);
  TrustDesks::pass(b);
  EXPECT_EQ(b.call("accept_trusted_friend", peer_arg(owner)), R"(ok "awaitingReciprocation")");
  EXPECT_TRUE(accept_loop_running(*b.w.state)) << "the accept started Bob's loop on his running endpoint";
  w.clock.advance(1);
  TrustDesks::pass(o);
  w.clock.advance(1);
  TrustDesks::pass(b);
  EXPECT_EQ(o.call("trust_state", peer_arg(bob)), R"(ok "mutual")");
  EXPECT_EQ(b.call("trust_state", peer_arg(owner)), R"(ok "mutual")");

  auto owner_key = *records::parse_hex32(owner);
  auto bob_key = *records::parse_hex32(bob);
  const records::Id16 dm = engine::rooms::dm_room_id(owner_key, bob_key);
  auto owner_events = engine::subscribe_engine_events(*TrustDesks::engine_of(o));
  auto bob_events = engine::subscribe_engine_events(*TrustDesks::engine_of(b));

  EXPECT_EQ(o.call("connect_trusted_friend", peer_arg(upper(bob))), R"(ok "direct")");
  EXPECT_TRUE(accept_loop_running(*o.w.state));
  EXPECT_EQ(next_transport(owner_events, dm), "dm direct");
  // Bob's loop took the link on its own thread and announced the room.
  EXPECT_EQ(next_transport(bob_events, dm), "dm direct");

  // And back: the owner's loop, started by the connect, takes Bob's link.
  EXPECT_EQ(b.call("connect_trusted_friend", peer_arg(owner)), R"(ok "direct")");
  auto open_links = [](Desk& d) {
    size_t n = 0;
    TrustDesks::with_session(d, [&](engine::UnlockedSession& s) {
      for (const auto& l : s.transport_hub()->links()) n += l->is_closed() ? 0 : 1;
    });
    return n;
  };
  EXPECT_EQ(open_links(b), 2u);

  // Locking ends the loop.
  EXPECT_EQ(o.call("lock_session"), "ok null");
  EXPECT_FALSE(accept_loop_running(*o.w.state));
  EXPECT_EQ(o.call("connect_trusted_friend", peer_arg(bob)), "err " + kLocked);
}

}  // namespace
}  // namespace orv::desktop
