// The call commands through the command bridge, between real desktops on
// the test relay and the test call server over 127.0.0.1: the order of
// their checks and their exact errors, set-ups cancelled or failing, a call
// between two friends from start to leave, a call server lost after its
// Welcome, and a call left by an identity switch or the program's close.
#include "desktop/commands/calls/calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/calls/sframe.h"
#include "core/crypto/ed25519.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/records/base64.h"
#include "core/records/signing.h"
#include "desktop/commands/admin/testing/admin_world.h"
#include "desktop/dto/event.h"
#include "test-sfu/test_sfu.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the desks and expected errors
using records::Id16;

std::string invalid(std::string_view field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + std::string(field) + R"(","field":null})";
}
const std::string kInvalidCall = invalid("call");
const std::string kNoSfu =
    R"(err {"code":2001,"kind":"not_configured","message":"no SFU is configured, so calls are off","field":null})";

std::string in_room(const std::string& room) { return R"({"room":")" + room + "\"}"; }
std::string voice(const std::string& room, bool muted) {
  return R"({"room":")" + room + R"(","muted":)" + (muted ? "true" : "false") +
         R"(,"deafened":false,"speaking":true})";
}

std::string config_json(const test_relay::TestRelay& relay, const std::string& sfu) {
  const auto id = relay.relay_id();
  return R"({"config":{"relayUrl":")" + relay.base_url() + R"(","relayId":")" +
         hex_encode(ByteView(id.data(), id.size())) + R"(","sfu":)" + sfu + R"(,"autoCheckUpdates":true}})";
}

// CallPair: Alice and Bob, friends on one test relay, each on a desktop of
// their own configured for the one test call server.
struct CallPair {
  CallPair() {
    test_relay::Options o;
    o.clock = clock.get();
    auto started = test_relay::TestRelay::start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    relay = std::move(started).value();
    test_sfu::Options so;
    so.relay_id = relay->relay_id();
    so.clock = clock.get();
    auto sfu_started = test_sfu::TestSfu::start(std::move(so));
    if (!sfu_started) {
      ADD_FAILURE() << sfu_started.error();
      std::abort();
    }
    sfu = std::move(sfu_started).value();
    sfu_json = R"({"addr":")" + sfu->addr() + R"(","certDerB64":")" + records::base64_encode(sfu->cert_der()) + "\"}";
    for (Desk* d : {&alice, &bob}) EXPECT_EQ(d->call("save_config", config_json(*relay, sfu_json)), "ok null");
    alice_hex = AdminWorld::sign_up(alice, "alice", "Alice_1");
    bob_hex = AdminWorld::sign_up(bob, "bob", "Bob_1");
    EXPECT_EQ(alice.call("send_friend_request", R"({"username":"bob_1"})").rfind("ok ", 0), 0u);
    pass(bob);
    EXPECT_EQ(bob.call("accept_friend_request", R"({"identity":")" + alice_hex + R"("})").rfind("ok ", 0), 0u);
    pass(alice);
    const std::string reply = alice.call("dm_room", R"({"friend":")" + bob_hex + R"("})");
    room = reply.size() > 5 ? reply.substr(4, reply.size() - 5) : std::string();
    for (Desk* d : {&alice, &bob}) events[d] = std::make_unique<engine::EngineEventSubscription>(
        engine::subscribe_engine_events(*d->w.engine()));
  }

  static void pass(Desk& d) {
    auto r = engine::process_inbox(*d.w.engine());
    ASSERT_TRUE(r) << r.error().display();
  }

  // call_events are the `call` events d's page was sent since the last
  // look, as the page reads them.
  std::vector<std::string> call_events(Desk& d) {
    std::vector<std::string> out;
    for (;;) {
      auto got = events[&d]->try_recv();
      if (!got) return out;
      auto* e = std::get_if<0>(&*got);
      if (e == nullptr || !std::holds_alternative<engine::event::Call>(*e)) continue;
      out.push_back(dto::event_json(dto::event_dto_from_engine(std::move(*e))));
    }
  }
  static std::string type_of(const std::string& event) {
    const std::string key = R"("event":{"type":")";
    const size_t at = event.find(key);
    if (at == std::string::npos) return event;
    return event.substr(at + key.size(), event.find('"', at + key.size()) - at - key.size());
  }
  std::vector<std::string> call_types(Desk& d) {
    std::vector<std::string> out;
    for (const std::string& e : call_events(d)) out.push_back(type_of(e));
    return out;
  }

  bool claimed(Desk& d) {
    engine::CallStateGuard s(d.w.engine()->call_area());
    return s->join_claim.has_value();
  }
  uint64_t slot(Desk& d) {
    engine::CallStateGuard s(d.w.engine()->call_area());
    return s->active ? s->active->own_slot : 0;
  }
  uint64_t requests(RouteId r) const { return relay->requests(r); }

  // The relay and the call server share one clock, so that the tokens the
  // one issues are in time for the other.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(SystemClock::instance().now_unix_ms());
  std::unique_ptr<test_relay::TestRelay> relay;
  std::unique_ptr<test_sfu::TestSfu> sfu;
  std::string sfu_json;
  Desk alice;
  Desk bob;
  std::string alice_hex, bob_hex, room;
  std::map<Desk*, std::unique_ptr<engine::EngineEventSubscription>> events;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CallCommands, ARoomThatIsNot32HexDigitsIsRefusedFirst) {
  Desk bare;  // no configuration and no engine
  const std::string good(32, 'a');
  const std::vector<std::string> bad = {good.substr(1), good + "a", good.substr(1) + "g"};
  for (const char* command : {"start_call", "join_call", "leave_call"}) {
    for (const std::string& room : bad) {
      SCOPED_TRACE(std::string(command) + " " + room);
      EXPECT_EQ(bare.call(command, in_room(room)), invalid("room"));
    }
  }
  for (const std::string& room : bad) EXPECT_EQ(bare.call("set_voice_state", voice(room, true)), invalid("room"));
  EXPECT_EQ(bare.call("start_call", in_room(upper(good))), "err " + kNotConfigured) << "upper case reads";
  for (const char* command : {"join_call", "leave_call"}) {
    EXPECT_EQ(bare.call(command, in_room(good)), "err " + kNotConfigured) << command;
  }
  EXPECT_EQ(bare.call("current_call"), "err " + kNotConfigured);
  EXPECT_EQ(bare.call("call_participants"), "err " + kNotConfigured);
}

