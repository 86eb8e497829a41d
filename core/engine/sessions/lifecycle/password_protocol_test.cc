// The password protocol's client steps against the OPAQUE server half: the
// password rule, the Argon2id parameter bounds, malformed replies, and a
// registration whose export key a later login reproduces.
#include <gtest/gtest.h>

#include "core/crypto/argon2.h"
#include "core/engine/sessions/lifecycle/password.h"

namespace orv::engine {
namespace {

using records::EngineError;

// Written as memory in KiB, time cost, lanes: the smallest memory that the bounds below accept.
// Registration and login must stretch with the same costs, or the login could not rebuild the
// registration's keys, so the tests that expect a finish to succeed pass this for both.
constexpr PasswordKdfParams kSmall{8, 1, 1};

// The lower limit counts characters and the upper one counts bytes. "123456" followed by a
// two-byte character is 8 bytes but only 7 characters, so it is refused; counting bytes would let
// it in.
TEST(PasswordProtocolTest, PasswordRule) {
  struct Case {
    const char* why;
    std::string password;
    bool ok;
  };
  std::string eight_two_byte;
  for (int i = 0; i < 8; ++i) eight_two_byte += "\xc3\xa9";  // é
  std::string three_hundred_four_byte;
  // 300 characters of 4 bytes make 1,200 bytes. That is far above the 8-character minimum, so only
  // the 1,024-byte limit can refuse it.
  for (int i = 0; i < 300; ++i) three_hundred_four_byte += "\xf0\x9f\x98\x80";
  const Case cases[] = {
      {"7 characters", "1234567", false},
      {"8 characters", "12345678", true},
      {"8 two-byte characters (16 bytes)", eight_two_byte, true},
      {"7 characters, one of them two bytes", "123456\xc3\xa9", false},
      {"1,024 bytes", std::string(1024, 'a'), true},
      {"1,025 bytes", std::string(1025, 'a'), false},
      {"300 four-byte characters (1,200 bytes)", three_hundred_four_byte, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(password_acceptable(c.password), c.ok);
  }
}

TEST(PasswordProtocolTest, KdfParameterBoundsAreCheckedBeforeAnyStretching) {
  struct Case {
    const char* why;
    PasswordKdfParams p;
    bool ok;
  };
  // The costs are memory in KiB, time cost and lanes. Memory must be at least 8 KiB for each lane,
  // so {8, 1, 2} fails because two lanes need 16. 1 GiB is 1,048,576 KiB, and the last row is one
  // above it.
  const Case cases[] = {
      {"the product's costs", {65536, 3, 1}, true},
      {"smallest memory", {8, 1, 1}, true},
      {"memory 7 KiB", {7, 1, 1}, false},
      {"time cost 0", {64, 0, 1}, false},
      {"time cost 17", {64, 17, 1}, false},
      {"lanes 0", {64, 1, 0}, false},
      {"memory below 8 x lanes", {8, 1, 2}, false},
      {"memory over 1 GiB", {1'048'577, 1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto checked = check_password_kdf_params(c.p);
    EXPECT_EQ(checked.has_value(), c.ok);
    // Accepted rows stop here, so the 65,536 KiB row is only checked and never stretched, which
    // keeps the test cheap.
    if (c.ok) continue;
    EXPECT_EQ(checked.error(), EngineError::invalid_input(records::field::kPasswordKdf));
    // Refused costs fail both finish steps with kind 4 and stretch nothing.
    auto reg = start_password_registration(as_bytes("password"));
    auto login = start_password_login(as_bytes("password"));
    ASSERT_TRUE(reg && login);
    // Read after both start steps, so the comparison at the end covers the two finish steps alone.
    const uint64_t runs = crypto::argon2id_run_count();
    // Both replies have the right length, so their size cannot be what fails the finish steps.
    // Expecting kCrypto and not kBadRelayMessage ties the refusal to the costs.
    Bytes response(opaque::kRegistrationResponseSize, 0x01);
    Bytes ke2(opaque::kKe2Size, 0x01);
    auto r = finish_password_registration(std::move(reg->state), as_bytes("password"), response, c.p);
    auto l = finish_password_login(std::move(login->state), as_bytes("password"), ke2, c.p);
    ASSERT_FALSE(r.has_value());
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(r.error(), PasswordErrorKind::kCrypto);
    EXPECT_EQ(l.error(), PasswordErrorKind::kCrypto);
    EXPECT_EQ(crypto::argon2id_run_count(), runs);
  }
}

// A reply of the wrong length is the relay's fault whether it is too short or too long. The costs
// passed are valid ones, so they cannot cause the failure.
TEST(PasswordProtocolTest, TruncatedOrEmptyRepliesAreBadRelayMessages) {
  struct Case {
    const char* why;
    size_t response_len;
    size_t ke2_len;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"one byte short", opaque::kRegistrationResponseSize - 1, opaque::kKe2Size - 1},
      {"one byte long", opaque::kRegistrationResponseSize + 1, opaque::kKe2Size + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each finish step consumes its state by move, so every row starts a new registration and a
    // new login.
    auto reg = start_password_registration(as_bytes("password"));
    auto login = start_password_login(as_bytes("password"));
    ASSERT_TRUE(reg && login);
    auto r = finish_password_registration(std::move(reg->state), as_bytes("password"), Bytes(c.response_len, 0x02),
                                          kSmall);
    auto l = finish_password_login(std::move(login->state), as_bytes("password"), Bytes(c.ke2_len, 0x02), kSmall);
    ASSERT_FALSE(r.has_value());
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(r.error(), PasswordErrorKind::kBadRelayMessage);
    EXPECT_EQ(l.error(), PasswordErrorKind::kBadRelayMessage);
    // The mapping matters to the user: a malformed reply must not be shown as a wrong password.
    EXPECT_EQ(password_kind_to_engine_error(r.error()), EngineError::relay_untrusted());
  }
}

// A server key that is not a valid ristretto255 element makes the
// registration finish fail as a relay fault, not as a cryptographic one.
TEST(PasswordProtocolTest, InvalidServerKeyInTheResponseIsUntrusted) {
  auto setup = opaque::ServerSetup::generate();
  ASSERT_TRUE(setup.has_value());
  auto reg = start_password_registration(as_bytes("password"));
  ASSERT_TRUE(reg.has_value());
  auto response = opaque::server_registration_response(*setup, reg->request, as_bytes("alice"));
  ASSERT_TRUE(response.has_value());
  Bytes bad(response->begin(), response->end());
  // The first 32 bytes, the server's evaluation of the blinded password, stay genuine, so only the
  // key after them is bad. 32 bytes of 0xff encode a number above the field's prime, which is
  // never a valid element.
  std::fill(bad.begin() + 32, bad.end(), 0xff);
  auto r = finish_password_registration(std::move(reg->state), as_bytes("password"), bad, kSmall);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PasswordErrorKind::kBadRelayMessage);
}

// What a later login needs from a registration: the server's setup and stored record, which belong
// together, and the client's export key to compare with.
struct Registered {
  opaque::ServerSetup setup;
  opaque::RegistrationRecord record;
  opaque::ExportKey export_key;
};

// Runs both halves of a registration in memory. The name "alice" must be given again at login,
// because the server derives the account's OPRF key from it.
Registered register_with_server(std::string_view password) {
  auto setup = opaque::ServerSetup::generate();
  auto reg = start_password_registration(as_bytes(password));
  auto response = opaque::server_registration_response(*setup, reg->request, as_bytes("alice"));
  auto fin = finish_password_registration(std::move(reg->state), as_bytes(password), *response, kSmall);
  EXPECT_TRUE(fin.has_value());
  auto record = opaque::RegistrationRecord::decode(fin->upload);
  // The setup is moved out last, since the server's response had to be made from it first.
  return Registered{std::move(setup).value(), *record, std::move(fin->export_key)};
}

TEST(PasswordProtocolTest, LoginReproducesTheRegistrationExportKey) {
  Registered r = register_with_server("correct horse");
  struct Case {
    const char* why;
    const char* password;
    bool ok;
  };
  const Case cases[] = {
      {"the same password", "correct horse", true},
      {"another password: kind 1 and nothing to send", "correct horsf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto login = start_password_login(as_bytes(c.password));
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->request.size(), 96u);
    // The server answers a wrong password as it does the right one, so this must succeed in both
    // rows. The mismatch shows only when the client finishes.
    auto ke2 = opaque::server_login_start(r.setup, &r.record, as_bytes("alice"), login->request, ByteView());
    ASSERT_TRUE(ke2.has_value());
    auto fin = finish_password_login(std::move(login->state), as_bytes(c.password), ke2->ke2, kSmall);
    ASSERT_EQ(fin.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(fin.error(), PasswordErrorKind::kWrongPassword);
      EXPECT_EQ(password_kind_to_engine_error(fin.error()), EngineError::wrong_password());
      // A failed finish holds an error in place of a result, so there is no export key to compare
      // and no finalization to give the server.
      continue;
    }
    EXPECT_EQ(fin->export_key, r.export_key);
    // Equal export keys prove the client's side; the server accepting the finalization proves that
    // both ends completed the same login.
    EXPECT_TRUE(opaque::server_login_finish(std::move(ke2->state), fin->finalization).has_value());
  }
}

// The backup is bound to both the export key and the identity, and changing either one makes it
// fail to open.
TEST(PasswordProtocolTest, KeyBackupOpensOnlyForTheSameExportKeyAndIdentity) {
  Registered r = register_with_server("correct horse");
  SecretArray<32> seed;
  std::fill(seed.data(), seed.data() + 32, 0x33);
  Key32 identity{};
  identity.fill(0x44);
  auto backup = seal_relay_key_backup(r.export_key, identity, seed);
  ASSERT_TRUE(backup.has_value());
  // The 32-byte seed grows by 16 bytes when sealed.
  EXPECT_EQ(backup->ciphertext.size(), 48u);
  auto opened = open_relay_key_backup(r.export_key, identity, *backup);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, seed);

  Key32 other = identity;
  // One bit is enough: the last byte goes from 0x44 to 0x45.
  other[31] ^= 1;
  records::KeyBackup short_backup = *backup;
  short_backup.ciphertext.pop_back();
  // The change is made on a clone, because the checks below still need the real export key to test
  // the identity and the length on their own.
  opaque::ExportKey wrong = r.export_key.clone();
  wrong.data()[0] ^= 1;
  EXPECT_EQ(open_relay_key_backup(r.export_key, other, *backup).error(), EngineError::relay_untrusted());
  EXPECT_EQ(open_relay_key_backup(wrong, identity, *backup).error(), EngineError::relay_untrusted());
  // With the right key and identity, a ciphertext of 47 bytes instead of 48 is still refused, with
  // the same error as the other two.
  EXPECT_EQ(open_relay_key_backup(r.export_key, identity, short_backup).error(), EngineError::relay_untrusted());
}

}  // namespace
}  // namespace orv::engine
