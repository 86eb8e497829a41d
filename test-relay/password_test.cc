// The password routes with a real OPAQUE client: account creation, login,
// change and reset, and their refusals.
#include "core/opaque/opaque.h"
#include "core/records/names.h"
#include "core/relay/records_groups.h"
#include "test-relay/internal/test_support.h"

namespace orv::test_relay {
namespace {

using namespace testing;

// The key-stretching function costs nothing here; the relay never sees it.
opaque::Config test_config() { return opaque::Config{Bytes{}, opaque::identity_ksf()}; }

// Each test gets its own relay, so accounts, names and registrations never carry over. The helpers
// mostly return the relay's raw reply instead of judging it, which lets one helper serve both the
// accepted and the refused cases.
class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    // The statistics test signs in an identity with this username to use the administration
    // routes.
    o.owner_username = "owner";
    relay_ = start_relay(o);
    ASSERT_TRUE(relay_);
    http_ = std::make_unique<Http>(*relay_);
  }
  void TearDown() override {
    // The client was built on *relay_, so it goes before the relay it talks to.
    http_.reset();
    relay_.reset();
  }

  // Shared by the first step of registration, login and reset, which all send an account name with
  // the client's first OPAQUE message. The name must be a valid account name, because the parse
  // result is dereferenced unchecked.
  relay::PasswordStartRequest start_request(const std::string& name, ByteView message) {
    return relay::PasswordStartRequest{*relay::AccountName::from_decoded(name),
                                       Bytes(message.begin(), message.end())};
  }

  // register_password runs the first registration step and finishes it on
  // the client; it returns the upload and the relay's registration id.
  std::pair<Bytes, Id16> register_password(const std::string& name, const std::string& password,
                                           std::optional<std::string> auth = std::nullopt) {
    auto start = opaque::client_registration_start(as_bytes(password));
    EXPECT_TRUE(start);
    HttpReply r = http_->send("POST", "/v1/password/register/start",
                              start_request(name, start->request).to_versioned(), auth);
    EXPECT_EQ(r.status, 200);
    auto reply = relay::RegisterStartReply::from_versioned(r.body);
    EXPECT_TRUE(reply);
    // A failed EXPECT does not stop the helper, and ASSERT cannot be used in a function that
    // returns a value. Returning here keeps the missing reply from being dereferenced; the caller
    // then gets an empty upload and an all-zero id.
    if (!reply) return {};
    // The state from the start step is moved in, so it serves one finish only. The same
    // configuration must be used at login, or the client could not recover the keys it registered
    // here.
    auto fin = opaque::client_registration_finish(std::move(start->state), as_bytes(password),
                                                  reply->message, test_config());
    EXPECT_TRUE(fin);
    return {Bytes(fin->upload.begin(), fin->upload.end()), reply->registration_id};
  }

  // version_heard signs who's device in and answers the password version
  // the relay named in its answer.
  std::optional<uint64_t> version_heard(Identity& who) {
    auto ch = http_->send("POST", "/v1/auth/challenge",
                          relay::AuthChallengeRequest{who.id(), who.device}.to_versioned());
    auto reply = relay::AuthChallengeReply::from_versioned(ch.body);
    EXPECT_TRUE(reply.has_value());
    if (!reply) return std::nullopt;
    // The signed record repeats the relay id, challenge and expiry exactly as the relay sent them,
    // next to the identity and device that asked for the challenge.
    relay::AuthChallenge a{who.id(), who.device, reply->relay_id, reply->challenge, reply->expires_at_ms};
    auto v = http_->send("POST", "/v1/auth/verify",
                         records::sign_record(records::label::kAuthChallenge, a, who.key).to_versioned());
    auto session = relay::RelaySession::from_versioned(v.body);
    EXPECT_TRUE(session.has_value());
    // No value comes back both when there is no session and when the session names no version;
    // only the first also fails the EXPECT above, so a test may compare with nullopt.
    return session ? session->password_version : std::nullopt;
  }