TEST(CallCommands, ChecksComeInTheirOrderWithTheirExactErrors) {
  CallPair p;
  Desk& a = p.alice;
  auto engine = a.w.engine();
  const std::string other_room(32, 'b');

  // The configuration is looked at before the engine: with no call server
  // saved, start_call is off however the engine stands.
  {
    conc::WriteLock l(a.w.state->config_mu);
    a.w.state->config->sfu.reset();
  }
  EXPECT_EQ(a.call("start_call", in_room(p.room)), kNoSfu);
  {
    conc::WriteLock l(a.w.state->config_mu);
    a.w.state->config->sfu = SfuConfig{p.sfu->addr(), ""};
  }
  EXPECT_EQ(a.call("start_call", in_room(p.room)),
            R"(err {"code":2002,"kind":"config_invalid","message":"the SFU certificate is empty","field":null})");
  {
    conc::WriteLock l(a.w.state->config_mu);
    a.w.state->config->sfu = SfuConfig{"LOCALHOST:4433", records::base64_encode(p.sfu->cert_der())};
  }
  engine->set_sfu_config(engine::SfuSettings{"localhost:4433", p.sfu->cert_der()});
  EXPECT_EQ(a.call("start_call", in_room(p.room)), invalid("sfu")) << "letter case counts";
  ASSERT_EQ(a.call("save_config", config_json(*p.relay, p.sfu_json)), "ok null");

  // Locked: the session's error and no claim; unlocked again it goes on.
  EXPECT_EQ(a.call("lock_session"), "ok null");
  EXPECT_EQ(a.call("start_call", in_room(p.room)), "err " + kLocked);
  EXPECT_FALSE(p.claimed(a));
  EXPECT_EQ(a.call("current_call"), "ok null") << "no unlocked engine needed";
  EXPECT_EQ(a.call("call_participants"), "ok []");
  EXPECT_EQ(a.call("unlock_vault", R"({"password":"correct horse"})").rfind("ok ", 0), 0u);

  // A room that allows no call releases the claim: another room starts.
  EXPECT_EQ(a.call("start_call", in_room(other_room)), invalid("room"));
  EXPECT_FALSE(p.claimed(a));

  // A token that does not verify is fetched after the Invite, which stays
  // posted; no claim is left and nothing reached the call server.
  const uint64_t deliveries = p.requests(RouteId::kPostMailboxDelivery);
  records::RoomToken body;
  body.relay_id = p.relay->relay_id();
  body.room = *records::parse_hex16(p.room);
  body.slot = 1;
  const records::SignedRoomToken forged =
      records::sign_record(records::label::kRoomToken, body, *crypto::Ed25519KeyPair::generate());
  p.relay->set_fault(RouteId::kPostRoomToken, FaultMode::raw_body(records::encode_versioned(forged)));
  EXPECT_EQ(a.call("start_call", in_room(upper(p.room))),
            R"(err {"code":9,"kind":"relay_untrusted","message":"the relay is not the one this app is configured for, or sent data that does not verify","field":null})");
  p.relay->clear_fault(RouteId::kPostRoomToken);
  EXPECT_GT(p.requests(RouteId::kPostMailboxDelivery), deliveries) << "the Invite went out";
  EXPECT_FALSE(p.claimed(a));
  EXPECT_EQ(p.sfu->connection_count(), 0u);

  // Other ends of a call that is not there.
  EXPECT_EQ(a.call("leave_call", in_room(p.room)), kInvalidCall);
  EXPECT_EQ(a.call("set_voice_state", voice(p.room, true)), kInvalidCall);
}

