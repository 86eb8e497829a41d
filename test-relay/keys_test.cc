// Published keys, device lists, account state, mailboxes and room tokens
// against the running relay, replies pinned to their golden bytes.
#include "core/records/names.h"
#include "core/records/signing.h"
#include "core/records/trust.h"
#include "core/relay/records_keys.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = start_relay();
    ASSERT_TRUE(relay_);
    http_ = std::make_unique<Http>(*relay_);
    alice_token_ = alice_.sign_in(*http_, *relay_);
    bob_token_ = bob_.sign_in(*http_, *relay_);
  }
  void TearDown() override {
    http_.reset();
    relay_.reset();
  }
  HttpReply as(const Key32& token, const std::string& method, const std::string& path,
               std::optional<Bytes> body = std::nullopt) {
    return http_->send(method, path, std::move(body), bearer(token));
  }

  Identity alice_{1, "alice"};
  Identity bob_{2, "bob"};
  Key32 alice_token_{};
  Key32 bob_token_{};
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<Http> http_;
};

relay::OlmKey olm_key(uint8_t b) {
  relay::OlmKey k;
  k.key_id = "AAAAAAAAAA" + std::string(1, static_cast<char>('A' + b));
  k.key.fill(b);
  return k;
}

TEST_F(KeysTest, UploadCountAndClaim) {
  // KeyCounts: 01, then two u32 varints.
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x00, 0x00}));

  relay::KeyUpload up;
  up.one_time_keys = {olm_key(1), olm_key(2)};
  up.key_packages = {Bytes{0xaa}, Bytes{0xbb}, Bytes{0xcc}};
  up.fallback_key = olm_key(9);
  HttpReply r = as(alice_token_, "PUT", "/v1/keys", up.to_versioned());
  EXPECT_EQ(r.body, Bytes{0x01});
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x02, 0x03}));

  // The claim request is 33 bytes: 01 and the identity key.
  Bytes claim = {0x01};
  claim.insert(claim.end(), alice_.id().begin(), alice_.id().end());
  r = as(bob_token_, "POST", "/v1/keys/claim", claim);
  ASSERT_EQ(r.status, 200);
  // One device: 01, count 1, the signed certificate, then 01 + OlmKey
  // (0B, 11 id characters, 32 key bytes), 01 + fallback, 01 + 01 AA.
  Bytes want = {0x01, 0x01};
  Bytes cert = records::encode_compact(alice_.cert(alice_.device));
  want.insert(want.end(), cert.begin(), cert.end());
  for (const relay::OlmKey& k : {olm_key(1), olm_key(9)}) {
    want.push_back(0x01);
    want.push_back(0x0b);
    want.insert(want.end(), k.key_id.begin(), k.key_id.end());
    want.insert(want.end(), k.key.begin(), k.key.end());
  }
  want.insert(want.end(), {0x01, 0x01, 0xaa});
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x01, 0x02}));

  // Claims until nothing is left: the one-time key and package run out,
  // the fallback key stays; the element ends with three absent tags when the
  // device has no fallback key either.
  as(bob_token_, "POST", "/v1/keys/claim", claim);
  as(bob_token_, "POST", "/v1/keys/claim", claim);
  r = as(bob_token_, "POST", "/v1/keys/claim", claim);
  auto devices = relay::ClaimedDevices::from_versioned(r.body);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->devices.size(), 1u);
  EXPECT_FALSE(devices->devices[0].one_time_key);
  EXPECT_TRUE(devices->devices[0].fallback_key);
  EXPECT_FALSE(devices->devices[0].key_package);

  Bytes bob_claim = {0x01};
  bob_claim.insert(bob_claim.end(), bob_.id().begin(), bob_.id().end());
  r = as(alice_token_, "POST", "/v1/keys/claim", bob_claim);
  ASSERT_GE(r.body.size(), 3u);
  EXPECT_EQ(Bytes(r.body.end() - 3, r.body.end()), (Bytes{0x00, 0x00, 0x00}));

  // Replacing key packages drops the old ones.
  relay::KeyUpload replace;
  replace.key_packages = {Bytes{0xdd}};
  replace.replace_key_packages = true;
  EXPECT_EQ(as(alice_token_, "PUT", "/v1/keys", replace.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x00, 0x01}));

  // A revoked device is no longer handed out.
  relay::DeviceList list{alice_.id(), 1, {}, {alice_.device}};
  Id16 other{};
  other.fill(0x99);
  Key32 other_token = alice_.sign_in_device(*http_, *relay_, other, true);
  as(other_token, "PUT", "/v1/devices/list",
     records::sign_record(records::label::kDeviceList, list, alice_.key).to_versioned());
  r = as(bob_token_, "POST", "/v1/keys/claim", claim);
  EXPECT_EQ(r.body, (Bytes{0x01, 0x00}));
}

