// The relay HTTP client against the project's own test relay: real records
// through RelayHttpClient to an in-process TestRelay, one test per route
// family, the connection counters as the relay sees them, and the relay's
// fault modes mapped to engine errors end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/opaque/opaque.h"
#include "core/records/names.h"
#include "core/records/signed.h"
#include "core/records/signing.h"
#include "core/records/trust.h"
#include "core/relay/http_client.h"
#include "test-relay/test_relay.h"

namespace orv::relay {
namespace {

using records::EngineError;
using test_relay::FaultMode;
using test_relay::RouteId;
using test_relay::TestRelay;

// Folds a result into one string, "ok" or the failure's text, so that a test states the expected
// outcome in one comparison and a mismatch prints both sides. The value of a success is dropped;
// use take where it matters.
template <typename T>
std::string outcome(const RelayResult<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// take gives the value of a result that must have succeeded; a failure is
// reported with the relay failure's text and a default value is returned so
// that the test goes on to show what else is wrong.
template <typename T>
T take(RelayResult<T> r) {
  // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void. The
  // streamed text is evaluated only when the check fails, so r.error() is not touched on a
  // success.
  EXPECT_TRUE(r.has_value()) << to_string(r.error());
  // The default value requires T to be default constructible. Later checks on that value usually
  // fail too, so the first failure reported is the one to read.
  if (!r) return T{};
  return std::move(r).value();
}

// Copies just the characters, with no terminating zero, so the sizes compare equal to those of a
// reply body.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A key whose bytes are all b. Different arguments give different keys, which is all the tests
// need to tell tokens and secrets apart.
Key32 filled(uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

// The OPAQUE key-stretching function costs nothing here; the relay never
// sees it, only the records it produces.
opaque::Config test_opaque_config() { return opaque::Config{Bytes{}, opaque::identity_ksf()}; }

// Device is one identity with one device, made from a fixed seed byte so
// that runs are repeatable, and the records that identity signs.
struct Device {
  crypto::Ed25519KeyPair key;
  Id16 device{};
  Key32 x25519{};
  std::string username;

  // The span views the temporary key that filled returns. That temporary lives until the end of
  // the whole initialiser, so the seed must be consumed within this expression and the span never
  // stored.
  Device(uint8_t seed, std::string name)
      : key(crypto::Ed25519KeyPair::from_seed(
            crypto::Ed25519Seed(std::span<const uint8_t, 32>(filled(seed))))),
        username(std::move(name)) {
    // The seed byte repeated is also the device id. The x25519 key takes a different byte so that
    // a mix-up of the two shows: seed 1 gives id bytes 0x01 and key bytes 0x5b, seed 2 gives 0x02
    // and 0x58.
    device.fill(seed);
    x25519 = filled(static_cast<uint8_t>(seed ^ 0x5a));
  }
  // Deleting the copy constructor also leaves the type without a move constructor, so a Device
  // stays the local variable it was made as. Two devices in one test need different seeds, or they
  // would be the same identity.
  Device(const Device&) = delete;

  const Key32& id() const { return key.public_key(); }

  // Every field is fixed or comes from the seed, because the claim test compares the certificate
  // the relay returns with the result of a second call. A clock or random value here would break
  // that comparison.
  SignedDeviceCert cert() const {
    DeviceCert c;
    c.identity_key = id();
    c.device_id = device;
    c.olm_identity_key = filled(0x11);
    c.olm_signing_key = filled(0x22);
    c.issued_at_ms = 1'700'000'000'000;
    return records::sign_record(records::label::kDeviceCert, c, key);
  }
  // Carries two signatures by the same key under different labels: the device certificate inside,
  // and the registration around it. The relay's id is part of what is signed, so it has to be the
  // id of the relay now running.
  SignedRegistration registration(const Key32& relay_id) const {
    Registration r;
    r.identity_key = id();
    r.x25519_key = x25519;
    r.relay_id = relay_id;
    r.device_cert = cert();
    // The result is dereferenced unchecked, so the name given to the constructor must be one the
    // username rule accepts. The same holds for the name passed to card.
    r.username = *Username::from_decoded(username);
    r.registered_at = 1'700'000'000'000;
    return records::sign_record(records::label::kRegistration, r, key);
  }
  // The optional name replaces the device's own in the card, which lets a test ask for a rename or
  // claim a taken name while the signature stays valid. Without it the card repeats the registered
  // username.
  SignedProfileCard card(const std::string& display,
                         std::optional<std::string> name = std::nullopt) const {
    ProfileCard c;
    c.identity_key = id();
    c.username = *Username::from_decoded(name.value_or(username));
    c.x25519_key = x25519;
    c.display_name = display;
    c.theme = std::vector<HexColour>{*HexColour::parse("#a0b0c0")};
    c.font = *FontId::check("serif-2");
    return records::sign_record(records::label::kProfile, c, key);
  }

  // sign_in runs challenge and verify through the client and gives the
  // session token.
  Key32 sign_in(RelayApi& api) const {
    // The answer repeats the relay id, challenge and expiry exactly as received, and the signature
    // covers them together with the identity and device. If the challenge request fails, take
    // reports it and the verify step then fails as well.
    AuthChallengeReply challenge = take(api.post_auth_challenge({}, {id(), device}));
    AuthChallenge answer{id(), device, challenge.relay_id, challenge.challenge,
                         challenge.expires_at_ms};
    RelaySession session = take(api.post_auth_verify(
        {}, records::sign_record(records::label::kAuthChallenge, answer, key)));
    return session.token;
  }
  // join registers the identity and this device, then signs in.
  Key32 join(RelayApi& api, const Key32& relay_id) const {
    // An EXPECT, so a refused registration is reported and the sign-in still runs. With the two
    // requests of sign_in a join costs three requests, a number the connection tests rely on.
    EXPECT_EQ(outcome(api.post_account({}, registration(relay_id))), "ok");
    return sign_in(api);
  }
};

// Nonce and ciphertext both come from b, so backups made with different bytes differ in both
// parts. Tests use this to see which backup the relay holds after a password change or reset.
KeyBackup backup(uint8_t b) {
  KeyBackup k;
  k.nonce.fill(b);
  k.ciphertext = Bytes(48, b);
  return k;
}

class RelayE2eTest : public ::testing::Test {
 protected:
  // Each test gets a fresh relay with default options. A test that needs others calls start again
  // as its first step, since that replaces both relay and client and drops all accounts and
  // sessions made before.
  void SetUp() override { start({}); }
  void TearDown() override {
    // The client goes before the relay it talks to. Clients that a test makes for itself are
    // locals and are already gone when TearDown runs.
    client_.reset();
    relay_.reset();
  }

  // The old pair is released before the new relay starts, in the same order as in TearDown.
  // client_ and relay_ stay null if the start fails.
  void start(test_relay::Options options) {
    client_.reset();
    relay_.reset();
    auto r = TestRelay::start(std::move(options));
    // ASSERT returns from start only, not from its caller. When the caller is SetUp, GoogleTest
    // sees the fatal failure and skips the test body.
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_ = std::move(r).value();
    client_ = new_client();
  }
  // Gives a further client of the same relay, with its own connections and its own transport
  // failure count. relay_ must be running, because the address is read from it.
  std::shared_ptr<RelayHttpClient> new_client(RelayClientOptions options = {}) {
    auto c = RelayHttpClient::create(relay_->base_url(), options);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(c).value() : nullptr;
  }
  Key32 relay_id() const { return relay_->relay_id(); }

  // register_password runs the first registration step on the relay and
  // finishes it on the client: the upload and the relay's registration id.
  std::pair<Bytes, Id16> register_password(std::string_view name, std::string_view password,
                                           SessionRef session = std::nullopt) {
    // The state made here belongs to this one attempt and is moved into the finish step below, so
    // every registration needs its own start.
    auto start = opaque::client_registration_start(as_bytes(password));
    EXPECT_TRUE(start.has_value());
    if (!start) return {};
    // The session is absent when an account is being created and present when an existing account
    // changes its password. Nothing is stored for the account by this step: the caller must still
    // send the upload together with the registration id.
    RegisterStartReply reply = take(client_->post_password_register_start(
        {}, session, {*AccountName::from_decoded(std::string(name)), Bytes(start->request.begin(), start->request.end())}));
    // The configuration must be the same as in login. The stretched password goes into the keys
    // that protect the record, so a record made with one stretching function cannot be opened with
    // another.
    auto fin = opaque::client_registration_finish(std::move(start->state), as_bytes(password),
                                                  reply.message, test_opaque_config());
    EXPECT_TRUE(fin.has_value());
    // An empty upload and a zero id are returned after a failure, so the caller's next request
    // fails too instead of the test stopping here.
    if (!fin) return {};
    return {Bytes(fin->upload.begin(), fin->upload.end()), reply.registration_id};
  }

  // login runs both login steps with the real OPAQUE client. A password the
  // client cannot open the reply with sends a KE3 of zeros, which the relay
  // must refuse.
  RelayResult<LoginFinishReply> login(std::string_view name, std::string_view password) {
    auto start = opaque::client_login_start(as_bytes(password));
    EXPECT_TRUE(start.has_value());
    // A refusal at the first step is returned to the caller as login's own result. A test
    // therefore sees one outcome whichever of the two steps the relay refuses.
    LoginStartReply reply = ORV_TRY(client_->post_password_login_start(
        {}, {*AccountName::from_decoded(std::string(name)), Bytes(start->ke1.begin(), start->ke1.end())}));
    auto fin = opaque::client_login_finish(std::move(start->state), as_bytes(password),
                                           reply.message, test_opaque_config());
    // With a wrong password the finish step fails on the client, before anything is sent. Going on
    // with zeros makes the final answer come from the relay, which is what the tests compare;
    // returning early would test only the client.
    Bytes ke3 = fin ? Bytes(fin->ke3.begin(), fin->ke3.end()) : Bytes(64, 0);
    return client_->post_password_login_finish({}, {reply.login_id, ke3});
  }

  // Declared before client_, so that without TearDown too the client would be destroyed first,
  // members being destroyed in reverse order.
  std::unique_ptr<TestRelay> relay_;
  std::shared_ptr<RelayHttpClient> client_;
};

// ---------------------------------------------------------------------------
// Route families

TEST_F(RelayE2eTest, AccountSessionProfileAndLookups) {
  // The capital letter is deliberate: the name must come back as it was written, while lookups
  // further down find it in other spellings.
  Device alice(1, "Alice");
  Device bob(2, "bob");
  Key32 token = alice.join(*client_, relay_id());
  // Bob's token is not needed, but bob must be registered so that his name is taken when alice
  // asks for it.
  bob.join(*client_, relay_id());

  MeReply me = take(client_->get_me({}, token));
  ASSERT_TRUE(me.username.has_value());
  EXPECT_EQ(me.username->str(), "Alice");
  // False because this account came from a plain registration. The password test checks the
  // opposite for an account made with post_account_create.
  EXPECT_FALSE(me.password_account);

  // No card yet: both lookups say "none" rather than failing.
  EXPECT_EQ(take(client_->get_user_by_key({}, alice.id())), std::nullopt);
  EXPECT_FALSE(take(client_->get_user_by_username({}, "alice")).has_value());

  SignedProfileCard card = alice.card("Alice A");
  EXPECT_EQ(outcome(client_->put_profile({}, token, card)), "ok");
  EXPECT_EQ(take(client_->get_user_by_key({}, alice.id())), card);
  // Spaces around the name and the case of its letters do not matter: "  ALICE " finds the user
  // registered as "Alice".
  std::optional<PublicUser> user = take(client_->get_user_by_username({}, "  ALICE "));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->identity_key, alice.id());
  EXPECT_EQ(user->x25519_key, alice.x25519);
  EXPECT_EQ(user->profile, card);

  // Refusals come back with their codes: another identity's card, a name
  // held by someone else.
  EXPECT_EQ(outcome(client_->put_profile({}, token, bob.card("B"))), "Refused(SignatureInvalid)");
  // The card is correctly signed by alice, so only the name can be the cause of the refusal. "BOB"
  // collides with "bob", which shows that names are unique without regard to case.
  EXPECT_EQ(outcome(client_->put_username({}, token, alice.card("A", "BOB"))),
            "Refused(UsernameTaken)");
  EXPECT_EQ(outcome(client_->put_username({}, token, alice.card("A", "alice2"))), "ok");
  EXPECT_TRUE(take(client_->get_user_by_username({}, "alice2")).has_value());
  // A rename moves the account: the new name resolves and the old one no longer does.
  EXPECT_FALSE(take(client_->get_user_by_username({}, "Alice")).has_value());

  // A typed name the rule refuses is never sent.
  const uint64_t before = relay_->requests(RouteId::kGetUserByUsername);
  // The client refuses this itself but reports it in the form of a relay refusal, so only the
  // relay's unchanged request counter shows that nothing went out.
  EXPECT_EQ(outcome(client_->get_user_by_username({}, "ab")), "Refused(InvalidRequest)");
  EXPECT_EQ(relay_->requests(RouteId::kGetUserByUsername), before);

  // Ending the session: the token no longer works.
  EXPECT_EQ(outcome(client_->delete_session({}, token)), "ok");
  EXPECT_EQ(outcome(client_->get_me({}, token)), "Refused(Unauthorized)");
  EXPECT_EQ(outcome(client_->get_me({}, std::nullopt)), "Refused(Unauthorized)");
  // A refusal is a complete HTTP reply. All those above must therefore leave the transport failure
  // count at zero, since it counts only exchanges that broke.
  EXPECT_EQ(client_->transport_failure_count(), 0u);
}

TEST_F(RelayE2eTest, PasswordCreateLoginChangeAndReset) {
  Device alice(1, "Alice");
  // No session is passed, since the account does not exist yet. The returned id links the upload
  // to the relay's half of this registration and is accepted once.
  auto [upload, reg_id] = register_password("alice", "correct horse");
  AccountCreation creation;
  creation.account_name = *AccountName::from_decoded("alice");
  creation.registration_upload = upload;
  creation.registration_id = reg_id;
  creation.key_backup = backup(0x42);
  // The creation record holds a complete signed registration and profile card, and is itself
  // signed by the same key. One request thus sets up the password, the identity and the profile.
  creation.registration = alice.registration(relay_id());
  creation.profile = alice.card("Main");
  SignedAccountCreation signed_creation =
      records::sign_record(records::label::kAccountCreation, creation, alice.key);
  ASSERT_EQ(outcome(client_->post_account_create({}, signed_creation)), "ok");
  // The registration is used up.
  EXPECT_EQ(outcome(client_->post_account_create({}, signed_creation)), "Refused(ChallengeExpired)");

  LoginFinishReply logged_in = take(login("alice", "correct horse"));
  EXPECT_EQ(logged_in.identity_key, alice.id());
  // The account name used to log in, "alice", and the public username from the registration,
  // "Alice", are separate fields, and the reply gives the latter.
  EXPECT_EQ(logged_in.username.str(), "Alice");
  EXPECT_EQ(logged_in.key_backup, backup(0x42));
  // A wrong password and an unknown account look the same.
  EXPECT_EQ(outcome(login("alice", "wrong")), "Refused(Unauthorized)");
  EXPECT_EQ(outcome(login("nobody", "correct horse")), "Refused(Unauthorized)");

  // Change under the main identity's session.
  Key32 token = alice.sign_in(*client_);
  // Signing in with the main key works for a password account as well, because its creation
  // carried the same registration that join would send.
  EXPECT_TRUE(take(client_->get_me({}, token)).password_account);
  auto [upload2, reg_id2] = register_password("alice", "battery staple", token);
  // The new record and the new key backup are sent together and replace the old pair in one step.
  // The logins after it check both halves: the old password is refused, and the new one returns
  // backup 7.
  EXPECT_EQ(outcome(client_->put_password({}, token, {upload2, reg_id2, backup(7)})), "ok");
  EXPECT_EQ(outcome(login("alice", "correct horse")), "Refused(Unauthorized)");
  EXPECT_EQ(take(login("alice", "battery staple")).key_backup, backup(7));

  // Reset with the main key, binding the new record by its digest.
  auto start = opaque::client_registration_start(as_bytes("fresh"));
  ASSERT_TRUE(start.has_value());
  // The reset sends neither a session nor the old password. The reply holds the OPAQUE message for
  // the new password plus a challenge, which the signed statement below has to repeat.
  ResetStartReply reset_start = take(client_->post_password_reset_start(
      {}, {*AccountName::from_decoded("alice"), Bytes(start->request.begin(), start->request.end())}));
  auto fin = opaque::client_registration_finish(std::move(start->state), as_bytes("fresh"),
                                                reset_start.message, test_opaque_config());
  ASSERT_TRUE(fin.has_value());
  Bytes reset_upload(fin->upload.begin(), fin->upload.end());
  KeyBackup kb = backup(9);
  PasswordReset reset;
  reset.relay_id = relay_id();
  reset.challenge = reset_start.challenge;
  reset.expires_at_ms = reset_start.expires_at_ms;
  reset.account_name = *AccountName::from_decoded("alice");
  // The digest covers the upload, the registration id, and the nonce and ciphertext of the backup.
  // The finish request must carry these same four values, or the signature would vouch for a
  // different record.
  reset.record_digest = records::password_reset_record_digest(
      reset_upload, reset_start.registration_id, kb.nonce, kb.ciphertext);
  ResetFinishRequest finish{reset_upload, reset_start.registration_id, kb,
                            records::sign_record(records::label::kPasswordReset, reset, alice.key)};
  EXPECT_EQ(outcome(client_->post_password_reset_finish({}, finish)), "ok");
  EXPECT_EQ(take(login("alice", "fresh")).key_backup, kb);
  // A well-formed OPAQUE request, so that the unknown name is the only reason for the refusal.
  // Unlike login, the reset start does tell that an account is missing.
  auto other = opaque::client_registration_start(as_bytes("x"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(outcome(client_->post_password_reset_start(
                {}, {*AccountName::from_decoded("nobody"),
                     Bytes(other->request.begin(), other->request.end())})),
            "Refused(NotFound)");
}

// The id is ten letters A and one that depends on b, so key 1 ends in B and key 9 in J. Keep b at
// 25 or less for the last character to remain a capital letter.
OlmKey olm_key(uint8_t b) {
  OlmKey k;
  k.key_id = "AAAAAAAAAA" + std::string(1, static_cast<char>('A' + b));
  k.key = filled(b);
  return k;
}

TEST_F(RelayE2eTest, KeysDevicesStateMailboxAndRoomToken) {
  Device alice(1, "alice");
  Device bob(2, "bob");
  Key32 alice_token = alice.join(*client_, relay_id());
  Key32 bob_token = bob.join(*client_, relay_id());

  // Published keys: upload, count, claim.
  KeyUpload up;
  // Two one-time keys and three key packages: the numbers differ so that a swap of the two fields
  // in KeyCounts would be noticed. The fallback key appears in neither count.
  up.one_time_keys = {olm_key(1), olm_key(2)};
  up.key_packages = {Bytes{0xaa}, Bytes{0xbb}, Bytes{0xcc}};
  up.fallback_key = olm_key(9);
  EXPECT_EQ(take(client_->get_key_package_count({}, alice_token)), (KeyCounts{0, 0}));
  EXPECT_EQ(outcome(client_->put_key_packages({}, alice_token, up)), "ok");
  EXPECT_EQ(take(client_->get_key_package_count({}, alice_token)), (KeyCounts{2, 3}));
  // A claim uses up one one-time key and one key package, the earliest uploaded of each, which
  // takes the counts from 2 and 3 to 1 and 2. The fallback key is handed out as well.
  std::vector<ClaimedDevice> claimed = take(client_->claim_key_packages({}, bob_token, alice.id()));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].device_cert, alice.cert());
  EXPECT_EQ(claimed[0].one_time_key, olm_key(1));
  EXPECT_EQ(claimed[0].fallback_key, olm_key(9));
  EXPECT_EQ(claimed[0].key_package, Bytes{0xaa});
  EXPECT_EQ(take(client_->get_key_package_count({}, alice_token)), (KeyCounts{1, 2}));

  // Device list: none, then exactly the list signed.
  EXPECT_EQ(take(client_->get_device_list({}, alice.id())), std::nullopt);
  SignedDeviceList list = records::sign_record(records::label::kDeviceList,
                                               DeviceList{alice.id(), 1, {alice.device}, {}},
                                               alice.key);
  EXPECT_EQ(outcome(client_->put_device_list({}, alice_token, list)), "ok");
  EXPECT_EQ(take(client_->get_device_list({}, alice.id())), list);
  // The list is the very one accepted above, with alice's valid signature. It is refused because
  // the session is bob's: a list must come from the identity it describes.
  EXPECT_EQ(outcome(client_->put_device_list({}, bob_token, list)), "Refused(Unauthorized)");

  // Account state: revisions, and a stale upload is a conflict.
  EXPECT_EQ(take(client_->get_account_state({}, alice_token)), std::nullopt);
  // The number sent is the revision the upload is based on, and the reply gives the new one. Based
  // on 0 the first upload becomes revision 1, so the second upload, still based on 0, is a
  // conflict and the stored bytes stay.
  EXPECT_EQ(take(client_->put_account_state({}, alice_token, {0, Bytes{1, 2, 3}})), 1u);
  EXPECT_EQ(take(client_->get_account_state({}, alice_token)), (AccountStateBlob{1, Bytes{1, 2, 3}}));
  EXPECT_EQ(outcome(client_->put_account_state({}, alice_token, {0, Bytes{4}})), "Refused(Conflict)");
  EXPECT_EQ(take(client_->get_account_state({}, bob_token)), std::nullopt);

  // Mailbox: bob registers a delivery token; alice delivers under its secret
  // and sends a signed trust envelope and a tampered one as requests.
  const Key32 secret = filled(0x33);
  // The relay is given only the token derived from the secret. Whoever delivers presents the
  // secret itself and needs no session, so the relay must derive the token again to compare.
  EXPECT_EQ(outcome(client_->put_mailbox_tokens(
                {}, bob_token, {{records::derive_bearer_token(secret)}, {}})),
            "ok");
  EXPECT_EQ(outcome(client_->post_mailbox_delivery({}, bob.id(), secret, Bytes{0xde, 0xad})), "ok");
  EXPECT_EQ(outcome(client_->post_mailbox_delivery({}, bob.id(), filled(0x34), Bytes{1})),
            "Refused(Unauthorized)");
  records::TrustEnvelope env;
  env.sender = alice.id();
  env.sender_x25519_key = alice.x25519;
  env.recipient = bob.id();
  env.sent_at_ms = 5;
  env.message = records::trust_message::Request{};
  Bytes good = records::encode_signed_trust_envelope(records::sign_trust_envelope(env, alice.key));
  Bytes bad = good;
  // One flipped bit is enough to spoil the signed envelope while its length stays the same.
  bad[40] ^= 1;
  EXPECT_EQ(outcome(client_->post_mailbox_request({}, alice_token, bob.id(), good)), "ok");
  // The spoiled envelope is accepted all the same. The difference shows only when bob reads: the
  // relay sets trust_envelope on the good item and not on this one.
  EXPECT_EQ(outcome(client_->post_mailbox_request({}, alice_token, bob.id(), bad)), "ok");

  std::vector<MailboxItem> items = take(client_->get_mailbox({}, bob_token, 0)).items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].body, (Bytes{0xde, 0xad}));
  EXPECT_FALSE(items[0].trust_envelope);
  EXPECT_TRUE(items[1].trust_envelope);
  EXPECT_EQ(items[1].body, good);
  EXPECT_FALSE(items[2].trust_envelope);
  // The cursor is exclusive: reading after the second item's sequence gives the third item alone.
  EXPECT_EQ(take(client_->get_mailbox({}, bob_token, items[1].sequence)).items.size(), 1u);
  // The first and third items are acknowledged and the second is not, which shows that an
  // acknowledgement removes exactly the items named and not everything up to the highest sequence.
  const uint64_t acked[] = {items[0].sequence, items[2].sequence};
  EXPECT_EQ(outcome(client_->post_mailbox_ack({}, bob_token, acked)), "ok");
  items = take(client_->get_mailbox({}, bob_token, 0)).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].body, good);

  // Room token: signed by the relay's own key, each with the next slot.
  Id16 room{};
  for (size_t i = 0; i < room.size(); ++i) room[i] = static_cast<uint8_t>(i);
  SignedRoomToken t1 = take(client_->post_room_token({}, alice_token, {room, 0}));
  SignedRoomToken t2 = take(client_->post_room_token({}, bob_token, {room, 0}));
  // The relay's id serves directly as the public key for checking the token, so a client that
  // knows the relay needs nothing further to verify one.
  EXPECT_TRUE(records::verify_record(records::label::kRoomToken, t1, relay_id()).has_value());
  EXPECT_EQ(t1.body.relay_id, relay_id());
  EXPECT_EQ(t1.body.room, room);
  // The two tokens go to different users of the same room, so slots are counted per room and not
  // per user.
  EXPECT_EQ(t2.body.slot, t1.body.slot + 1);
  EXPECT_EQ(outcome(client_->post_room_token({}, std::nullopt, {room, 0})), "Refused(Unauthorized)");
}

