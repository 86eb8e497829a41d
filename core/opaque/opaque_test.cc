// OPAQUE behaviour beyond the published vectors: the message sizes of this
// suite, wrong passwords, unknown accounts, malformed and tampered messages,
// consumed states, and the Argon2id key-stretching function.
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/argon2.h"
#include "core/crypto/random.h"
#include "core/opaque/opaque.h"
#include "testing/testdata.h"

namespace orv::opaque {
namespace {

// Copies the bytes into an owned Bytes, which gives fixed arrays and secret arrays one type that
// EXPECT_EQ can compare and that outlives the result it came from.
Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A KSF that counts its runs, to show which failures come before stretching.
Ksf counting_ksf(int* runs) {
  // The caller's counter is held by pointer, so it must outlive the Ksf. The work itself goes to
  // the identity function, so an account registered with plain identity_ksf() still opens under a
  // counting one.
  return [runs, inner = identity_ksf()](const SecretArray<kHashSize>& in) {
    ++*runs;
    return inner(in);
  };
}

// What a later login needs. The record is of use only with the setup it was made under, because
// that setup holds the OPRF seed and the server's private key. export_key is a plain copy to
// compare with the one a login recovers.
struct Registered {
  ServerSetup setup;
  RegistrationRecord record;
  Bytes export_key;
};

// Runs a whole registration, client and server side, under a new ServerSetup each time, so two
// calls share no server keys. It checks with EXPECT because gtest's ASSERT macros return without a
// value and do not compile in a function that returns one.
Registered register_account(ByteView password, ByteView name, const Config& cfg,
                            const Identities& ids = {}) {
  auto setup = ServerSetup::generate();
  EXPECT_TRUE(setup.has_value());
  auto start = client_registration_start(password);
  EXPECT_TRUE(start.has_value());
  auto response = server_registration_response(*setup, start->request, name);
  EXPECT_TRUE(response.has_value());
  // The finish spends the state, and the password must be the one given to the start, since the
  // OPRF output is computed from the input and the blind together.
  auto finish = client_registration_finish(std::move(start->state), password, *response, cfg, ids);
  EXPECT_TRUE(finish.has_value());
  auto record = RegistrationRecord::decode(finish->upload);
  EXPECT_TRUE(record.has_value());
  return Registered{std::move(*setup), *record, bytes_of(finish->export_key)};
}

// The stretching function is the identity, so these tests pay no Argon2id cost. The context is
// empty, and the {} handed to server_login_start as its context has to match that.
class OpaqueTest : public ::testing::Test {
 protected:
  const Bytes password_ = to_bytes("correct horse battery staple");
  const Bytes name_ = to_bytes("alice");
  const Config cfg_{{}, identity_ksf()};
};

TEST_F(OpaqueTest, MessageSizesAndKeysAgree) {
  // The sizes are spelled out as literals so that a changed constant fails here. The record is 32
  // client key + 64 masking key + 96 envelope = 192. KE1 is 32 blinded element + 32 nonce + 32 key
  // share = 96. KE2 is 32 evaluated element + 32 masking nonce + 128 masked response + 32 server
  // nonce + 32 key share + 64 MAC = 320.
  EXPECT_EQ(kRegistrationRequestSize, 32u);
  EXPECT_EQ(kRegistrationResponseSize, 64u);
  EXPECT_EQ(kRegistrationRecordSize, 192u);
  EXPECT_EQ(kKe1Size, 96u);
  EXPECT_EQ(kKe2Size, 320u);
  EXPECT_EQ(kKe3Size, 64u);

  auto setup = ServerSetup::generate();
  ASSERT_TRUE(setup.has_value());
  auto start = client_registration_start(password_);
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->request.size(), 32u);
  auto response = server_registration_response(*setup, start->request, name_);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->size(), 64u);
  auto reg = client_registration_finish(std::move(start->state), password_, *response, cfg_);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->upload.size(), 192u);
  EXPECT_EQ(reg->export_key.size(), 64u);
  auto record = RegistrationRecord::decode(reg->upload);
  ASSERT_TRUE(record.has_value());

  auto ke1 = client_login_start(password_);
  ASSERT_TRUE(ke1.has_value());
  EXPECT_EQ(ke1->ke1.size(), 96u);
  // The context has to equal the one in the client's Config; with a different one the client's
  // finish fails even for the right password.
  auto ke2 = server_login_start(*setup, &*record, name_, ke1->ke1, cfg_.context);
  ASSERT_TRUE(ke2.has_value());
  EXPECT_EQ(ke2->ke2.size(), 320u);
  auto ke3 = client_login_finish(std::move(ke1->state), password_, ke2->ke2, cfg_);
  ASSERT_TRUE(ke3.has_value());
  EXPECT_EQ(ke3->ke3.size(), 64u);
  // The export key has to come back exactly as registration produced it, while the session key
  // below only has to agree between the two ends of this one login.
  EXPECT_EQ(bytes_of(ke3->export_key), bytes_of(reg->export_key));
  auto server_key = server_login_finish(std::move(ke2->state), ke3->ke3);
  ASSERT_TRUE(server_key.has_value());
  EXPECT_EQ(bytes_of(*server_key), bytes_of(ke3->session_key));
}