TEST_F(KeysTest, TheLastResortPackageIsHandedOutOnceTheOthersAreGoneAndStays) {
  Bytes claim = {0x01};
  claim.insert(claim.end(), alice_.id().begin(), alice_.id().end());
  auto claimed_package = [&]() -> std::optional<Bytes> {
    HttpReply r = as(bob_token_, "POST", "/v1/keys/claim", claim);
    auto devices = relay::ClaimedDevices::from_versioned(r.body);
    EXPECT_TRUE(devices && devices->devices.size() == 1);
    if (!devices || devices->devices.size() != 1) return std::nullopt;
    return devices->devices[0].key_package;
  };
  relay::KeyUpload up;
  up.key_packages = {Bytes{0xaa}};
  up.last_resort_key_package = Bytes{0xee};
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", up.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x00, 0x01})) << "not counted";

  EXPECT_EQ(claimed_package(), Bytes{0xaa}) << "ordinary ones first";
  EXPECT_EQ(claimed_package(), Bytes{0xee});
  EXPECT_EQ(claimed_package(), Bytes{0xee}) << "not used up";
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x00, 0x00}));

  // A top-up's new ordinary packages go out first again; an upload without
  // a last-resort package keeps the one held, one with a new one replaces it.
  relay::KeyUpload more;
  more.key_packages = {Bytes{0xbb}};
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", more.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(claimed_package(), Bytes{0xbb});
  EXPECT_EQ(claimed_package(), Bytes{0xee});
  relay::KeyUpload renewed;
  renewed.replace_key_packages = true;
  renewed.last_resort_key_package = Bytes{0xef};
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", renewed.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(claimed_package(), Bytes{0xef});
}

