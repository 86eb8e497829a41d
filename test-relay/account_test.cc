// Identities, sessions, profile cards, usernames and avatars against the
// running relay, with the bytes of requests and replies pinned where the
// wire form has a golden example.
#include "core/base/clock.h"
#include "core/relay/records_keys.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

// Drives a relay over HTTP and checks its replies by status, refusal code and, where the wire form
// is pinned, exact bytes. A fresh relay and client are made for each test, so no account or
// session carries over. The relay reads its time from the fixture's TestClock, so expiry is
// reached by advancing that clock, not by waiting. The tests share one path: an Identity
// registers, answers a challenge with a signed record and gets a session token, which later
// requests carry through bearer().
class AccountTest : public ::testing::Test {
 protected:
  // When the relay does not start, the fatal assertion returns before *relay_ is dereferenced, and
  // GoogleTest skips the test body.
  void SetUp() override {
    Options o;
    // The relay gets a pointer to the clock, not a copy, so clock_.advance() in a test moves the
    // relay's time too.
    o.clock = &clock_;
    relay_ = start_relay(o);
    ASSERT_TRUE(relay_);
    http_ = std::make_unique<Http>(*relay_);
  }
  // Tears down in the reverse of SetUp, so the client is gone before the relay it was built on.
  void TearDown() override {
    http_.reset();
    relay_.reset();
  }
  // Sends no session header. Requests that need a token go through http_ directly.
  HttpReply post(const std::string& path, const Bytes& body) {
    return http_->send("POST", path, body);
  }

  // Declared before relay_ so that it is destroyed after it. The fixed start time also lets tests
  // pin absolute expiries.
  TestClock clock_{1'700'000'000'000};
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<Http> http_;
};