TEST_F(RelayE2eTest, GroupStreamEpochs) {
  Device alice(1, "alice");
  Key32 token = alice.join(*client_, relay_id());
  // The number in each name is the epoch its secrets belong to. Posting and reading have separate
  // secrets, and the relay is sent only the tokens derived from them.
  const Key32 post0 = filled(0x10), read0 = filled(0x11);
  const Key32 post1 = filled(0x20), read1 = filled(0x21);

  Id16 group = take(client_->post_group(
      {}, token, {records::derive_bearer_token(post0), records::derive_bearer_token(read0)}));
  // The second part of the reply is the epoch the message was filed under, 0 until the first
  // commit.
  EXPECT_EQ(take(client_->post_group_message({}, group, post0, Bytes{0xaa})).second, 0u);
  // Presents the derived token in place of the secret. The relay derives once more before
  // comparing, so knowing what it stores does not allow posting.
  EXPECT_EQ(outcome(client_->post_group_message({}, group, records::derive_bearer_token(post0),
                                                Bytes{1})),
            "Refused(Unauthorized)");

  // A commit names the epoch it starts from and brings the tokens of the next one. It is posted
  // with the current epoch's secret and moves the group from epoch 0 to 1.
  GroupCommit commit{0, records::derive_bearer_token(post1), records::derive_bearer_token(read1),
                     Bytes{0xc0}};
  EXPECT_EQ(take(client_->post_group_commit({}, group, post0, commit)).second, 1u);
  // The first commit of an epoch wins; another from the same epoch is stale.
  GroupCommit rival{0, filled(0x30), filled(0x31), Bytes{0xc1}};
  EXPECT_EQ(outcome(client_->post_group_commit({}, group, post0, rival)), "Refused(Conflict)");
  // The commit retired the old posting secret, so from here on only post1 can add to the stream.
  // Reading secrets are treated differently, as the loop below shows.
  EXPECT_EQ(outcome(client_->post_group_message({}, group, post0, Bytes{1})), "Refused(Unauthorized)");
  EXPECT_EQ(outcome(client_->post_group_message({}, group, post1, Bytes{0xbb})), "ok");

  // Both read keys read the whole stream, so a member one commit behind
  // catches up.
  for (const Key32& read : {read0, read1}) {
    std::vector<GroupStreamItem> items = take(client_->get_group_messages({}, group, read, 0));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].message, Bytes{0xaa});
    EXPECT_TRUE(items[1].commit);
    // A commit is filed under the epoch it ends, here 0, and the message that follows it under 1.
    // A reader can therefore handle the commit before it meets anything from the new epoch.
    EXPECT_EQ(items[1].epoch, 0u);
    EXPECT_EQ(items[1].message, Bytes{0xc0});
    EXPECT_EQ(items[2].epoch, 1u);
    EXPECT_EQ(take(client_->get_group_messages({}, group, read, items[1].sequence)).size(), 1u);
  }
  // A posting secret does not allow reading, even the one of the current epoch.
  EXPECT_EQ(outcome(client_->get_group_messages({}, group, post1, 0)), "Refused(Unauthorized)");
  Id16 unknown{};
  EXPECT_EQ(outcome(client_->get_group_messages({}, unknown, read1, 0)), "Refused(NotFound)");
}