TEST_F(KeysTest, OneTimeKeyIdStoredOncePerDevice) {
  Bytes claim = {0x01};
  claim.insert(claim.end(), alice_.id().begin(), alice_.id().end());
  relay::KeyUpload up;
  up.one_time_keys = {olm_key(1), olm_key(2)};
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", up.to_versioned()).body, Bytes{0x01});
  // The same upload again (its reply was lost), then with one new key: only
  // the new one is added.
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", up.to_versioned()).body, Bytes{0x01});
  up.one_time_keys.push_back(olm_key(3));
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", up.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x03, 0x00}));

  // A claimed key sent again is not stored again.
  ASSERT_EQ(as(bob_token_, "POST", "/v1/keys/claim", claim).status, 200);
  ASSERT_EQ(as(alice_token_, "PUT", "/v1/keys", up.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(as(alice_token_, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x02, 0x00}));

  // Another device of the identity has key ids of its own.
  Id16 other{};
  other.fill(0x77);
  Key32 other_token = alice_.sign_in_device(*http_, *relay_, other, true);
  ASSERT_EQ(as(other_token, "PUT", "/v1/keys", up.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(as(other_token, "GET", "/v1/keys/count").body, (Bytes{0x01, 0x03, 0x00}));
}

TEST_F(KeysTest, DeviceListAndAccountState) {
  const std::string path = "/v1/devices/" + alice_.hex();
  EXPECT_EQ(http_->get(path).body, (Bytes{0x01, 0x00}));
  relay::DeviceList list{alice_.id(), 1, {alice_.device}, {}};
  auto signed_list = records::sign_record(records::label::kDeviceList, list, alice_.key);
  EXPECT_EQ(as(alice_token_, "PUT", "/v1/devices/list", signed_list.to_versioned()).body, Bytes{0x01});
  Bytes want = {0x01, 0x01};
  Bytes enc = records::encode_compact(signed_list);
  want.insert(want.end(), enc.begin(), enc.end());
  EXPECT_EQ(http_->get(path).body, want);
  // The same list again is accepted; another identity's list is not.
  EXPECT_EQ(as(alice_token_, "PUT", "/v1/devices/list", signed_list.to_versioned()).body, Bytes{0x01});
  EXPECT_EQ(refusal_code(as(bob_token_, "PUT", "/v1/devices/list", signed_list.to_versioned())), 1);

  // Account state: none, then revision 0 with an empty state (01 00 00)
  // gives revision 1; an upload from a stale revision is a conflict.
  EXPECT_EQ(as(alice_token_, "GET", "/v1/account-state").body, (Bytes{0x01, 0x00}));
  HttpReply r = as(alice_token_, "PUT", "/v1/account-state", Bytes{0x01, 0x00, 0x00});
  EXPECT_EQ(r.body, (Bytes{0x01, 0x01}));
  EXPECT_EQ(as(alice_token_, "GET", "/v1/account-state").body, (Bytes{0x01, 0x01, 0x01, 0x00}));
  r = as(alice_token_, "PUT", "/v1/account-state", Bytes{0x01, 0x00, 0x01, 0x7f});
  EXPECT_EQ(refusal_code(r), 3);
  r = as(alice_token_, "PUT", "/v1/account-state", Bytes{0x01, 0x01, 0x01, 0x7f});
  EXPECT_EQ(r.body, (Bytes{0x01, 0x02}));
  EXPECT_EQ(as(bob_token_, "GET", "/v1/account-state").body, (Bytes{0x01, 0x00}));
}

TEST_F(KeysTest, MailboxTokensDeliveriesAndAcks) {
  // Tokens: empty is 01 00 00 and an empty reply; out of order is refused.
  EXPECT_EQ(as(bob_token_, "PUT", "/v1/mailbox/tokens", Bytes{0x01, 0x00, 0x00}).body, Bytes{});
  Key32 secret{};
  secret.fill(0x33);
  Key32 token = records::derive_bearer_token(secret);
  relay::MailboxTokens unordered{{token, Key32{}}, {}};
  EXPECT_EQ(refusal_code(as(bob_token_, "PUT", "/v1/mailbox/tokens", unordered.to_versioned())), 0);
  relay::MailboxTokens tokens{{token}, {}};
  HttpReply r = as(bob_token_, "PUT", "/v1/mailbox/tokens", tokens.to_versioned());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());

  const std::string box = "/v1/mailbox/" + bob_.hex();
  // Delivery by the secret (the relay checks its derived token); the token
  // itself, or no key, is refused.
  r = http_->send("POST", box, Bytes{0xde, 0xad}, "Delivery " + hex_encode(secret));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(refusal_code(http_->send("POST", box, Bytes{1}, "Delivery " + hex_encode(token))), 1);
  EXPECT_EQ(refusal_code(http_->send("POST", box, Bytes{1}, bearer(secret))), 1);
  EXPECT_EQ(refusal_code(http_->send("POST", "/v1/mailbox/" + std::string(64, '0'), Bytes{1},
                                     "Delivery " + hex_encode(secret))),
            2);

  // A request under a session, carrying a signed trust envelope; and one
  // whose envelope is tampered.
  records::TrustEnvelope env;
  env.sender = alice_.id();
  env.sender_x25519_key = alice_.x25519;
  env.recipient = bob_.id();
  env.sent_at_ms = 5;
  env.message = records::trust_message::Request{};
  Bytes good = records::encode_signed_trust_envelope(records::sign_trust_envelope(env, alice_.key));
  Bytes bad = good;
  bad[40] ^= 1;
  EXPECT_TRUE(as(alice_token_, "POST", box + "/request", good).body.empty());
  EXPECT_TRUE(as(alice_token_, "POST", box + "/request", bad).body.empty());

  r = as(bob_token_, "GET", "/v1/mailbox?after=0");
  auto page = relay::MailboxPage::from_versioned(r.body);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 3u);
  EXPECT_EQ(page->items[0].body, (Bytes{0xde, 0xad}));
  EXPECT_FALSE(page->items[0].trust_envelope);
  EXPECT_TRUE(page->items[1].trust_envelope);
  EXPECT_FALSE(page->items[2].trust_envelope);
  EXPECT_EQ(page->items[1].body, good);
  // The first item's bytes: sequence, time (6-byte varint), flag, body.
  const uint64_t first = page->items[0].sequence;
  ASSERT_LT(first, 0x80u);
  EXPECT_EQ(r.body[0], 0x01);
  EXPECT_EQ(r.body[1], 0x03);
  EXPECT_EQ(r.body[2], first);

  // After a cursor, and the acknowledgement (01, count, varints).
  r = as(bob_token_, "GET", "/v1/mailbox?after=" + std::to_string(page->items[1].sequence));
  EXPECT_EQ(relay::MailboxPage::from_versioned(r.body)->items.size(), 1u);
  EXPECT_EQ(refusal_code(as(bob_token_, "GET", "/v1/mailbox?after=x")), 0);
  EXPECT_EQ(refusal_code(as(bob_token_, "GET", "/v1/mailbox")), 0);
  Bytes ack = {0x01, 0x02, static_cast<uint8_t>(page->items[0].sequence),
               static_cast<uint8_t>(page->items[2].sequence)};
  r = as(bob_token_, "POST", "/v1/mailbox/ack", ack);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  // Alice's session cannot remove bob's items: an ack only touches its own.
  as(alice_token_, "POST", "/v1/mailbox/ack", Bytes{0x01, 0x01, static_cast<uint8_t>(page->items[1].sequence)});
  page = relay::MailboxPage::from_versioned(as(bob_token_, "GET", "/v1/mailbox?after=0").body);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_TRUE(page->items[0].trust_envelope);
  EXPECT_EQ(as(bob_token_, "POST", "/v1/mailbox/ack", Bytes{0x01, 0x00}).status, 200);
  EXPECT_EQ(as(bob_token_, "GET", "/v1/mailbox?after=18446744073709551615").body, (Bytes{0x01, 0x00}));
}

TEST_F(KeysTest, RoomTokenIsSignedByTheRelay) {
  Id16 room{};
  for (int i = 0; i < 16; ++i) room[i] = static_cast<uint8_t>(i);
  // 18 bytes: 01, the room id, 00.
  Bytes req = {0x01};
  req.insert(req.end(), room.begin(), room.end());
  req.push_back(0x00);
  HttpReply r = as(alice_token_, "POST", "/v1/rooms/token", req);
  ASSERT_EQ(r.status, 200);
  auto token = relay::SignedRoomToken::from_versioned(r.body);
  ASSERT_TRUE(token);
  const Key32 relay_id = relay_->relay_id();
  EXPECT_TRUE(records::verify_record(records::label::kRoomToken, *token, relay_id));
  EXPECT_EQ(token->body.relay_id, relay_id);
  EXPECT_EQ(token->body.room, room);
  // The body starts with the relay id and the room, raw.
  EXPECT_EQ(Bytes(r.body.begin() + 1, r.body.begin() + 33), Bytes(relay_id.begin(), relay_id.end()));
  EXPECT_EQ(Bytes(r.body.begin() + 33, r.body.begin() + 49), Bytes(room.begin(), room.end()));
  // Each token gets the room's next slot.
  auto again = relay::SignedRoomToken::from_versioned(as(bob_token_, "POST", "/v1/rooms/token", req).body);
  EXPECT_EQ(again->body.slot, token->body.slot + 1);

  req.pop_back();  // 17 bytes: the trailing field is missing
  EXPECT_EQ(refusal_code(as(alice_token_, "POST", "/v1/rooms/token", req)), 0);
  EXPECT_EQ(refusal_code(http_->send("POST", "/v1/rooms/token", req)), 1);
}

}  // namespace
}  // namespace orv::test_relay