TEST(CallCommands, JoinCallNeedsTheEnginesServerAndAFreshInvite) {
  CallPair p;
  Desk& b = p.bob;
  auto engine = b.w.engine();
  const Id16 room = *records::parse_hex16(p.room);

  engine->set_sfu_config(std::nullopt);
  EXPECT_EQ(b.call("lock_session"), "ok null");
  EXPECT_EQ(b.call("join_call", in_room(p.room)), invalid("sfu")) << "before the lock state is looked at";
  EXPECT_EQ(b.call("unlock_vault", R"({"password":"correct horse"})").rfind("ok ", 0), 0u);
  engine->set_sfu_config(engine::SfuSettings{p.sfu->addr(), p.sfu->cert_der()});

  EXPECT_EQ(b.call("join_call", in_room(p.room)), kInvalidCall) << "no invite";
  auto invited = [&](int64_t age_ms) {
    engine::CallStateGuard s(engine->call_area());
    s->rooms[room].invited_at = static_cast<uint64_t>(static_cast<int64_t>(engine->now_ms()) - age_ms);
  };
  // The engines read the system clock, so the ages here stay far from the
  // limit; its exact edge is the engine's own test.
  struct Case {
    const char* why;
    int64_t age_ms;
    bool joins;
  };
  const Case cases[] = {
      {"an invite a minute past the limit", int64_t{engine::kInviteMaxAgeMs} + 60'000, false},
      {"an invite of now", 0, true},
      {"an invite ahead of the clock", -60'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    invited(c.age_ms);
    const std::string answer = b.call("join_call", in_room(p.room));
    if (c.joins) {
      EXPECT_EQ(answer, "ok null");
      EXPECT_EQ(b.call("leave_call", in_room(p.room)), "ok null");
    } else {
      EXPECT_EQ(answer, kInvalidCall);
    }
    EXPECT_FALSE(p.claimed(b));
  }
}

const std::string kNotPermitted =
    R"(err {"code":18,"kind":"not_permitted","message":"the server's rules do not allow this","field":null})";

// wait_for_connections waits until the call server has accepted n.
void wait_for_connections(test_sfu::TestSfu& sfu, size_t n) {
  ASSERT_TRUE(sfu.wait_for([n](const test_sfu::TestSfu& s) { return s.connection_count() >= n; }))
      << "the call server never saw connection " << n;
}

TEST(CallCommands, SetUpsThatAreCancelledOrRefused) {
  CallPair p;
  Desk& a = p.alice;
  const std::string other_room(32, 'c');
  test_sfu::Fault silent;
  silent.kind = test_sfu::Fault::Kind::kSilent;

  // leave_call for another room leaves the set-up alone; in its room it
  // cancels it, posting nothing, and the set-up answers "invalid call".
  p.sfu->fault_next(1, silent);
  auto started = a.start("start_call", in_room(p.room));
  wait_for_connections(*p.sfu, 1);
  EXPECT_EQ(a.call("leave_call", in_room(other_room)), kInvalidCall);
  EXPECT_TRUE(p.claimed(a)) << "the set-up goes on";
  EXPECT_EQ(a.call("current_call"), "ok null") << "a set-up is no call yet";
  const uint64_t deliveries = p.requests(RouteId::kPostMailboxDelivery);
  EXPECT_EQ(a.call("leave_call", in_room(p.room)), "ok null");
  EXPECT_EQ(text_of(started->wait()), kInvalidCall);
  EXPECT_EQ(p.requests(RouteId::kPostMailboxDelivery), deliveries) << "no Leave for a call never joined";
  EXPECT_FALSE(p.claimed(a));
  EXPECT_EQ(a.call("current_call"), "ok null");

  // A lock during the set-up ends it with the session's error.
  p.sfu->fault_next(1, silent);
  started = a.start("start_call", in_room(p.room));
  wait_for_connections(*p.sfu, 2);
  EXPECT_EQ(a.call("lock_session"), "ok null");
  EXPECT_EQ(text_of(started->wait()), "err " + kLocked);
  EXPECT_FALSE(p.claimed(a));
  EXPECT_EQ(a.call("unlock_vault", R"({"password":"correct horse"})").rfind("ok ", 0), 0u);
  p.sfu->release();

  // The call server's refusal; an Unauthorized token request renewed once.
  test_sfu::Fault refuse;
  refuse.kind = test_sfu::Fault::Kind::kRefuse;
  p.sfu->fault_next(1, refuse);
  EXPECT_EQ(a.call("start_call", in_room(p.room)), kNotPermitted);
  EXPECT_FALSE(p.claimed(a));
  const Bytes unauthorized = relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "stale");
  p.relay->set_fault(RouteId::kPostRoomToken, FaultMode::with_status(401, unauthorized).for_times(2));
  EXPECT_EQ(a.call("start_call", in_room(p.room)), "err " + kUnauthorized);
  p.relay->set_fault(RouteId::kPostRoomToken, FaultMode::with_status(401, unauthorized).for_times(1));
  EXPECT_EQ(a.call("start_call", in_room(p.room)), "ok null");
  p.relay->clear_fault(RouteId::kPostRoomToken);
  EXPECT_EQ(a.call("leave_call", in_room(p.room)), "ok null");
}

std::set<test_sfu::Subscription> all_kinds(uint64_t slot) {
  return {{slot, records::MediaKind::kKind0}, {slot, records::MediaKind::kKind1}, {slot, records::MediaKind::kKind2}};
}

// receive_key is at's receive key for the only device of `of`.
std::optional<calls::SframeKey> receive_key(Desk& at, const std::string& of_hex) {
  engine::CallStateGuard s(at.w.engine()->call_area());
  if (!s->active) return std::nullopt;
  for (const auto& [who, key] : s->active->keys.participants) {
    if (records::hex32_string(engine::identity_of(who)) == of_hex && key.receive) return key.receive->clone();
  }
  return std::nullopt;
}

TEST(CallCommands, TwoFriendsStartJoinTalkAndLeave) {
  CallPair p;
  Desk& a = p.alice;
  Desk& b = p.bob;

  EXPECT_EQ(a.call("start_call", in_room(upper(p.room))), "ok null");
  EXPECT_EQ(a.call("current_call"), "ok \"" + p.room + "\"") << "lower case whatever the page sent";
  EXPECT_EQ(a.call("call_participants"), "ok []");
  EXPECT_EQ(a.call("start_call", in_room(p.room)), kInvalidCall) << "one call at a time";

  p.pass(b);
  const std::vector<std::string> heard = p.call_events(b);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front(), R"({"type":"call","event":{"type":"invited","room":")" + p.room + R"(","from":")" +
                               p.alice_hex + R"("}})");
  EXPECT_EQ(b.call("join_call", in_room(p.room)), "ok null");
  p.pass(a);  // B's Join, then its KeyUpdate
  p.pass(b);  // A's answer
  EXPECT_EQ(p.call_types(a), std::vector<std::string>{"joined"});

  EXPECT_EQ(a.call("call_participants"), "ok [\"" + p.bob_hex + "\"]");
  EXPECT_EQ(b.call("call_participants"), "ok [\"" + p.alice_hex + "\"]");
  EXPECT_EQ(b.call("current_call"), "ok \"" + p.room + "\"");
  const Id16 room = *records::parse_hex16(p.room);
  // Frames reach the server after the send returns; wait for them.
  for (auto [at, of] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const std::set<test_sfu::Subscription> want = all_kinds(p.slot(*of));
    const uint64_t slot = p.slot(*at);
    EXPECT_TRUE(p.sfu->wait_for([&](const test_sfu::TestSfu& s) { return s.subscriptions(room, slot) == want; }))
        << "the call server never held a subscription to the other's slot";
  }

  // B's key reached A after its Join: a frame A protects opens with B's
  // receive key for A, and the other way round.
  for (auto [from, to, to_hex_of_from] : {std::tuple{&a, &b, p.alice_hex}, std::tuple{&b, &a, p.bob_hex}}) {
    std::optional<calls::SframeKey> sender;
    {
      engine::CallStateGuard s(from->w.engine()->call_area());
      ASSERT_TRUE(s->active.has_value());
      sender = s->active->keys.sender.clone();
    }
    const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
    auto frame = calls::sframe_protect(*sender, 1, {}, hello);
    ASSERT_TRUE(frame.has_value());
    std::optional<calls::SframeKey> receive = receive_key(*to, to_hex_of_from);
    ASSERT_TRUE(receive.has_value());
    auto opened = calls::sframe_unprotect(*receive, *frame, {});
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, hello);
  }

  EXPECT_EQ(b.call("set_voice_state", voice(p.room, true)), "ok null");
  p.pass(a);
  EXPECT_EQ(p.call_events(a), std::vector<std::string>{R"({"type":"call","event":{"type":"voice","room":")" +
                                                      p.room + R"(","who":")" + p.bob_hex +
                                                      R"(","muted":true,"deafened":false,"speaking":true}})"});

  const size_t logged = p.sfu->log().size();
  const std::string bs = std::to_string(p.slot(b));
  EXPECT_EQ(b.call("leave_call", in_room(p.room)), "ok null");
  EXPECT_EQ(b.call("current_call"), "ok null");
  p.pass(a);
  EXPECT_EQ(p.call_types(a), std::vector<std::string>{"left"});
  EXPECT_EQ(a.call("call_participants"), "ok []");
  ASSERT_TRUE(p.sfu->wait_for([&](const test_sfu::TestSfu& s) { return s.log().size() >= logged + 3; }))
      << "A's Unsubscribes never reached the call server";
  const std::vector<std::string> log = p.sfu->log();
  const std::vector<std::string> after(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end());
  EXPECT_EQ(after, (std::vector<std::string>{"unsubscribe " + bs + " 0", "unsubscribe " + bs + " 1",
                                             "unsubscribe " + bs + " 2"}));
  EXPECT_TRUE(p.sfu->subscriptions(room, p.slot(a)).empty());

  // With the relay down the Leave cannot go out, and the call still ends.
  p.relay->set_fault(RouteId::kPostMailboxDelivery, FaultMode::dropped_connection());
  p.relay->set_fault(RouteId::kGetDeviceList, FaultMode::dropped_connection());
  EXPECT_EQ(a.call("leave_call", in_room(p.room)), "ok null");
  EXPECT_EQ(a.call("current_call"), "ok null");
}