TEST_F(RelayE2eTest, BlobsUpToAFullChunk) {
  Device alice(1, "alice");
  Key32 token = alice.join(*client_, relay_id());
  const Key32 blob_key = filled(0x55);
  // The largest chunk the relay takes comes back whole through the reply cap.
  const Bytes full(4u << 20, 0x5c);
  // The announced size is the full chunk plus 2 bytes, 4,194,304 + 2, so the blob needs chunk 0 at
  // full size and chunk 1 with the remaining two bytes.
  BlobCreated created = take(client_->post_blob(
      {}, token, {full.size() + 2, records::derive_bearer_token(blob_key), BlobRetention::kDeleteAfterRead}));
  EXPECT_EQ(outcome(client_->put_blob_chunk({}, token, created.blob_id, 0, full)), "ok");
  // A chunk that has been uploaded cannot be read until the blob is finished, and to a reader the
  // blob does not exist yet.
  EXPECT_EQ(outcome(client_->get_blob_chunk({}, created.blob_id, blob_key, 0)), "Refused(NotFound)");
  // Finishing is refused while the announced size is not reached; two bytes are still missing at
  // this point. The refusal leaves the upload open, so the last chunk can still be added.
  EXPECT_EQ(outcome(client_->post_blob_finish({}, token, created.blob_id)), "Refused(InvalidRequest)");
  EXPECT_EQ(outcome(client_->put_blob_chunk({}, token, created.blob_id, 1, Bytes{1, 2})), "ok");
  EXPECT_EQ(outcome(client_->post_blob_finish({}, token, created.blob_id)), "ok");

  EXPECT_EQ(take(client_->get_blob_chunk({}, created.blob_id, blob_key, 0)), full);
  EXPECT_EQ(take(client_->get_blob_chunk({}, created.blob_id, blob_key, 1)), (Bytes{1, 2}));
  // Unauthorized shows that the blob is still there after both chunks were read, despite its
  // retention setting. Only after the explicit delete below does the answer turn into NotFound.
  EXPECT_EQ(outcome(client_->get_blob_chunk({}, created.blob_id, filled(0x56), 1)),
            "Refused(Unauthorized)");
  EXPECT_EQ(outcome(client_->delete_blob_by_key({}, created.blob_id, blob_key)), "ok");
  EXPECT_EQ(outcome(client_->get_blob_chunk({}, created.blob_id, blob_key, 1)), "Refused(NotFound)");

  // A second blob, deleted by its uploader's session.
  BlobCreated other = take(client_->post_blob({}, token, {1, records::derive_bearer_token(blob_key)}));
  EXPECT_NE(other.blob_id, created.blob_id);
  EXPECT_EQ(outcome(client_->delete_blob({}, token, other.blob_id)), "ok");
  // The two ways to delete, by session and by blob key, are separate routes, and each was used
  // once.
  EXPECT_EQ(relay_->requests(RouteId::kDeleteBlob), 1u);
  EXPECT_EQ(relay_->requests(RouteId::kDeleteBlobByKey), 1u);
}