// Walks one session from registration to its end. The account must be registered first, because a
// challenge for an unknown identity is refused with 404.
TEST_F(AccountTest, ChallengeAndVerifyGiveASession) {
  Identity alice(1, "abc");
  Bytes reg = alice.registration(relay_->relay_id()).to_versioned();
  HttpReply r = post("/v1/accounts", reg);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Bytes{0x01});  // the unit reply

  // The challenge request is always 49 bytes: 01, the key, the device id.
  Bytes req = {0x01};
  req.insert(req.end(), alice.id().begin(), alice.id().end());
  req.insert(req.end(), alice.device.begin(), alice.device.end());
  // 1 + 32 + 16 = 49: the version byte, the identity key and the 16-byte device id.
  ASSERT_EQ(req.size(), 49u);
  r = post("/v1/auth/challenge", req);
  ASSERT_EQ(r.status, 200);
  // Reply: 01, challenge 32, relay id 32, expiry varint (now + 60 s).
  ASSERT_EQ(r.body.size(), 1 + 32 + 32 + 6u);
  const Key32 relay_id = relay_->relay_id();
  // The version byte is at 0 and the challenge at 1 to 32, so the relay id takes 33 to 64. The
  // size assertion above keeps these offsets in range; the expiry fills the last 6 bytes, since a
  // value near 1.7e12 needs 41 bits at 7 bits a byte.
  EXPECT_EQ(Bytes(r.body.begin() + 33, r.body.begin() + 65), Bytes(relay_id.begin(), relay_id.end()));
  auto reply = relay::AuthChallengeReply::from_versioned(r.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->expires_at_ms, 1'700'000'060'000u);

  // The answer repeats the relay id, challenge and expiry under the signature. VerifyRefusals
  // shows that a change to any of them is refused.
  relay::AuthChallenge answer{alice.id(), alice.device, relay_id, reply->challenge,
                              reply->expires_at_ms};
  // Kept as bytes because the identical answer is sent a second time below.
  Bytes signed_answer =
      records::sign_record(records::label::kAuthChallenge, answer, alice.key).to_versioned();
  r = post("/v1/auth/verify", signed_answer);
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 1 + 32 + 6u);  // 01, token, expiry
  Key32 token;
  std::copy(r.body.begin() + 1, r.body.begin() + 33, token.begin());

  // MeReply: 01, username present (01, 03 "abc"), no password account (00).
  r = http_->get("/v1/me", bearer(token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Bytes{0x01, 0x01, 0x03, 'a', 'b', 'c', 0x00}));

  // The challenge answers once.
  r = post("/v1/auth/verify", signed_answer);
  // The clock has not moved, so the first use is what spent the challenge, although the code is
  // the one an expired challenge gets.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(refusal_code(r), 5);  // ChallengeExpired

  // Ending the session: an empty reply, then the token is refused.
  r = http_->send("DELETE", "/v1/session", std::nullopt, bearer(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  r = http_->get("/v1/me", bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(refusal_code(r), 1);  // Unauthorized
}

// Runs a table of bad answers, then the expired answer and the challenges that are refused
// outright. Code 4 marks a bad signature, 1 a validly signed answer with wrong contents, and 5 a
// challenge the relay no longer holds or never gave.
TEST_F(AccountTest, VerifyRefusals) {
  Identity alice(1, "alice");
  Identity mallory(2, "mallory");
  ASSERT_EQ(post("/v1/accounts", alice.registration(relay_->relay_id()).to_versioned()).status, 200);
  ASSERT_EQ(post("/v1/accounts", mallory.registration(relay_->relay_id()).to_versioned()).status,
            200);

  auto challenge = [&]() {
    auto r = post("/v1/auth/challenge", relay::AuthChallengeRequest{alice.id(), alice.device}.to_versioned());
    return *relay::AuthChallengeReply::from_versioned(r.body);
  };
  // The answer is a function because the challenge it must sign is not known until the loop asks
  // for one.
  struct Case {
    const char* why;
    int status;
    int code;
    std::function<Bytes(const relay::AuthChallengeReply&)> answer;
  };
  const Key32 rid = relay_->relay_id();
  const Case cases[] = {
      {"signed by another identity", 400, 4,
       [&](const relay::AuthChallengeReply& c) {
         // The body names alice but mallory's key signs it. Mallory is registered too, so an
         // unknown account is not the reason for the refusal.
         relay::AuthChallenge a{alice.id(), alice.device, rid, c.challenge, c.expires_at_ms};
         auto s = records::sign_record(records::label::kAuthChallenge, a, mallory.key);
         return s.to_versioned();
       }},
      {"names another relay", 401, 1,
       [&](const relay::AuthChallengeReply& c) {
         Key32 other{};
         relay::AuthChallenge a{alice.id(), alice.device, other, c.challenge, c.expires_at_ms};
         return records::sign_record(records::label::kAuthChallenge, a, alice.key).to_versioned();
       }},
      {"changed expiry", 401, 1,
       [&](const relay::AuthChallengeReply& c) {
         // One millisecond later than issued, and validly signed by alice: a client cannot stretch
         // its own deadline.
         relay::AuthChallenge a{alice.id(), alice.device, rid, c.challenge, c.expires_at_ms + 1};
         return records::sign_record(records::label::kAuthChallenge, a, alice.key).to_versioned();
       }},
      {"signed under another label", 400, 4,
       [&](const relay::AuthChallengeReply& c) {
         // The body and key are right and just the label differs, so a signature made for one kind
         // of record does not pass for another.
         relay::AuthChallenge a{alice.id(), alice.device, rid, c.challenge, c.expires_at_ms};
         return records::sign_record(records::label::kRegistration, a, alice.key).to_versioned();
       }},
      {"unknown challenge", 401, 5,
       [&](const relay::AuthChallengeReply& c) {
         Key32 other = c.challenge;
         // Flipping one bit gives a challenge the relay did not issue, while the signature over it
         // still holds.
         other[0] ^= 1;
         relay::AuthChallenge a{alice.id(), alice.device, rid, other, c.expires_at_ms};
         return records::sign_record(records::label::kAuthChallenge, a, alice.key).to_versioned();
       }},
      {"malformed record", 400, 0, [&](const relay::AuthChallengeReply&) { return Bytes{0x01, 0x00}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Asks for a new challenge per case, so one an earlier case used cannot affect the result.
    HttpReply r = post("/v1/auth/verify", c.answer(challenge()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(refusal_code(r), c.code);
  }

  // An answer after the challenge's expiry.
  auto c = challenge();
  // A challenge lives 60'000 ms, so this puts the clock 1 ms past its expiry. The answer is
  // otherwise correct.
  clock_.advance(60'001);
  relay::AuthChallenge a{alice.id(), alice.device, rid, c.challenge, c.expires_at_ms};
  HttpReply r = post("/v1/auth/verify",
                     records::sign_record(records::label::kAuthChallenge, a, alice.key).to_versioned());
  EXPECT_EQ(refusal_code(r), 5);

  // Unknown identity and unknown device.
  Identity nobody(3, "nobody");
  r = post("/v1/auth/challenge", relay::AuthChallengeRequest{nobody.id(), nobody.device}.to_versioned());
  EXPECT_EQ(r.status, 404);
  r = post("/v1/auth/challenge", relay::AuthChallengeRequest{alice.id(), nobody.device}.to_versioned());
  EXPECT_EQ(r.status, 404);
}

TEST_F(AccountTest, RegistrationRefusals) {
  Identity alice(1, "alice");
  Identity other(2, "ALICE");
  const Key32 rid = relay_->relay_id();
  ASSERT_EQ(post("/v1/accounts", alice.registration(rid).to_versioned()).status, 200);
  // Registering again (a second device) is fine.
  Id16 second{};
  second.fill(0x77);
  EXPECT_EQ(post("/v1/accounts", alice.registration_for(rid, second).to_versioned()).status, 200);

  HttpReply r = post("/v1/accounts", other.registration(rid).to_versioned());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(refusal_code(r), 16);  // UsernameTaken, whatever the letter case

  // Bob never gets registered here, so his refusals come from the requests themselves and not from
  // a name already held.
  Identity bob(3, "bob");
  r = post("/v1/accounts", bob.registration(Key32{}).to_versioned());
  EXPECT_EQ(refusal_code(r), 0);  // another relay's id

  auto forged = bob.registration(rid);
  // Changed after signing, so the signature no longer matches the body.
  forged.body.registered_at += 1;
  r = post("/v1/accounts", forged.to_versioned());
  EXPECT_EQ(refusal_code(r), 4);  // SignatureInvalid

  auto foreign_cert = bob.registration(rid);
  foreign_cert.body.device_cert = alice.cert(bob.device);
  // Swapping the certificate breaks the outer signature, so bob signs again. What is left wrong is
  // the inner certificate, which alice issued for bob's device.
  foreign_cert = records::sign_record(records::label::kRegistration, foreign_cert.body, bob.key);
  r = post("/v1/accounts", foreign_cert.to_versioned());
  EXPECT_EQ(refusal_code(r), 4);  // the certificate is not bob's
}

TEST_F(AccountTest, RevokedDeviceAndSuspensionEndSessions) {
  Identity alice(1, "alice");
  Id16 second{};
  second.fill(0x77);
  Key32 first_token = alice.sign_in(*http_, *relay_);
  Key32 second_token = alice.sign_in_device(*http_, *relay_, second, true);

  // A list that revokes the second device: its session stops working, and
  // it can neither sign in nor register again.
  relay::DeviceList list{alice.id(), 1, {alice.device}, {second}};
  // The list is signed with the identity key and sent on the session of the device that stays.
  auto signed_list = records::sign_record(records::label::kDeviceList, list, alice.key);
  HttpReply r = http_->send("PUT", "/v1/devices/list", signed_list.to_versioned(), bearer(first_token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Bytes{0x01});
  r = http_->get("/v1/me", bearer(second_token));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(refusal_code(r), 6);  // DeviceRevoked
  r = post("/v1/auth/challenge", relay::AuthChallengeRequest{alice.id(), second}.to_versioned());
  EXPECT_EQ(refusal_code(r), 6);
  r = post("/v1/accounts", alice.registration_for(relay_->relay_id(), second).to_versioned());
  EXPECT_EQ(refusal_code(r), 6);
  // Revocation ends the sessions of the revoked device and leaves this one working.
  EXPECT_EQ(http_->get("/v1/me", bearer(first_token)).status, 200);

  // An older or equal version that differs is a conflict.
  relay::DeviceList older{alice.id(), 1, {alice.device, second}, {}};
  // Same version 1, but with the second device active again. Taking it would undo the revocation.
  r = http_->send("PUT", "/v1/devices/list",
                  records::sign_record(records::label::kDeviceList, older, alice.key).to_versioned(),
                  bearer(first_token));
  EXPECT_EQ(refusal_code(r), 3);

  // The session expires with the clock.
  clock_.advance(600'001);
  // Both sign-ins happened at the clock's start, so this token is 600'001 ms old. It gets the same
  // code as having no session.
  EXPECT_EQ(refusal_code(http_->get("/v1/me", bearer(first_token))), 1);
}

TEST_F(AccountTest, ProfileUsernameAndLookups) {
  Identity alice(1, "alice");
  Identity bob(2, "bob");
  Key32 token = alice.sign_in(*http_, *relay_);
  // Bob signs in to hold his username for the conflict case below; his token is not needed.
  bob.sign_in(*http_, *relay_);

  // No card yet: both lookups are NotFound refusals.
  HttpReply r = http_->get("/v1/users/by-key/" + alice.hex());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(refusal_code(r), 2);
  EXPECT_EQ(refusal_code(http_->get("/v1/users/by-username/alice")), 2);

  auto card = alice.card("Alice A");
  r = http_->send("PUT", "/v1/profile", card.to_versioned(), bearer(token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Bytes{0x01});

  // The card comes back exactly as signed.
  r = http_->get("/v1/users/by-key/" + alice.hex());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, card.to_versioned());
  // PublicUser: 01, identity key, x25519 key, the signed card; the lookup
  // ignores letter case.
  r = http_->get("/v1/users/by-username/ALICE");
  ASSERT_EQ(r.status, 200);
  Bytes want = {0x01};
  want.insert(want.end(), alice.id().begin(), alice.id().end());
  want.insert(want.end(), alice.x25519.begin(), alice.x25519.end());
  // Inside the reply the card is in compact form, and the single leading 01 covers the whole body.
  Bytes card_bytes = records::encode_compact(card);
  want.insert(want.end(), card_bytes.begin(), card_bytes.end());
  EXPECT_EQ(r.body, want);
  // Two letters are refused as a malformed name, not reported as NotFound (2).
  EXPECT_EQ(refusal_code(http_->get("/v1/users/by-username/ab")), 0);

  struct Case {
    const char* why;
    std::string path;
    relay::SignedProfileCard card;
    int code;
  };
  auto tampered = alice.card("Alice A");
  // Edited after signing, so the card's signature fails.
  tampered.body.display_name = "Mallory";
  const Case cases[] = {
      {"bob's card on alice's session", "/v1/profile", bob.card(), 4},
      {"tampered card", "/v1/profile", tampered, 4},
      {"display name too long", "/v1/profile", alice.card(std::string(65, 'x')), 0},
      {"another username via profile", "/v1/profile", alice.card("A", "alice2"), 0},
      {"username held by bob", "/v1/username", alice.card("A", "BOB"), 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(refusal_code(http_->send("PUT", c.path, c.card.to_versioned(), bearer(token))), c.code);
  }

  // The same rename was refused through /v1/profile above, so a username changes through this
  // path.
  r = http_->send("PUT", "/v1/username", alice.card("A", "alice2").to_versioned(), bearer(token));
  EXPECT_EQ(r.body, Bytes{0x01});
  EXPECT_EQ(http_->get("/v1/users/by-username/alice2").status, 200);
  EXPECT_EQ(http_->get("/v1/users/by-username/alice").status, 404);
}

TEST_F(AccountTest, AvatarSizeCap) {
  Identity alice(1, "alice");
  Key32 token = alice.sign_in(*http_, *relay_);
  const std::string path = "/v1/users/by-key/" + alice.hex() + "/avatar";
  EXPECT_EQ(refusal_code(http_->get(path)), 2);

  HttpReply r = http_->send("PUT", "/v1/avatar", Bytes{}, bearer(token));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  r = http_->get(path);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());  // present and empty

  // 262'144 bytes is 256 KiB, the largest avatar accepted; the byte added below makes it 413.
  Bytes big(262'144, 0xab);
  EXPECT_EQ(http_->send("PUT", "/v1/avatar", big, bearer(token)).status, 200);
  EXPECT_EQ(http_->get(path).body, big);
  big.push_back(0);
  r = http_->send("PUT", "/v1/avatar", big, bearer(token));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(refusal_code(r), 11);
  // One byte is well within the cap, so the missing session is what refuses it.
  EXPECT_EQ(refusal_code(http_->send("PUT", "/v1/avatar", Bytes{1})), 1);  // no session
}

}  // namespace
}  // namespace orv::test_relay
