/*
 * Pins the numbers, codes and texts of the engine errors and relay refusal codes. Each
 * table-driven test builds values through the public factories or the number conversion and
 * compares the results with literals written out here, so a change to a table or name in the
 * library shows up as a failure. Equality and the test printer are covered as well.
 */
#include "core/records/engine_error.h"

#include <gtest/gtest.h>

#include <set>

namespace orv::records {
namespace {

// Expected values are spelled out instead of read from kEngineErrorKinds, since comparing the
// table with itself would prove nothing. A new kind needs a row here, or the final size check
// fails.
TEST(EngineErrorTest, EveryKindHasItsNumberCodeAndText) {
  struct Case {
    EngineError error;
    uint32_t number;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {EngineError::no_vault(), 0, "no_vault", "no account exists on this device"},
      {EngineError::vault_exists(), 1, "vault_exists", "an account already exists on this device"},
      {EngineError::locked(), 2, "locked", "the vault is locked"},
      {EngineError::wrong_password(), 3, "wrong_password", "wrong account name or password"},
      {EngineError::wrong_recovery_phrase(), 4, "wrong_recovery_phrase",
       "the recovery phrase does not belong to this account"},
      {EngineError::identity_limit(), 5, "identity_limit",
       "no more identities can be added on this plan"},
      {EngineError::vault_corrupt(), 6, "vault_corrupt",
       "the vault or one of its files is damaged"},
      {EngineError::invalid_input(field::kHex), 7, "invalid_input", "invalid hex"},
      {EngineError::invalid_input(field::kAccountName), 7, "invalid_input",
       "invalid account name"},
      {EngineError::relay_unreachable(), 8, "relay_unreachable", "the relay could not be reached"},
      {EngineError::relay_untrusted(), 9, "relay_untrusted",
       "the relay is not the one this app is configured for, or sent data that does not verify"},
      {EngineError::storage(), 12, "storage", "local storage failed"},
      {EngineError::crypto(), 13, "crypto", "a cryptographic operation failed"},
      {EngineError::internal(), 14, "internal", "internal error"},
      {EngineError::no_device_to_reach(), 15, "no_device_to_reach",
       "none of the recipient's devices can be sent to yet"},
      {EngineError::not_permitted(), 16, "not_permitted", "the server's rules do not allow this"},
      {EngineError::not_on_linked_device(), 17, "not_on_linked_device",
       "this device holds only some of the account's identities and cannot do that"},
      {EngineError::link_failed(), 18, "link_failed",
       "device linking failed: the code is wrong or used, or the other end is not the device "
       "that made it"},
      {EngineError::link_expired(), 19, "link_expired", "the pairing code has expired"},
      {EngineError::link_bundle_too_large(), 20, "link_bundle_too_large",
       "the identities to link carry more than a device link can transfer"},
      {EngineError::relay(RelayErrorCode::kAccountNameTaken), 21, "relay",
       "the relay refused the request: AccountNameTaken"},
      {EngineError::store_damaged(), 22, "store_damaged", "the data stored on this device is damaged"},
  };
  // A set is used because InvalidInput has two rows: 22 cases give 21 distinct kinds, matching the
  // table's 21 rows.
  std::set<EngineErrorKind> seen;
  for (const auto& c : cases) {
    // Names the failing row in the output, since the expectations below share the same source
    // lines.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.number(), c.number);
    // code() is a string_view, so this compares characters, not pointers.
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.text);
    seen.insert(c.error.kind());
  }
  EXPECT_EQ(seen.size(), kEngineErrorKinds.size()) << "every kind appears above";
}

// Equality is defaulted over kind, field and relay code, so two errors of one kind differ when
// their data differs.
TEST(EngineErrorTest, DataKindsCompareAndDisplayByTheirData) {
  // The literal and the constant may live at different addresses; they are equal because
  // string_view compares contents.
  EXPECT_EQ(EngineError::invalid_input("hex"), EngineError::invalid_input(field::kHex));
  EXPECT_NE(EngineError::invalid_input("hex"), EngineError::invalid_input("username"));
  EXPECT_EQ(EngineError::relay(RelayErrorCode::kConflict),
            EngineError::relay(RelayErrorCode::kConflict));
  EXPECT_NE(EngineError::relay(RelayErrorCode::kConflict),
            EngineError::relay(RelayErrorCode::kNotFound));
  EXPECT_EQ(EngineError::invalid_input("account name").field(), "account name");
  EXPECT_EQ(EngineError::locked().field(), "");
  // Holds only while every member is trivially copyable; a std::string field would break the build
  // here.
  static_assert(std::is_trivially_copyable_v<EngineError>, "copying allocates nothing");
}

// Walks every number from 0 to 17, so the unnamed codes 7-10 and 14 are shown to decode and to
// fall back to their decimal text.
TEST(RelayErrorCodeTest, NamesAndNumbers) {
  struct Case {
    uint32_t number;
    const char* text;
  };
  const Case cases[] = {
      {0, "InvalidRequest"},   {1, "Unauthorized"},     {2, "NotFound"},
      {3, "Conflict"},         {4, "SignatureInvalid"}, {5, "ChallengeExpired"},
      {6, "DeviceRevoked"},    {7, "7"},                {8, "8"},
      {9, "9"},                {10, "10"},              {11, "PayloadTooLarge"},
      {12, "RateLimited"},     {13, "Internal"},        {14, "14"},
      {15, "AccountNameTaken"}, {16, "UsernameTaken"},  {17, "AccountSuspended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    auto code = relay_error_code_from_number(c.number);
    // ASSERT ends the test here on an empty optional, before the lines below dereference it.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(relay_error_code_text(*code), c.text);
    EXPECT_EQ(EngineError::relay(*code).display(),
              std::string("the relay refused the request: ") + c.text);
  }
  // 18 is the first number past kMaxRelayErrorCode, and UINT32_MAX is the far end of the range.
  EXPECT_FALSE(relay_error_code_from_number(18).has_value());
  EXPECT_FALSE(relay_error_code_from_number(UINT32_MAX).has_value());
}

// Covers a plain kind and both kinds that carry data.
TEST(EngineErrorTest, PrintsAsCodeAndText) {
  struct Case {
    EngineError e;
    const char* want;
  };
  const Case cases[] = {
      {EngineError::locked(), "locked"},
      {EngineError::invalid_input("username"), "invalid_input"},
      {EngineError::relay(RelayErrorCode::kNotFound), "relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // PrintToString finds PrintTo by argument-dependent lookup, so that function must stay in
    // EngineError's namespace. The quoted part comes from display() itself; its wording is checked
    // in the first test.
    EXPECT_EQ(::testing::PrintToString(c.e),
              std::string(c.want) + " (\"" + c.e.display() + "\")");
  }
}

}  // namespace
}  // namespace orv::records