TEST_F(RelayE2eTest, LinkMailboxSides) {
  Id16 link;
  link.fill(0xc1);
  // The flag picks one of the link's two lanes. Both messages go into the lane for true, so the
  // lane for false stays empty and reading with true returns them in order.
  EXPECT_EQ(outcome(client_->put_link_message({}, link, true, Bytes{0xaa})), "ok");
  EXPECT_EQ(outcome(client_->put_link_message({}, link, true, Bytes{0xbb, 0xcc})), "ok");
  EXPECT_TRUE(take(client_->get_link_messages({}, link, false, 0)).empty());
  std::vector<LinkMessage> messages = take(client_->get_link_messages({}, link, true, 0));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].body, Bytes{0xaa});
  EXPECT_EQ(messages[1].body, (Bytes{0xbb, 0xcc}));
  messages = take(client_->get_link_messages({}, link, true, messages[0].sequence));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, (Bytes{0xbb, 0xcc}));
  // No test step here signs in, so every recorded request belongs to the link routes. None may
  // carry an authorization header, since that would tie the link to an account.
  for (const auto& rec : relay_->recorded_requests()) {
    EXPECT_FALSE(rec.authorization.has_value()) << rec.target;
  }
}

// Lanes filled with items of the largest size the relay takes: together far
// more than one reply may carry, so each lane must be read in pages bounded
// by bytes, every page holding at least one item, until all are read.
constexpr size_t kLargeItems = 9;
// Guards the tests below against a change of the limits. If all nine items fitted into one reply,
// the paging would no longer be exercised, so the build stops instead.
static_assert(kLargeItems * kMaxEnvelopeBytes > kMaxReplyBytes, "more than one reply holds");