TEST_F(OpaqueTest, RegistrationIsFreshEachTime) {
  Registered a = register_account(password_, name_, cfg_);
  Registered b = register_account(password_, name_, cfg_);
  // These two accounts also differ in their ServerSetup. The bare requests further down involve no
  // setup, so there the random blind alone must make them differ.
  EXPECT_NE(a.record, b.record);
  EXPECT_NE(a.export_key, b.export_key);
  auto r1 = client_registration_start(password_);
  auto r2 = client_registration_start(password_);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_NE(r1->request, r2->request);
}

// Every way a login can go wrong with well-formed messages ends in
// kAuthenticationFailed at the client's finish, with nothing to send.
TEST_F(OpaqueTest, LoginFailsWithoutTheRightPasswordAndSetting) {
  Registered acct = register_account(password_, name_, cfg_);
  const Bytes other_context = to_bytes("other app");
  const Bytes bob = to_bytes("bob");
  struct Case {
    const char* why;
    Bytes login_password;
    Bytes server_name;      // which account's OPRF key the server uses
    Bytes client_context;
    Identities client_ids;  // registration used the defaults
  };
  // Each case changes one thing from a login that would succeed. Under the name "alice2" the
  // server derives another OPRF key, so the client gets the wrong output from the right password.
  // A different context leaves the envelope readable and shows up only in the server's MAC,
  // whereas a different server identity already breaks the envelope's tag. The caller sees the
  // same error for all of them.
  const Case cases[] = {
      {"wrong password", to_bytes("correct horse battery stapler"), name_, {}, {}},
      {"empty password", {}, name_, {}, {}},
      {"record served under another name's OPRF key", password_, to_bytes("alice2"), {}, {}},
      {"client and server contexts differ", password_, name_, other_context, {}},
      {"client names a server identity the envelope did not bind", password_, name_, {},
       Identities{{}, bob}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int runs = 0;
    const Config client_cfg{c.client_context, counting_ksf(&runs)};
    // An empty password is accepted here like any other; it is only found to be wrong at the
    // finish.
    auto ke1 = client_login_start(c.login_password);
    ASSERT_TRUE(ke1.has_value());
    auto ke2 = server_login_start(acct.setup, &acct.record, c.server_name, ke1->ke1, {});
    ASSERT_TRUE(ke2.has_value());
    auto ke3 =
        client_login_finish(std::move(ke1->state), c.login_password, ke2->ke2, client_cfg,
                            c.client_ids);
    ASSERT_FALSE(ke3.has_value());
    EXPECT_EQ(ke3.error(), Error::kAuthenticationFailed);
    // The client cannot tell that a password is wrong until it has stretched the OPRF output, so a
    // failed login costs exactly one run, the same as a good one.
    EXPECT_EQ(runs, 1);
  }
}

TEST_F(OpaqueTest, UnknownAccountLooksLikeAKnownOneAndNeverAuthenticates) {
  Registered acct = register_account(password_, name_, cfg_);
  auto ke1 = client_login_start(password_);
  ASSERT_TRUE(ke1.has_value());
  // A null record stands for an account the server does not know. Both calls get the same KE1 and
  // name, yet the answers must differ, because the nonces and the key share are drawn anew for
  // each KE2.
  auto fake1 = server_login_start(acct.setup, nullptr, to_bytes("nobody"), ke1->ke1, {});
  auto fake2 = server_login_start(acct.setup, nullptr, to_bytes("nobody"), ke1->ke1, {});
  ASSERT_TRUE(fake1.has_value() && fake2.has_value());
  EXPECT_EQ(fake1->ke2.size(), kKe2Size);
  EXPECT_NE(fake1->ke2, fake2->ke2);
  // The OPRF evaluation is the same as it would be for a registered name:
  // it depends only on the name and the setup.
  auto real = server_login_start(acct.setup, &acct.record, to_bytes("nobody"), ke1->ke1, {});
  ASSERT_TRUE(real.has_value());
  // Only the first 32 bytes, the evaluated element, can be compared; what follows depends on fresh
  // random values. The real record is served under the name "nobody" as well, so the record is the
  // only difference between the two calls.
  EXPECT_TRUE(std::equal(fake1->ke2.begin(), fake1->ke2.begin() + kElementSize,
                         real->ke2.begin()));

  // Even the password that opens a real account ends in the error a wrong password gives, so the
  // client's result does not reveal that the account is missing.
  auto ke3 = client_login_finish(std::move(ke1->state), password_, fake1->ke2, cfg_);
  ASSERT_FALSE(ke3.has_value());
  EXPECT_EQ(ke3.error(), Error::kAuthenticationFailed);
  // The guess has the full 64 bytes, so it gets past the length check and is refused by the MAC
  // comparison, not as a malformed message.
  const Ke3 guessed{};
  auto server = server_login_finish(std::move(fake1->state), guessed);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error(), Error::kAuthenticationFailed);
}