  // One repeated byte makes the backup easy to predict in a reply and easy to tell from another
  // one. It is not real ciphertext, and nothing in these tests decrypts it.
  relay::KeyBackup backup(uint8_t b) {
    relay::KeyBackup k;
    k.nonce.fill(b);
    k.ciphertext = Bytes(48, b);
    return k;
  }

  // Runs both steps of account creation. The account name comes from the argument and the username
  // from the identity, so the two may differ: CreateThenLogin uses account "alice" with username
  // "Alice".
  HttpReply create_account(Identity& who, const std::string& name, const std::string& password) {
    auto [upload, id] = register_password(name, password);
    relay::AccountCreation c;
    c.account_name = *relay::AccountName::from_decoded(name);
    c.registration_upload = upload;
    // The id ties this upload to the relay's start step. The relay accepts it for one creation, so
    // each call registers the password afresh.
    c.registration_id = id;
    c.key_backup = backup(0x42);
    c.registration = who.registration(relay_->relay_id());
    c.profile = who.card("Main");
    return http_->send(
        "POST", "/v1/accounts/create",
        records::sign_record(records::label::kAccountCreation, c, who.key).to_versioned());
  }

  // login runs both login steps; the finish reply, or the refusal.
  HttpReply login(const std::string& name, const std::string& password) {
    auto start = opaque::client_login_start(as_bytes(password));
    EXPECT_TRUE(start);
    HttpReply r = http_->send("POST", "/v1/password/login/start",
                              start_request(name, start->ke1).to_versioned());
    // This must hold for unknown names too. The relay does not reveal at the start that an account
    // is missing; the refusal comes only from the finish step.
    EXPECT_EQ(r.status, 200);
    auto reply = relay::LoginStartReply::from_versioned(r.body);
    EXPECT_TRUE(reply);
    if (!reply) return r;
    auto fin = opaque::client_login_finish(std::move(start->state), as_bytes(password),
                                           reply->message, test_config());
    // With a wrong password the client's own finish fails and yields no ke3. Sending 64 zero bytes
    // instead still takes the request to the relay, so the test sees the relay's refusal and not
    // just the client's.
    Bytes ke3 = fin ? Bytes(fin->ke3.begin(), fin->ke3.end()) : Bytes(64, 0);
    return http_->send("POST", "/v1/password/login/finish",
                       relay::LoginFinishRequest{reply->login_id, ke3}.to_versioned());
  }

  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<Http> http_;
};

TEST_F(PasswordTest, CreateThenLogin) {
  Identity alice(1, "Alice");
  HttpReply r = create_account(alice, "alice", "correct horse");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Bytes{0x01});

  r = login("alice", "correct horse");
  ASSERT_EQ(r.status, 200);
  // LoginFinishReply: 01, identity key, username "Alice", key backup
  // (24-byte nonce, 48-byte ciphertext).
  Bytes want = {0x01};
  want.insert(want.end(), alice.id().begin(), alice.id().end());
  // 0x05 is the length of "Alice". The capital letter shows that the reply carries the username,
  // not the account name "alice" used to log in.
  want.insert(want.end(), {0x05, 'A', 'l', 'i', 'c', 'e'});
  want.insert(want.end(), 24, 0x42);
  // The ciphertext is preceded by its length, and 48 fits in a single byte; the nonce before it
  // has a fixed size and no length.
  want.push_back(48);
  want.insert(want.end(), 48, 0x42);
  EXPECT_EQ(r.body, want);

  // The account now shows in get_me, and the card was kept.
  Key32 token = alice.sign_in(*http_, *relay_, false);
  EXPECT_EQ(http_->get("/v1/me", bearer(token)).body,
            (Bytes{0x01, 0x01, 0x05, 'A', 'l', 'i', 'c', 'e', 0x01}));
  EXPECT_EQ(http_->get("/v1/users/by-key/" + alice.hex()).status, 200);

  // A wrong password and an unknown account look the same to the client.
  EXPECT_EQ(refusal_code(login("alice", "wrong")), 1);
  EXPECT_EQ(refusal_code(login("nobody", "correct horse")), 1);

  // The name is taken now, at the start and at creation.
  auto start = opaque::client_registration_start(as_bytes("x"));
  r = http_->send("POST", "/v1/password/register/start",
                  start_request("alice", start->request).to_versioned());
  EXPECT_EQ(refusal_code(r), 15);  // AccountNameTaken
}

