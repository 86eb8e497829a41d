// The route strip's command through the command bridge: two real desktops
// on the test relay over 127.0.0.1, friends and Mutual Trusted Friends
// through the page's own commands, with in-memory peer links.
#include "desktop/commands/trust/room_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>

#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/testing/fake_peer_transport.h"
#include "core/engine/state/trust/trust_ops.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

const std::string kBadRoom = R"({"code":7,"kind":"invalid_input","message":"invalid room","field":null})";

// The text is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string room_arg(std::string_view hex) { return R"({"room":")" + std::string(hex) + R"("})"; }

// RelayedLink: an open link whose path runs through a relay server.
class RelayedLink final : public transport::PeerLink {
 public:
  explicit RelayedLink(records::Key32 remote) : remote_(remote) {}
  records::Key32 remote_key() const override { return remote_; }
  bool path_is_relayed() const override { return true; }
  void close(std::string_view) override { closed_ = true; }
  bool is_closed() const override { return closed_; }

 private:
  records::Key32 remote_;
  // Atomic, because is_closed may be asked on one thread while another calls close; no lock guards
  // this class.
  std::atomic<bool> closed_{false};
};

// RouteDesks: the owner and Bob, friends, with in-memory endpoints.
struct RouteDesks : AdminWorld {
  // Friendship needs both mailbox passes: Bob's brings in the request he then accepts, and the
  // owner's brings in the acceptance. Only then is the room id asked for. Failures show as EXPECT,
  // since GoogleTest's fatal assertions cannot stand in a constructor.
  RouteDesks() {
    for (Desk* d : {&owner, &bob}) engine_of(*d)->set_transport_binder(std::make_shared<engine::testing::FakeBinder>());
    EXPECT_EQ(owner.call("send_friend_request", R"({"username":"bob_1"})").rfind("ok ", 0), 0u);
    pass(bob);
    EXPECT_EQ(bob.call("accept_friend_request", R"({"identity":")" + owner_identity + R"("})").rfind("ok ", 0), 0u);
    pass(owner);
    const std::string reply = owner.call("dm_room", R"({"friend":")" + bob_identity + R"("})");
    EXPECT_EQ(reply.rfind("ok \"", 0), 0u) << reply;
    // The reply is ok, a space, a quote, then the id, so the 32 hex digits start at offset 4.
    dm = reply.substr(4, 32);
  }
  // Dereferences the result unchecked, so the desk must have an engine; a desk made without a
  // relay must not be passed here.
  static EngineHandle engine_of(Desk& d) { return *current_engine(*d.w.state); }
  // A failed ASSERT leaves only this function; the calling test carries on with the failure
  // recorded.
  static void pass(Desk& d) { ASSERT_TRUE(engine::process_inbox(*engine_of(d)).has_value()); }
  // The guard must live until the key has been read, as the session it unlocks is used under that
  // lock. The vault must be unlocked, because the session is dereferenced without a check.
  static records::Key32 endpoint_of(Desk& d) {
    EngineHandle e = engine_of(d);
    engine::SessionGuard guard = e->lock_session();
    return engine::ensure_transport(*e, **e->unlocked_session(guard))->endpoint_key;
  }
  // Runs request, Bob's pass, accept, owner's pass; each side learns of the other's step only
  // through its own pass. Bob makes no pass after his accept, so "mutual" is checked on the
  // owner's side alone.
  void become_trusted() {
    auto peer = [](const std::string& hex) { return R"({"peer":")" + hex + R"("})"; };
    EXPECT_EQ(owner.call("request_trusted_friend", peer(bob_identity)), R"(ok "outgoingPending")");
    clock.advance(1);
    pass(bob);
    EXPECT_EQ(bob.call("accept_trusted_friend", peer(owner_identity)), R"(ok "awaitingReciprocation")");
    clock.advance(1);
    pass(owner);
    EXPECT_EQ(owner.call("trust_state", peer(bob_identity)), R"(ok "mutual")");
  }
  // Puts the link straight into the owner's hub, so no dialling takes place and the test decides
  // which links exist.
  void link(std::shared_ptr<transport::PeerLink> l) {
    EngineHandle e = engine_of(owner);
    engine::SessionGuard guard = e->lock_session();
    (**e->unlocked_session(guard)).transport_hub()->register_link(std::move(l));
  }
  std::string dm;
};