// One byte changed in one field of a genuine KE2, everything else intact.
TEST_F(OpaqueTest, TamperedKe2FailsAtTheClient) {
  Registered acct = register_account(password_, name_, cfg_);
  struct Case {
    const char* why;
    // Counted from the start of the encoded KE2.
    size_t offset;
    Error expected;
  };
  // KE2 holds the evaluated element at 0, the masking nonce at 32, the masked response at 64, the
  // server nonce at 192, the key share at 224 and the MAC at 256. Inside the masked response come
  // the server key, the envelope nonce and the tag, so 64 + 32 + 32 + 10 = 138 is a byte of the
  // tag, and 256 + 63 = 319 is the last byte of the message. The two group elements are left out,
  // since a changed byte can stop them decoding and give kBadMessage instead.
  const Case cases[] = {
      {"masking nonce", 32, Error::kAuthenticationFailed},
      {"masked server key", 64, Error::kAuthenticationFailed},
      {"masked envelope tag", 64 + 32 + 32 + 10, Error::kAuthenticationFailed},
      {"server nonce", 192, Error::kAuthenticationFailed},
      {"server MAC", 256 + 63, Error::kAuthenticationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case needs its own exchange, because the finish consumes the client state even when it
    // fails.
    auto ke1 = client_login_start(password_);
    ASSERT_TRUE(ke1.has_value());
    auto ke2 = server_login_start(acct.setup, &acct.record, name_, ke1->ke1, {});
    ASSERT_TRUE(ke2.has_value());
    Ke2 bad = ke2->ke2;
    // XOR with a non-zero value changes the byte whatever it held; writing a fixed value could
    // happen to leave it as it was.
    bad[c.offset] ^= 0x01;
    auto ke3 = client_login_finish(std::move(ke1->state), password_, bad, cfg_);
    ASSERT_FALSE(ke3.has_value());
    EXPECT_EQ(ke3.error(), c.expected);
  }
}

TEST_F(OpaqueTest, TamperedKe3FailsAtTheServer) {
  Registered acct = register_account(password_, name_, cfg_);
  auto ke1 = client_login_start(password_);
  ASSERT_TRUE(ke1.has_value());
  auto ke2 = server_login_start(acct.setup, &acct.record, name_, ke1->ke1, {});
  ASSERT_TRUE(ke2.has_value());
  auto ke3 = client_login_finish(std::move(ke1->state), password_, ke2->ke2, cfg_);
  ASSERT_TRUE(ke3.has_value());
  Ke3 bad = ke3->ke3;
  // KE3 is one 64-byte MAC, so a flipped bit in any position must be enough. The length stays
  // right, which makes this an authentication failure and not a bad message.
  bad[17] ^= 0x80;
  auto server = server_login_finish(std::move(ke2->state), bad);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error(), Error::kAuthenticationFailed);
}