// Item i is filled with the byte i + 1, so the nine items hold 1 to 9. A lost, repeated or
// misplaced item is then visible from its content.
Bytes large_item(size_t cap, size_t i) { return Bytes(cap, static_cast<uint8_t>(i + 1)); }

// read_lane reads a lane from cursor 0 page by page with read(cursor) and
// checks that it holds exactly the large items, in order; after_page (the
// page's sequence numbers) runs after each page. Gives the number of pages.
template <typename Item, typename Read, typename Body, typename AfterPage>
size_t read_lane(size_t cap, Read read, Body body, AfterPage after_page) {
  // The cursor is the sequence number of the last item read and 0 at the start. seen runs on
  // across pages and doubles as the index of the next item expected.
  uint64_t cursor = 0;
  size_t seen = 0;
  size_t pages = 0;
  for (;;) {
    RelayResult<std::vector<Item>> page = read(cursor);
    if (!page) {
      // ADD_FAILURE and a break, since the function returns a value and cannot use ASSERT. The
      // count check after the loop then fails too unless every item had been read.
      ADD_FAILURE() << "page " << pages << ": " << to_string(page.error());
      break;
    }
    // The end of a lane is an empty page, so a full reading costs one request more than the number
    // of pages returned.
    if (page->empty()) break;
    ++pages;
    // A page never passes the budget, so it holds as many largest items as
    // fit in it.
    EXPECT_LE(page->size(), kPageBudgetBytes / cap);
    std::vector<uint64_t> sequences;
    for (const Item& item : *page) {
      EXPECT_EQ(body(item), large_item(cap, seen)) << "item " << seen;
      ++seen;
      sequences.push_back(item.sequence);
    }
    // The page is not empty here, so there is a last element. The cursor is set from the page
    // itself, so it stays valid even if after_page removes those items from the relay.
    cursor = sequences.back();
    after_page(sequences);
    // With at least one item in each page, nine items take nine pages at most. A tenth means that
    // the cursor does not advance or that items repeat, and the loop would otherwise not end.
    if (pages > kLargeItems) break;  // a lane that never ends is a failure
  }
  EXPECT_EQ(seen, kLargeItems);
  return pages;
}