TEST_F(PasswordTest, CreationRefusals) {
  Identity alice(1, "alice");
  Identity mallory(2, "mallory");
  auto [upload, id] = register_password("alice", "pw");
  // A complete, valid creation. The cases below copy it and spoil one thing each, so it stays
  // intact for the accepted request at the end.
  relay::AccountCreation c;
  c.account_name = *relay::AccountName::from_decoded("alice");
  c.registration_upload = upload;
  c.registration_id = id;
  c.key_backup = backup(1);
  c.registration = alice.registration(relay_->relay_id());
  c.profile = alice.card();

  struct Case {
    const char* why;
    std::function<Bytes()> body;
    int code;
  };
  const Case cases[] = {
      {"signed by another key",
       [&] { return records::sign_record(records::label::kAccountCreation, c, mallory.key).to_versioned(); },
       4},
      {"upload that is no record",
       [&] {
         auto d = c;
         d.registration_upload = Bytes(10, 0);
         // Signed after the change, as in the cases below, so the signature is valid and the
         // refusal is due to the altered field alone.
         return records::sign_record(records::label::kAccountCreation, d, alice.key).to_versioned();
       },
       0},
      {"card of another identity",
       [&] {
         auto d = c;
         d.profile = mallory.card();
         return records::sign_record(records::label::kAccountCreation, d, alice.key).to_versioned();
       },
       4},
      {"unknown registration id",
       [&] {
         auto d = c;
         // Flipping one bit gives an id the relay did not hand out, and leaves the real
         // registration untouched.
         d.registration_id[0] ^= 1;
         return records::sign_record(records::label::kAccountCreation, d, alice.key).to_versioned();
       },
       5},
  };
  // The first three cases carry the real registration id and are refused without using it up;
  // otherwise the good request after the loop would get code 5.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    EXPECT_EQ(refusal_code(http_->send("POST", "/v1/accounts/create", k.body())), k.code);
  }
  // The real one still works once, then its registration is used up.
  Bytes good = records::sign_record(records::label::kAccountCreation, c, alice.key).to_versioned();
  EXPECT_EQ(http_->send("POST", "/v1/accounts/create", good).body, Bytes{0x01});
  // The name "alice" is taken by now as well, yet the answer is 5 and not 15: the used-up
  // registration is what the relay reports.
  EXPECT_EQ(refusal_code(http_->send("POST", "/v1/accounts/create", good)), 5);
}

// The counterpart of CreationRefusals: these conflicts are found only after the relay has taken
// the registration, so the refusal costs the client its registration id.
TEST_F(PasswordTest, CreationRefusedAfterTakingTheRegistrationUsesItUpAndLeavesNoAccount) {
  Identity alice(1, "alice");
  // Another identity holds the username "alice" without an account, and Carol's
  // identity already has an account of its own.
  Identity squatter(2, "alice");
  // This route registers an identity without a password, so the username "alice" is held while the
  // account name "alice" stays free.
  ASSERT_EQ(http_->send("POST", "/v1/accounts", squatter.registration(relay_->relay_id()).to_versioned())
                .status,
            200);
  Identity carol(3, "carol");
  ASSERT_EQ(create_account(carol, "carol", "pw").status, 200);

  struct Case {
    const char* why;
    const Identity* who;
    const char* account;
    int code;
  };
  // Each case has a free account name, so the registration start succeeds and the conflict shows
  // only at creation.
  const Case cases[] = {
      {"username held by another identity", &alice, "alice", 16},  // UsernameTaken
      {"identity that has an account", &carol, "carol2", 3},       // Conflict
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    auto [upload, id] = register_password(k.account, "pw");
    relay::AccountCreation c;
    c.account_name = *relay::AccountName::from_decoded(k.account);
    c.registration_upload = upload;
    c.registration_id = id;
    c.key_backup = backup(1);
    c.registration = k.who->registration(relay_->relay_id());
    c.profile = k.who->card();
    Bytes body = records::sign_record(records::label::kAccountCreation, c, k.who->key).to_versioned();
    EXPECT_EQ(refusal_code(http_->send("POST", "/v1/accounts/create", body)), k.code);
    // The registration is gone: the same request is now ChallengeExpired.
    EXPECT_EQ(refusal_code(http_->send("POST", "/v1/accounts/create", body)), 5);
    // And no account was left behind: the name is free to register again.
    auto start = opaque::client_registration_start(as_bytes("pw"));
    // A taken name would be refused here with code 15, as CreateThenLogin shows, so 200 means the
    // name is free.
    HttpReply again = http_->send("POST", "/v1/password/register/start",
                                  start_request(k.account, start->request).to_versioned());
    EXPECT_EQ(again.status, 200);
    // The password is the one just registered, so a leftover account would let this login through.
    EXPECT_EQ(refusal_code(login(k.account, "pw")), 1);  // no such account
  }
}