TEST(CallCommands, ACallServerLostAfterItsWelcomeEndsTheCallOnce) {
  CallPair p;
  Desk& a = p.alice;
  Desk& b = p.bob;
  test_sfu::Fault close;
  close.kind = test_sfu::Fault::Kind::kCloseAfterWelcome;
  p.sfu->fault_next(1, close);
  EXPECT_EQ(a.call("start_call", in_room(p.room)), "ok null");

  // Ended, then Emptied: nobody else was in the call.
  std::vector<std::string> ended;
  while (ended.size() < 2) {
    auto got = p.events[&a]->recv(conc::deadline_after(std::chrono::minutes(2)));
    ASSERT_TRUE(got.has_value()) << "no Ended and Emptied from a call whose server closed";
    auto* e = std::get_if<0>(&*got);
    if (e != nullptr && std::holds_alternative<engine::event::Call>(*e)) {
      ended.push_back(dto::event_json(dto::event_dto_from_engine(std::move(*e))));
    }
  }
  EXPECT_EQ(ended, (std::vector<std::string>{R"({"type":"call","event":{"type":"ended","room":")" + p.room + R"("}})",
                                             R"({"type":"call","event":{"type":"emptied","room":")" + p.room +
                                                 R"("}})"}));
  EXPECT_EQ(a.call("current_call"), "ok null");
  // The call's end reaches the other side as a leave would: the Leave was
  // posted before the page heard of the end.
  p.pass(b);
  EXPECT_EQ(p.call_types(b), (std::vector<std::string>{"invited", "joined", "left", "emptied"}));
  EXPECT_EQ(a.call("start_call", in_room(p.room)), "ok null") << "a new call after the lost one";
  EXPECT_EQ(a.call("current_call"), "ok \"" + p.room + "\"");
  EXPECT_EQ(p.call_types(a), std::vector<std::string>{}) << "Ended came once";
  EXPECT_EQ(a.call("leave_call", in_room(p.room)), "ok null");
}