TEST_F(RelayE2eTest, LanesOfLargestItemsAreReadPageByPage) {
  Device alice(1, "alice");
  Device bob(2, "bob");
  Key32 alice_token = alice.join(*client_, relay_id());
  Key32 bob_token = bob.join(*client_, relay_id());

  // Mailbox: deliveries under bob's token, read and acknowledged page by page.
  const Key32 secret = filled(0x33);
  ASSERT_EQ(outcome(client_->put_mailbox_tokens(
                {}, bob_token, {{records::derive_bearer_token(secret)}, {}})),
            "ok");
  for (size_t i = 0; i < kLargeItems; ++i) {
    ASSERT_EQ(outcome(client_->post_mailbox_delivery({}, bob.id(), secret,
                                                     large_item(kMaxEnvelopeBytes, i))),
              "ok");
  }
  // The mailbox reply is a struct, so the lambda checks it and hands on its items in the form
  // read_lane expects. The group and link calls further down already return a plain vector.
  size_t pages = read_lane<MailboxItem>(
      kMaxEnvelopeBytes, [&](uint64_t after) -> RelayResult<std::vector<MailboxItem>> {
        auto page = client_->get_mailbox({}, bob_token, after);
        if (!page) return Err(page.error());
        EXPECT_TRUE(page->whole);
        return std::move(page->items);
      },
      [](const MailboxItem& m) { return m.body; },
      [&](const std::vector<uint64_t>& seqs) {
        // Acknowledging between two reads checks that paging still works when the items behind the
        // cursor are gone: the next read must go on with the next item, without a gap.
        EXPECT_EQ(outcome(client_->post_mailbox_ack({}, bob_token, seqs)), "ok");
      });
  // Fewer than three pages would mean that the relay put more into a reply than the page budget is
  // meant to allow.
  EXPECT_GE(pages, 3u);
  EXPECT_TRUE(take(client_->get_mailbox({}, bob_token, 0)).items.empty()) << "every item acknowledged";

  // Group stream.
  const Key32 post = filled(0x10), read = filled(0x11);
  Id16 group = take(client_->post_group(
      {}, alice_token, {records::derive_bearer_token(post), records::derive_bearer_token(read)}));
  for (size_t i = 0; i < kLargeItems; ++i) {
    ASSERT_EQ(outcome(client_->post_group_message({}, group, post,
                                                  large_item(kMaxGroupMessageBytes, i))),
              "ok");
  }
  // Group and link items are not acknowledged, so the step after each page is empty and the lane
  // keeps its contents.
  pages = read_lane<GroupStreamItem>(
      kMaxGroupMessageBytes,
      [&](uint64_t after) { return client_->get_group_messages({}, group, read, after); },
      [](const GroupStreamItem& m) { return m.message; }, [](const std::vector<uint64_t>&) {});
  EXPECT_GE(pages, 3u);

  // Device-link lane.
  Id16 link;
  link.fill(0xc1);
  for (size_t i = 0; i < kLargeItems; ++i) {
    ASSERT_EQ(outcome(client_->put_link_message({}, link, true, large_item(kMaxLinkMessageBytes, i))),
              "ok");
  }
  pages = read_lane<LinkMessage>(
      kMaxLinkMessageBytes,
      [&](uint64_t after) { return client_->get_link_messages({}, link, true, after); },
      [](const LinkMessage& m) { return m.body; }, [](const std::vector<uint64_t>&) {});
  EXPECT_GE(pages, 3u);
}

TEST_F(RelayE2eTest, AdministrationIsOwnerOnly) {
  test_relay::Options o;
  // Set as "Owner" while the account registers as "owner": the match ignores case. The relay must
  // be started with this option before anyone joins, because start discards the accounts of the
  // one before.
  o.owner_username = "Owner";
  start(o);
  Device alice(1, "alice");
  Device owner(2, "owner");
  Key32 alice_token = alice.join(*client_, relay_id());
  Key32 owner_token = owner.join(*client_, relay_id());

  // The failure text shows the bare number 10 for this refusal code instead of a name, so the
  // expected string must contain the number.
  EXPECT_EQ(outcome(client_->get_admin_stats({}, alice_token)), "Refused(10)");
  EXPECT_EQ(outcome(client_->delete_announcement({}, alice_token)), "Refused(10)");
  AdminStats stats = take(client_->get_admin_stats({}, owner_token));
  // Alice and the owner, one session each.
  EXPECT_EQ(stats.signed_in_now, 2u);
  EXPECT_EQ(stats.suspended, 0u);
  EXPECT_FALSE(stats.owner_pinned);

  // Suspending alice ends her session and shows her in the list.
  EXPECT_EQ(outcome(client_->post_admin_suspend({}, owner_token, {"alice", true})), "ok");
  EXPECT_EQ(outcome(client_->get_me({}, alice_token)), "Refused(Unauthorized)");
  // A suspended account is refused at the challenge already, so it cannot get a new session to
  // replace the one that was ended.
  EXPECT_EQ(outcome(client_->post_auth_challenge({}, {alice.id(), alice.device})),
            "Refused(AccountSuspended)");
  std::vector<SuspendedAccount> suspended = take(client_->get_admin_suspended({}, owner_token));
  ASSERT_EQ(suspended.size(), 1u);
  EXPECT_EQ(suspended[0].identity, alice.id());
  EXPECT_EQ(suspended[0].username, Username::from_decoded("alice"));
  EXPECT_EQ(outcome(client_->post_admin_suspend({}, owner_token, {"zzz", true})), "Refused(NotFound)");
  EXPECT_EQ(outcome(client_->post_admin_suspend({}, owner_token, {"alice", false})), "ok");
  EXPECT_TRUE(take(client_->get_admin_suspended({}, owner_token)).empty());
  // The check is inside sign_in, whose take calls report any refusal. The token is not needed,
  // only the proof that lifting the suspension lets alice in again.
  alice.sign_in(*client_);

  // The announcement shows in the relay's description until it is removed.
  Announcement posted =
      take(client_->put_announcement({}, owner_token, {"hello all", AnnouncementLevel::kWarning}));
  EXPECT_EQ(posted.text, "hello all");
  EXPECT_EQ(posted.level, AnnouncementLevel::kWarning);
  EXPECT_EQ(take(client_->get_relay_info({})).announcement, posted);
  // A leading tab makes the text invalid. The refusal does not disturb the running test, which
  // removes the accepted announcement next.
  EXPECT_EQ(outcome(client_->put_announcement({}, owner_token, {"\tx", AnnouncementLevel::kInfo})),
            "Refused(InvalidRequest)");
  EXPECT_EQ(outcome(client_->delete_announcement({}, owner_token)), "ok");
  EXPECT_EQ(take(client_->get_relay_info({})).announcement, std::nullopt);
}