TEST_F(PasswordTest, StatisticsCountSuspendedAccountsNotIdentities) {
  Identity alice(1, "alice");
  Identity bob(2, "bob");
  ASSERT_EQ(create_account(alice, "alice", "pw").status, 200);
  ASSERT_EQ(create_account(bob, "bob", "pw").status, 200);
  // An identity registered without an account, and the owner's.
  Identity dave(3, "dave");
  ASSERT_EQ(http_->send("POST", "/v1/accounts", dave.registration(relay_->relay_id()).to_versioned())
                .status,
            200);
  Identity owner(4, "owner");
  Key32 token = owner.sign_in(*http_, *relay_);
  // Both suspensions succeed, though dave has only an identity. That gives two suspended
  // identities but one suspended account.
  for (const char* name : {"alice", "dave"}) {
    relay::SuspendRequest req{name, true};
    ASSERT_EQ(http_->send("POST", "/v1/admin/suspend", req.to_versioned(), bearer(token)).status,
              200);
  }
  auto stats = relay::AdminStats::from_versioned(http_->get("/v1/admin/stats", bearer(token)).body);
  ASSERT_TRUE(stats);
  // Four identities are registered, but only alice and bob created accounts.
  EXPECT_EQ(stats->accounts, 2u);
  EXPECT_EQ(stats->suspended, 1u) << "alice's account; dave's identity is no account";
}

TEST_F(PasswordTest, ChangeNeedsTheMainIdentitysSession) {
  Identity alice(1, "alice");
  Identity bob(2, "bob");
  ASSERT_EQ(create_account(alice, "alice", "old").status, 200);
  Key32 alice_token = alice.sign_in(*http_, *relay_, false);
  // Bob's session is valid but belongs to another identity, so the refusals below are about whose
  // account it is, not about a missing sign-in.
  Key32 bob_token = bob.sign_in(*http_, *relay_);
  // Only an account's main identity hears the version of its password.
  EXPECT_EQ(version_heard(bob), std::nullopt);
  const std::optional<uint64_t> before = version_heard(alice);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(version_heard(alice), before) << "the same record, the same version";

  auto start = opaque::client_registration_start(as_bytes("new"));
  // A start for a taken name gets code 15 without a session; with the session of the wrong
  // identity it gets 1.
  HttpReply r = http_->send("POST", "/v1/password/register/start",
                            start_request("alice", start->request).to_versioned(),
                            bearer(bob_token));
  EXPECT_EQ(refusal_code(r), 1);

  // Alice's own session is what lets a registration start for her existing account name.
  auto [upload, id] = register_password("alice", "new", bearer(alice_token));
  relay::PasswordChangeRequest change{upload, id, backup(7)};
  // The registration is alice's and still valid; only the session is wrong. The relay takes the
  // registration before it refuses, which the next request shows.
  EXPECT_EQ(refusal_code(http_->send("PUT", "/v1/password", change.to_versioned(), bearer(bob_token))), 1);
  // The failed attempt used the registration up.
  EXPECT_EQ(refusal_code(http_->send("PUT", "/v1/password", change.to_versioned(), bearer(alice_token))), 5);
  EXPECT_EQ(version_heard(alice), before) << "refused changes leave the record";

  auto [upload2, id2] = register_password("alice", "new", bearer(alice_token));
  relay::PasswordChangeRequest change2{upload2, id2, backup(7)};
  r = http_->send("PUT", "/v1/password", change2.to_versioned(), bearer(alice_token));
  EXPECT_EQ(r.body, Bytes{0x01});
  EXPECT_EQ(refusal_code(login("alice", "old")), 1);
  EXPECT_EQ(login("alice", "new").status, 200);
  const std::optional<uint64_t> after = version_heard(alice);
  ASSERT_TRUE(after.has_value());
  // Only a difference is checked, so the test does not rely on versions growing.
  EXPECT_NE(after, before);
}