// A call that alice leaves without leave_call, by switching to another
// identity of hers or by closing the program (the shell ends it this way
// once the window is gone), still posts its Leave as the identity that was
// in it: bob hears alice leave and the call empty at his next pass, as
// after leave_call, and the call is gone on alice's side.
TEST(CallCommands, ACallLeftByAnIdentitySwitchOrTheProgramsCloseReachesTheOtherSideAsALeave) {
  struct Case {
    const char* why;
    std::function<void(Desk&)> prepare;  // runs before the call starts
    std::function<void(Desk&)> end;
  };
  const Case cases[] = {
      {"a switch to another identity",
       [](Desk& a) { EXPECT_EQ(a.call("create_identity", R"({"username":"alice_burner"})").rfind("ok ", 0), 0u); },
       [](Desk& a) { EXPECT_EQ(a.call("switch_identity", R"({"index":1})").rfind("ok ", 0), 0u); }},
      {"the program's close", [](Desk&) {}, [](Desk& a) { leave_call_on_close(*a.w.state); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    CallPair p;
    Desk& a = p.alice;
    Desk& b = p.bob;
    c.prepare(a);
    EXPECT_EQ(a.call("start_call", in_room(p.room)), "ok null");

    c.end(a);
    EXPECT_EQ(a.call("current_call"), "ok null");
    p.pass(b);
    EXPECT_EQ(p.call_types(b), (std::vector<std::string>{"invited", "joined", "left", "emptied"}));
    EXPECT_EQ(b.call("join_call", in_room(p.room)), kInvalidCall) << "nobody is left in the call to join";
  }
}

}  // namespace
}  // namespace orv::desktop