TEST(RoomTransportCommand, AnUnreadableRoomIsRefusedBeforeAnythingElse) {
  const std::string ok_hex(32, 'a');
  struct Case {
    const char* why;
    std::string room;
  };
  // Every row but the one with "g" has a wrong length; that one keeps 32 characters, so only the
  // digit check can refuse it.
  const Case cases[] = {
      {"31 digits", ok_hex.substr(1)},
      {"33 digits", ok_hex + "a"},
      {"a letter that is no hex digit", ok_hex.substr(1) + "g"},
      {"an identity's 64 digits", std::string(64, 'a')},
      {"empty", ""},
  };
  Desk bare;  // no relay configured
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(bare.call("room_transport", room_arg(c.room)), "err " + kBadRoom);
  }
  // The same desk with a readable id gets the next error in line, which shows that the refusals
  // above came from the parser and not from the absent engine.
  EXPECT_EQ(bare.call("room_transport", room_arg(ok_hex)), "err " + kNotConfigured);
}

TEST(RoomTransportCommand, AFriendsDirectRoomThroughTrustAndLinks) {
  RouteDesks w;
  Desk& o = w.owner;
  EXPECT_EQ(o.call("room_transport", room_arg(w.dm)), R"(ok {"type":"relayed"})") << "a friend without trust";
  // This id is well formed and passes the parser, so the refusal comes from the engine, though the
  // page sees the same text for both.
  EXPECT_EQ(o.call("room_transport", room_arg(std::string(32, '0'))), "err " + kBadRoom) << "a room nobody knows";

  w.become_trusted();
  EXPECT_EQ(o.call("room_transport", room_arg(w.dm)), R"(ok {"type":"relayed"})") << "trusted, no link";
  // Both links below carry Bob's endpoint key, which is how they count as links to him.
  const records::Key32 endpoint = RouteDesks::endpoint_of(w.bob);
  auto direct = std::make_shared<engine::testing::FakePeerLink>(endpoint);
  w.link(direct);
  EXPECT_EQ(o.call("room_transport", room_arg(w.dm)), R"(ok {"type":"direct"})");
  std::string upper = w.dm;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(o.call("room_transport", room_arg(upper)), R"(ok {"type":"direct"})") << "either case";
  // The direct link is still open when this one is registered, so the changed answer shows that
  // the relayed link now decides. The cap of 52428800 bytes is 50 x 1024 x 1024.
  auto relayed = std::make_shared<RelayedLink>(endpoint);
  w.link(relayed);
  EXPECT_EQ(o.call("room_transport", room_arg(w.dm)), R"(ok {"type":"fellBack","capBytes":52428800})");
  // Both links have to close, since one left open could still set the route. Trust stays mutual,
  // so "relayed" here comes from the lack of an open link.
  direct->peer_closes();
  relayed->close("test");
  EXPECT_EQ(o.call("room_transport", room_arg(w.dm)), R"(ok {"type":"relayed"})") << "every link closed";

  // Locking leaves the engine handle in place: a readable id now gets the locked error rather than
  // not_configured, while "zz" is still refused by the parser.
  EXPECT_EQ(o.call("lock_session"), "ok null");
  EXPECT_EQ(o.call("room_transport", room_arg(w.dm)), "err " + kLocked);
  EXPECT_EQ(o.call("room_transport", room_arg("zz")), "err " + kBadRoom) << "the room is read first";
}

}  // namespace
}  // namespace orv::desktop