TEST_F(PasswordTest, ResetWithTheMainKey) {
  Identity alice(1, "alice");
  Identity mallory(2, "mallory");
  ASSERT_EQ(create_account(alice, "alice", "old").status, 200);

  // Runs a whole reset without any session: the signature over the reset record is the proof.
  // Every call starts anew, so a refused run leaves no used-up registration or challenge to
  // disturb the next one.
  auto run_reset = [&](const crypto::Ed25519KeyPair& signer, bool tamper_digest) {
    auto start = opaque::client_registration_start(as_bytes("fresh"));
    HttpReply r = http_->send("POST", "/v1/password/reset/start",
                              start_request("alice", start->request).to_versioned());
    EXPECT_EQ(r.status, 200);
    auto reply = relay::ResetStartReply::from_versioned(r.body);
    EXPECT_TRUE(reply);
    auto fin = opaque::client_registration_finish(std::move(start->state), as_bytes("fresh"),
                                                  reply->message, test_config());
    Bytes upload(fin->upload.begin(), fin->upload.end());
    relay::KeyBackup kb = backup(9);
    relay::PasswordReset reset;
    reset.relay_id = relay_->relay_id();
    reset.challenge = reply->challenge;
    reset.expires_at_ms = reply->expires_at_ms;
    reset.account_name = *relay::AccountName::from_decoded("alice");
    // The digest covers the upload, the registration id and the key backup, so the signature
    // vouches for exactly the values sent beside it in the request.
    reset.record_digest = records::password_reset_record_digest(upload, reply->registration_id,
                                                                kb.nonce, kb.ciphertext);
    // Changed before signing, so the signature itself is valid and the refusal comes from the
    // digest not matching the request.
    if (tamper_digest) reset.record_digest[0] ^= 1;
    relay::ResetFinishRequest req{upload, reply->registration_id, kb,
                                  records::sign_record(records::label::kPasswordReset, reset, signer)};
    return http_->send("POST", "/v1/password/reset/finish", req.to_versioned());
  };
  alice.sign_in(*http_, *relay_, false);
  const std::optional<uint64_t> before = version_heard(alice);
  ASSERT_TRUE(before.has_value());
  // The refused runs come first, while the record is still the one from creation, so the unchanged
  // version proves they wrote nothing.
  EXPECT_EQ(refusal_code(run_reset(mallory.key, false)), 1) << "another key does not prove the account";
  EXPECT_EQ(refusal_code(run_reset(alice.key, true)), 0);
  EXPECT_EQ(version_heard(alice), before) << "refused resets leave the record";
  EXPECT_EQ(run_reset(alice.key, false).body, Bytes{0x01});
  EXPECT_EQ(login("alice", "fresh").status, 200);
  const std::optional<uint64_t> after = version_heard(alice);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after, before);

  auto start = opaque::client_registration_start(as_bytes("x"));
  HttpReply r = http_->send("POST", "/v1/password/reset/start",
                            start_request("nobody", start->request).to_versioned());
  // Unlike the login start, which answers 200 for an unknown name, the reset start refuses it at
  // once.
  EXPECT_EQ(refusal_code(r), 2);
}

}  // namespace
}  // namespace orv::test_relay