// Messages that do not decode are kBadMessage, and the client learns so
// before it spends a key-stretching run.
TEST_F(OpaqueTest, MalformedMessagesFailBeforeStretching) {
  Registered acct = register_account(password_, name_, cfg_);
  auto reg_start = client_registration_start(password_);
  ASSERT_TRUE(reg_start.has_value());
  auto response = server_registration_response(acct.setup, reg_start->request, name_);
  ASSERT_TRUE(response.has_value());
  auto ke1 = client_login_start(password_);
  ASSERT_TRUE(ke1.has_value());
  auto ke2 = server_login_start(acct.setup, &acct.record, name_, ke1->ke1, {});
  ASSERT_TRUE(ke2.has_value());

  // Returns a copy of msg with len bytes from off set to fill, leaving the genuine message intact
  // for the next case. The range off to off + len must lie inside msg.
  auto with = [](std::span<const uint8_t> msg, size_t off, uint8_t fill, size_t len) {
    Bytes b(msg.begin(), msg.end());
    std::fill(b.begin() + off, b.begin() + off + len, fill);
    return b;
  };
  const Bytes good_response = bytes_of(*response);
  const Bytes good_ke2 = bytes_of(ke2->ke2);

  struct Case {
    const char* why;
    Bytes message;
  };
  // Thirty-two zero bytes are the valid encoding of the group's identity, which has to be refused
  // although it decodes; thirty-two 0xff bytes are not a canonical encoding at all. The evaluated
  // element is at 0 and the server's public key at 32.
  const Case responses[] = {
      {"empty", {}},
      {"truncated", Bytes(good_response.begin(), good_response.end() - 1)},
      {"one byte too many", [&] { Bytes b = good_response; b.push_back(0); return b; }()},
      {"evaluated element is the identity", with(good_response, 0, 0x00, 32)},
      {"server public key does not decode", with(good_response, 32, 0xff, 32)},
      {"server public key is the identity", with(good_response, 32, 0x00, 32)},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(std::string("registration response: ") + c.why);
    int runs = 0;
    // The reused response answers an earlier request with another blind. That does not matter
    // here, since the message has to be rejected before the blind's effect could show.
    auto start = client_registration_start(password_);
    ASSERT_TRUE(start.has_value());
    auto fin = client_registration_finish(std::move(start->state), password_, c.message,
                                          Config{{}, counting_ksf(&runs)});
    ASSERT_FALSE(fin.has_value());
    EXPECT_EQ(fin.error(), Error::kBadMessage);
    // Zero runs shows that the length and both elements are checked before the costly step.
    EXPECT_EQ(runs, 0);
  }

  // The key share at 224 travels in the clear and can be checked before stretching. The server's
  // public key in KE2 is masked with a key that comes out of the stretching, so damage to it
  // cannot be reported this early.
  const Case ke2s[] = {
      {"empty", {}},
      {"truncated", Bytes(good_ke2.begin(), good_ke2.end() - 1)},
      {"evaluated element does not decode", with(good_ke2, 0, 0xff, 32)},
      {"server key share is the identity", with(good_ke2, 224, 0x00, 32)},
  };
  for (const auto& c : ke2s) {
    SCOPED_TRACE(std::string("KE2: ") + c.why);
    int runs = 0;
    auto start = client_login_start(password_);
    ASSERT_TRUE(start.has_value());
    auto fin = client_login_finish(std::move(start->state), password_, c.message,
                                   Config{{}, counting_ksf(&runs)});
    ASSERT_FALSE(fin.has_value());
    EXPECT_EQ(fin.error(), Error::kBadMessage);
    EXPECT_EQ(runs, 0);
  }

  // The server side.
  const Bytes good_ke1 = bytes_of(ke1->ke1);
  // In KE1 the blinded element is at 0, the client nonce at 32 and the key share at 64.
  const Case ke1s[] = {
      {"empty", {}},
      {"truncated", Bytes(good_ke1.begin(), good_ke1.end() - 1)},
      {"blinded element is the identity", with(good_ke1, 0, 0x00, 32)},
      {"client key share does not decode", with(good_ke1, 64, 0xff, 32)},
  };
  for (const auto& c : ke1s) {
    SCOPED_TRACE(std::string("KE1: ") + c.why);
    // A malformed KE1 has to give the same error with and without a record, or the answer would
    // tell a caller whether the account exists.
    const RegistrationRecord* records[] = {&acct.record, nullptr};
    for (const RegistrationRecord* record : records) {
      auto r = server_login_start(acct.setup, record, name_, c.message, {});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::kBadMessage);
    }
  }
  // The request is a single blinded element, so 32 zero bytes are the identity with the right
  // length, and the 31 bytes tried below fail on length.
  auto bad_request = server_registration_response(acct.setup, Bytes(32, 0), name_);
  ASSERT_FALSE(bad_request.has_value());
  EXPECT_EQ(bad_request.error(), Error::kBadMessage);
  EXPECT_FALSE(server_registration_response(acct.setup, Bytes(31, 1), name_).has_value());

  const Bytes upload = bytes_of(acct.record.encode());
  // A record starts with the client's public key, so the two cases after the short one make that
  // key the identity and then an undecodable value.
  EXPECT_FALSE(RegistrationRecord::decode(Bytes(upload.begin(), upload.end() - 1)).has_value());
  EXPECT_FALSE(RegistrationRecord::decode(with(upload, 0, 0x00, 32)).has_value());
  EXPECT_FALSE(RegistrationRecord::decode(with(upload, 0, 0xff, 32)).has_value());

  // One byte short of a KE3 is a malformed message, in contrast to a full-length wrong MAC, which
  // is kAuthenticationFailed.
  auto short_ke3 = server_login_finish(std::move(ke2->state), Bytes(63, 0));
  ASSERT_FALSE(short_ke3.has_value());
  EXPECT_EQ(short_ke3.error(), Error::kBadMessage);
}

