// A room token as the test relay issues it is what the test call server
// admits: the device gets its slot, subscribes, and the server shows it.
#include <gtest/gtest.h>

#include "core/calls/sfu_client.h"
#include "test-relay/internal/test_support.h"
#include "test-sfu/test_sfu.h"

namespace orv::test_sfu {
namespace {

TEST(SfuWithTestRelay, ARelayIssuedTokenJoinsAndSubscribes) {
  TestClock clock;
  test_relay::Options relay_options;
  relay_options.clock = &clock;
  auto relay = test_relay::testing::start_relay(relay_options);
  ASSERT_TRUE(relay);
  test_relay::testing::Http http(*relay);
  test_relay::testing::Identity alice{1, "alice"};
  const records::Key32 session = alice.sign_in(http, *relay);

  Options o;
  o.relay_id = relay->relay_id();
  o.clock = &clock;
  auto sfu = TestSfu::start(o);
  ASSERT_TRUE(sfu) << (sfu ? "" : sfu.error());

  records::Id16 room{};
  room[0] = 0x77;
  Bytes req = {0x01};
  req.insert(req.end(), room.begin(), room.end());
  req.push_back(0x00);
  auto issue = [&] {
    auto reply = http.send("POST", "/v1/rooms/token", req, test_relay::testing::bearer(session));
    EXPECT_EQ(reply.status, 200);
    auto token = records::SignedRoomToken::from_versioned(reply.body);
    EXPECT_TRUE(token);
    return *token;
  };

  const records::SignedRoomToken token = issue();
  auto client = calls::connect_sfu((*sfu)->addr(), (*sfu)->cert_der(), token, {});
  ASSERT_TRUE(client) << calls::to_string(client.error());
  EXPECT_EQ((*client)->slot(), token.body.slot);
  ASSERT_TRUE((*client)->subscribe(token.body.slot + 1, records::MediaKind::kKind0));
  ASSERT_TRUE((*sfu)->wait_for([](const TestSfu& s) { return s.log().size() == 2; }));
  EXPECT_EQ((*sfu)->live_slots(room), std::set<uint64_t>{token.body.slot});
  EXPECT_EQ((*sfu)->subscriptions(room, token.body.slot),
            (std::set<Subscription>{{token.body.slot + 1, records::MediaKind::kKind0}}));

  // The relay's expiry is the token's last field: past it, the server
  // refuses with its reason 2.
  const records::SignedRoomToken later = issue();
  clock.set(later.body.value_5 + 1);
  auto refused = calls::connect_sfu((*sfu)->addr(), (*sfu)->cert_der(), later, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(calls::to_string(refused.error()), "Refused(2)");
}

}  // namespace
}  // namespace orv::test_sfu