TEST_F(RelayE2eTest, RelayInfoAndItsFallback) {
  test_relay::Options o;
  o.sfu_addr = "127.0.0.1:4433";
  o.sfu_cert_der = Bytes{0x30, 0x01};
  start(o);
  RelayInfo info = take(client_->get_relay_info({}));
  EXPECT_EQ(info.relay_key, relay_id());
  ASSERT_TRUE(info.sfu.has_value());
  EXPECT_EQ(info.sfu->addr, "127.0.0.1:4433");
  EXPECT_EQ(info.sfu->cert_der, (Bytes{0x30, 0x01}));
  // While /v2/info answers, the older route is not asked at all. The later counts of 1 and 2 build
  // on this zero.
  EXPECT_EQ(relay_->requests(RouteId::kGetInfoV1), 0u);

  // A relay without /v2/info: the client asks /v1/info, which carries no
  // announcement.
  relay_->set_fault(RouteId::kGetInfoV2,
                    FaultMode::with_status(404, encode_refusal(RelayErrorCode::kNotFound, "x")));
  info = take(client_->get_relay_info({}));
  EXPECT_EQ(info.relay_key, relay_id());
  EXPECT_EQ(info.announcement, std::nullopt);
  EXPECT_EQ(relay_->requests(RouteId::kGetInfoV1), 1u);
  // A 404 with no refusal body leads to the fallback just the same, so the status alone decides.
  // The counter goes from 1 to 2.
  relay_->set_fault(RouteId::kGetInfoV2, FaultMode::with_status(404));
  EXPECT_EQ(take(client_->get_relay_info({})).relay_key, relay_id());
  EXPECT_EQ(relay_->requests(RouteId::kGetInfoV1), 2u);

  // A broken or forged /v2/info fails without asking /v1/info.
  relay_->clear_faults();
  // Fetches the reply as raw bytes to have a correctly signed one to alter. The faults must be
  // cleared first, or the 404 would come back in its place.
  auto real = client_->relay_request({}, HttpMethod::kGet, "/v2/info", std::nullopt, std::nullopt);
  ASSERT_TRUE(real.has_value());
  Bytes forged = *real;
  // One bit of the last byte changes, so the length stays right and the reply fails at its
  // signature rather than as malformed.
  forged.back() ^= 1;
  relay_->set_fault(RouteId::kGetInfoV2, FaultMode::raw_body(forged));
  RelayResult<RelayInfo> r = client_->get_relay_info({});
  EXPECT_EQ(outcome(r), "Record(BadSignature)");
  // A bad signature means that the relay is not the one it claims to be, so it maps to its own
  // engine error, unlike the malformed records in the fault table, which map to an internal one.
  EXPECT_EQ(to_engine_error(r.error()), EngineError::relay_untrusted());
  relay_->set_fault(RouteId::kGetInfoV2, FaultMode::with_status(500));
  EXPECT_EQ(outcome(client_->get_relay_info({})), "UnexpectedStatus(500)");
  // Still 2: neither the forged reply nor the 500 led to the older route. Falling back on those
  // would let a broken or forged reply push the client to the reply without an announcement.
  EXPECT_EQ(relay_->requests(RouteId::kGetInfoV1), 2u);
}