TEST_F(OpaqueTest, ConsumedStatesCannotBeReplayed) {
  Registered acct = register_account(password_, name_, cfg_);
  auto ke1 = client_login_start(password_);
  ASSERT_TRUE(ke1.has_value());
  auto ke2 = server_login_start(acct.setup, &acct.record, name_, ke1->ke1, {});
  ASSERT_TRUE(ke2.has_value());

  // Moving the state out leaves the source spent, and using it afterwards is reported as
  // kInvalidInput, an error of the caller, and not as a failed login.
  LoginClientState client_taken = std::move(ke1->state);
  auto spent_client = client_login_finish(std::move(ke1->state), password_, ke2->ke2, cfg_);
  ASSERT_FALSE(spent_client.has_value());
  EXPECT_EQ(spent_client.error(), Error::kInvalidInput);

  // A wiped expected MAC must not accept an all-zero KE3.
  LoginServerState server_taken = std::move(ke2->state);
  auto spent_server = server_login_finish(std::move(ke2->state), Ke3{});
  ASSERT_FALSE(spent_server.has_value());
  EXPECT_EQ(spent_server.error(), Error::kInvalidInput);

  // The moved-to states still complete the login, so a move hands the state over intact and spends
  // only its source.
  auto ke3 = client_login_finish(std::move(client_taken), password_, ke2->ke2, cfg_);
  ASSERT_TRUE(ke3.has_value());
  EXPECT_TRUE(server_login_finish(std::move(server_taken), ke3->ke3).has_value());
  // Finishing consumed it: the same KE3 a second time is refused.
  EXPECT_FALSE(server_login_finish(std::move(server_taken), ke3->ke3).has_value());
}