TEST_F(RelayE2eTest, AvatarUpToItsCap) {
  Device alice(1, "alice");
  Key32 token = alice.join(*client_, relay_id());
  EXPECT_EQ(take(client_->get_avatar_by_key({}, alice.id())), std::nullopt);
  const Bytes largest(kMaxAvatarBytes, 0xab);
  EXPECT_EQ(outcome(client_->put_avatar({}, token, largest)), "ok");
  EXPECT_EQ(take(client_->get_avatar_by_key({}, alice.id())), largest);
  Bytes over = largest;
  over.push_back(0);
  // The cap is inclusive: exactly kMaxAvatarBytes was stored above, and one byte more is refused.
  EXPECT_EQ(outcome(client_->put_avatar({}, token, over)), "Refused(PayloadTooLarge)");
  EXPECT_EQ(outcome(client_->put_avatar({}, std::nullopt, Bytes{1})), "Refused(Unauthorized)");

  // A relay that serves one byte more than the cap, or announces far more.
  relay_->set_fault(RouteId::kGetAvatarByKey, FaultMode::raw_body(over).for_times(1));
  // The client applies the cap to what it receives as well and does not rely on the relay to keep
  // it. The fault is limited to one request, so the next step starts without it.
  EXPECT_EQ(outcome(client_->get_avatar_by_key({}, alice.id())), "TooLarge(avatar size)");
  relay_->set_fault(RouteId::kGetAvatarByKey, FaultMode::oversize(300'000).for_times(1));
  EXPECT_EQ(outcome(client_->get_avatar_by_key({}, alice.id())), "TooLarge(avatar size)");
  // With both faults used up, the avatar stored at the start comes back whole; the refused upload
  // did not replace it.
  EXPECT_EQ(take(client_->get_avatar_by_key({}, alice.id())), largest);
  // A reply that is too large counts as a bad reply and not as a broken connection, so the counter
  // has not moved.
  EXPECT_EQ(client_->transport_failure_count(), 0u);
}

TEST_F(RelayE2eTest, GifSearchAndMedia) {
  Device alice(1, "alice");
  Key32 token = alice.join(*client_, relay_id());
  std::vector<GifResult> results = take(client_->get_gif_search({}, token, "cat", 20));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, "gif-cat");
  EXPECT_EQ(results[0].width, 200u);
  EXPECT_EQ(results[0].height, 100u);
  EXPECT_EQ(take(client_->get_gif_search({}, token, "", 2)).size(), 2u);
  EXPECT_EQ(outcome(client_->get_gif_search({}, std::nullopt, "cat", 20)), "Refused(Unauthorized)");

  // The query goes out form-encoded by our own writer.
  relay_->clear_recorded_requests();
  // The record was cleared just before, so this search is the only request in it. The empty result
  // is expected and the target line is what matters.
  EXPECT_TRUE(take(client_->get_gif_search({}, token, "a b&c=d/é", 5)).empty());
  std::vector<test_relay::RecordedRequest> recorded = relay_->recorded_requests();
  ASSERT_EQ(recorded.size(), 1u);
  // The space becomes +, and the characters with a meaning in a query are escaped: & as %26, = as
  // %3D, / as %2F. The é goes out as its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(recorded[0].target, "/api/gifs/search?q=a+b%26c%3Dd%2F%C3%A9&limit=5");

  EXPECT_EQ(take(client_->get_gif_media({}, "bb00")), text_bytes("GIF89a media cat"));
  EXPECT_EQ(take(client_->get_gif_media({}, "aa01")), text_bytes("GIF89a preview dog"));
  EXPECT_EQ(outcome(client_->get_gif_media({}, "ffff")), "Refused(NotFound)");
  const uint64_t before = relay_->requests(RouteId::kGetGifMedia);
  // Media ids are accepted in lower case only: "bb00" was served above, while "BB00" is turned
  // down by the client before sending, as the unchanged counter shows.
  EXPECT_EQ(outcome(client_->get_gif_media({}, "BB00")), "Refused(InvalidRequest)");
  EXPECT_EQ(outcome(client_->get_gif_media({}, "")), "Refused(InvalidRequest)");
  EXPECT_EQ(relay_->requests(RouteId::kGetGifMedia), before);

  // A reply the strict reader refuses is a record error.
  relay_->set_fault(RouteId::kGetGifSearch,
                    FaultMode::raw_body(text_bytes(R"({"results":[],"results":[]})")));
  // The JSON names "results" twice. Many parsers would quietly keep one of the two; here the whole
  // reply is refused as malformed.
  EXPECT_EQ(outcome(client_->get_gif_search({}, token, "cat", 20)), "Record(Malformed)");
}

// ---------------------------------------------------------------------------
// Connections, the transport counter and fault modes

TEST_F(RelayE2eTest, PooledRequestsReuseOneConnection) {
  Device alice(1, "alice");
  // A new client has no open connection yet, so the count taken next covers only what this client
  // opens.
  auto client = new_client();
  const uint64_t start = relay_->accepted_connections();
  Key32 token = alice.join(*client, relay_id());  // three requests
  // Together with the join these make six requests, and all six must travel over a single
  // connection.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(client->get_me({}, token)), "ok");
  EXPECT_EQ(relay_->accepted_connections() - start, 1u);
  // After a reset the replaced client's idle connection is not used again.
  client->reset_http_clients();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(outcome(client->get_me({}, token)), "ok");
  // The two requests after the reset share one new connection, which makes two in total. A count
  // of 1 would mean that the old one was used again, and 3 that pooling stopped working after a
  // reset.
  EXPECT_EQ(relay_->accepted_connections() - start, 2u);
}

// These lookups carry no session and do not reuse connections, so the relay never sees two of them
// arrive on the same one.
TEST_F(RelayE2eTest, UnpooledRequestsOpenOneEach) {
  Device alice(1, "alice");
  auto client = new_client();
  const uint64_t start = relay_->accepted_connections();
  Id16 link{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(outcome(client->get_user_by_key({}, alice.id())), "ok");
    ASSERT_EQ(outcome(client->get_link_messages({}, link, false, 0)), "ok");
    ASSERT_EQ(outcome(client->get_avatar_by_key({}, alice.id())), "ok");
  }
  // Three rounds of three requests give nine connections. A smaller number means that one of the
  // three calls has moved to the pool.
  EXPECT_EQ(relay_->accepted_connections() - start, 9u);
}

// Each fault mode of the relay through a real operation: the client's
// failure, the engine error it maps to, and whether it counts as a
// transport failure. Each fault applies to one request only. The delay runs
// into a client with a short overall limit; every other case uses the
// ordinary limits, so a slow machine cannot turn them into time-outs.
TEST_F(RelayE2eTest, FaultModesMapToEngineErrors) {
  Device alice(1, "alice");
  Key32 token = alice.join(*client_, relay_id());
  RelayClientOptions short_limits;
  // Far below the 30 second delay of the fault that uses it, so the client gives up long before
  // the relay answers.
  short_limits.total_timeout = std::chrono::milliseconds(400);
  auto short_client = new_client(short_limits);

  // One operation for each kind of success reply: a record, a one-byte unit and an empty body. The
  // kind decides how a length error shows: a unit one byte short is empty, and an empty reply one
  // byte long is an unexpected 200.
  enum class Op { kGetMe, kPutProfile, kAck };
  struct Case {
    const char* why;
    Op op;
    FaultMode fault;
    // The expected text of the failure, then the engine error it maps to, then whether the
    // transport count rises by one. short_limit defaults to false, so only the delay case has to
    // set it.
    std::string want;
    EngineError engine;
    bool transport;
    bool short_limit = false;
  };
  const EngineError unreachable = EngineError::relay_unreachable();
  const EngineError internal = EngineError::relay(RelayErrorCode::kInternal);
  // The rows follow a pattern. A refusal that can be read keeps its code; a status without a
  // readable refusal maps to unreachable, as does a broken exchange, which alone counts as a
  // transport failure; a body that is malformed or too large maps to internal. A new row should
  // fit one of these groups.
  const Case cases[] = {
      {"status 503 without a body", Op::kGetMe, FaultMode::with_status(503),
       "UnexpectedStatus(503)", unreachable, false},
      {"a refusal body", Op::kGetMe,
       FaultMode::with_status(409, encode_refusal(RelayErrorCode::kConflict, "busy")),
       "Refused(Conflict)", EngineError::relay(RelayErrorCode::kConflict), false},
      {"a refusal code out of range", Op::kGetMe, FaultMode::with_status(400, Bytes{1, 18, 0}),
       "UnexpectedStatus(400)", unreachable, false},
      {"a raw body of another version", Op::kGetMe, FaultMode::raw_body(Bytes{0xff, 0xff}),
       "Record(UnsupportedVersion(255))", internal, false},
      {"record reply one byte short", Op::kGetMe, FaultMode::one_byte_short(), "Record(Malformed)",
       internal, false},
      {"record reply one byte long", Op::kGetMe, FaultMode::one_byte_long(), "Record(Malformed)",
       internal, false},
      {"unit reply one byte long", Op::kPutProfile, FaultMode::one_byte_long(),
       "Record(Malformed)", internal, false},
      {"unit reply one byte short", Op::kPutProfile, FaultMode::one_byte_short(),
       "Record(Empty)", internal, false},
      {"empty reply one byte long", Op::kAck, FaultMode::one_byte_long(),
       "UnexpectedStatus(200)", unreachable, false},
      {"delay past the time limit", Op::kGetMe, FaultMode::delayed(std::chrono::seconds(30)),
       "Transport", unreachable, true, true},
      {"dropped connection", Op::kGetMe, FaultMode::dropped_connection(), "Transport",
       unreachable, true},
      {"false Content-Length", Op::kGetMe, FaultMode::false_content_length(10), "Transport",
       unreachable, true},
      {"100 MiB announced", Op::kGetMe, FaultMode::oversize(100u << 20, true),
       "TooLarge(reply size)", internal, false},
      {"100 MiB streamed", Op::kGetMe, FaultMode::oversize(100u << 20, false),
       "TooLarge(reply size)", internal, false},
  };
  const SignedProfileCard card = alice.card("A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Faults are set per route, so the route must be the one the operation really uses. With a
    // wrong pairing the operation would succeed and the ASSERT in its case would fail.
    RouteId route = c.op == Op::kGetMe        ? RouteId::kGetMe
                    : c.op == Op::kPutProfile ? RouteId::kPutProfile
                                              : RouteId::kPostMailboxAck;
    // The table is const, so the limit to one request is put on a copy.
    FaultMode fault = c.fault;
    relay_->set_fault(route, fault.for_times(1));
    RelayHttpClient* client = c.short_limit ? short_client.get() : client_.get();
    // The cases share client_, so its count adds up over the loop and only the difference across
    // this one operation can be compared.
    const uint64_t failures = client->transport_failure_count();
    RelayFailure got;
    switch (c.op) {
      case Op::kGetMe: {
        auto r = client->get_me({}, token);
        // An ASSERT, because the error may only be read from a failed result. If a fault had no
        // effect, the test ends here with the case named by the trace.
        ASSERT_FALSE(r.has_value());
        got = r.error();
        break;
      }
      case Op::kPutProfile: {
        auto r = client->put_profile({}, token, card);
        ASSERT_FALSE(r.has_value());
        got = r.error();
        break;
      }
      case Op::kAck: {
        // The list of sequences is empty, so nothing in the mailbox changes and only the form of
        // the reply is tested.
        auto r = client->post_mailbox_ack({}, token, {});
        ASSERT_FALSE(r.has_value());
        got = r.error();
        break;
      }
    }
    EXPECT_EQ(to_string(got), c.want);
    EXPECT_EQ(to_engine_error(got), c.engine);
    EXPECT_EQ(client->transport_failure_count() - failures, c.transport ? 1u : 0u);
    // The route behaves again, and the client is as it was.
    EXPECT_EQ(outcome(client->get_me({}, token)), "ok");
  }
}

}  // namespace
}  // namespace orv::relay