TEST_F(OpaqueTest, CallerErrorsAndFailingSources) {
  auto setup = ServerSetup::generate();
  ASSERT_TRUE(setup.has_value());
  auto start = client_registration_start(password_);
  ASSERT_TRUE(start.has_value());
  auto response = server_registration_response(*setup, start->request, name_);
  ASSERT_TRUE(response.has_value());

  auto failing = [](const SecretArray<kHashSize>&) -> Result<SecretArray<kHashSize>, Error> {
    return Err(Error::kKsfFailed);
  };
  // The stretching function's own error has to reach the caller unchanged, not turned into an
  // authentication failure that would look like a wrong password.
  auto fin = client_registration_finish(std::move(start->state), password_, *response,
                                        Config{{}, failing});
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error(), Error::kKsfFailed);

  // The failed finish took the first state, so a new start is needed. The earlier response still
  // decodes, which leaves the empty Config as the only thing wrong.
  auto again = client_registration_start(password_);
  ASSERT_TRUE(again.has_value());
  auto no_ksf = client_registration_finish(std::move(again->state), password_, *response, Config{});
  ASSERT_FALSE(no_ksf.has_value());
  EXPECT_EQ(no_ksf.error(), Error::kInvalidInput);

  // Argon2id costs that libargon2 refuses surface as kKsfFailed, not a crash.
  auto refused = argon2id_ksf(crypto::Argon2Params{1, 1, 1})(SecretArray<kHashSize>());
  // Argon2 needs at least 8 KiB of memory for each lane, so 1 KiB with one lane is out of range.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::kKsfFailed);

  // The seed must be 64 bytes and the private key a canonical non-zero scalar. Zero fails the
  // second rule, and 32 bytes of 0xff are a number above the group order.
  EXPECT_FALSE(ServerSetup::from_keys(Bytes(64, 1), Bytes(32, 0)).has_value());
  EXPECT_FALSE(ServerSetup::from_keys(Bytes(64, 1), Bytes(32, 0xff)).has_value());
  EXPECT_FALSE(ServerSetup::from_keys(Bytes(63, 1), setup->private_key()).has_value());
  // Seed and private key are enough to restore a setup; the public key is computed again from the
  // private one.
  auto rebuilt = ServerSetup::from_keys(setup->oprf_seed(), setup->private_key());
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->public_key(), setup->public_key());

  // The OPRF writes the input's length in two bytes, so 65,535 is the longest password. Both
  // starts must refuse 70,000 bytes themselves, because oprf::blind has no such limit and the
  // error would otherwise surface only at the finish.
  const Bytes huge(70000, 'a');
  EXPECT_FALSE(client_registration_start(huge).has_value());
  EXPECT_FALSE(client_login_start(huge).has_value());

  // Randomness fails from here to the end of the scope, so everything that needs a working source
  // has to come before this line.
  crypto::ScopedRandomFailure no_random;
  auto r = client_registration_start(password_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::kRandomFailed);
  auto l = client_login_start(password_);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error(), Error::kRandomFailed);
  EXPECT_FALSE(ServerSetup::generate().has_value());
}

// The stretching function's output is part of every stored record, so it is
// pinned: Argon2id v0x13, 65,536 KiB, 3 passes, 1 lane, salt 16 zero bytes,
// 64-byte output, over the bytes 0, 1, ..., 63. The expected value was
// computed once with an independent Argon2id (libsodium's crypto_pwhash).
TEST(OpaqueKsfTest, Argon2idKnownAnswer) {
  SecretArray<kHashSize> input;
  // Distinct byte values make a reordered or shortened input change the result.
  for (size_t i = 0; i < kHashSize; ++i) input.data()[i] = static_cast<uint8_t>(i);
  auto out = argon2id_ksf(crypto::Argon2Params{65536, 3, 1})(input);
  ASSERT_TRUE(out.has_value());
  // A mismatch means that records stored under the old output no longer open with their passwords,
  // so the expected value must not simply be updated to match.
  EXPECT_EQ(hex_encode(*out),
            "97076ac1d2e29b8f16f2af338d9f0e63a0d078c2b3cce12024bc7ecdd3cbc2d4"
            "b4dcb53de561c257004dc2d756cd8abcac4efc7b764b385fd8f624d7aa447a22");
}

TEST(OpaqueKsfTest, RegisterThenLoginWithArgon2idGivesTheSameExportKey) {
  const Config cfg{{}, argon2id_ksf(crypto::Argon2Params{65536, 3, 1})};
  const Bytes password = to_bytes("pässwörd with ümlauts");
  const Bytes name = to_bytes("carol");
  // Other tests in the same process may have run Argon2id already, so only the difference from
  // this count is checked. The server's steps must add nothing to it.
  const uint64_t runs_before = crypto::argon2id_run_count();
  Registered acct = register_account(password, name, cfg);
  ASSERT_EQ(acct.export_key.size(), 64u);

  auto ke1 = client_login_start(password);
  ASSERT_TRUE(ke1.has_value());
  auto ke2 = server_login_start(acct.setup, &acct.record, name, ke1->ke1, cfg.context);
  ASSERT_TRUE(ke2.has_value());
  auto ke3 = client_login_finish(std::move(ke1->state), password, ke2->ke2, cfg);
  ASSERT_TRUE(ke3.has_value());
  EXPECT_EQ(bytes_of(ke3->export_key), acct.export_key);
  EXPECT_TRUE(server_login_finish(std::move(ke2->state), ke3->ke3).has_value());
  EXPECT_EQ(crypto::argon2id_run_count() - runs_before, 2u);  // one per client finish
}

}  // namespace
}  // namespace orv::opaque
