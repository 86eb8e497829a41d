/*
 * Checks how engine errors and the desktop's own error kinds become the error the page receives,
 * mostly by comparing whole JSON strings. Two table-driven tests send engine errors through
 * app_error_from_engine: one covers the engine kinds and the input names that choose a form field,
 * the other the relay's refusal codes. The remaining tests build the desktop's own kinds, compare
 * their text form, and read one error back from its JSON. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "desktop/error/error.h"

namespace orv::desktop {
namespace {

using records::EngineError;
using records::RelayErrorCode;

struct Case {
  // Shown with a failure through SCOPED_TRACE, since the loop's assertion line is the same for
  // each row.
  const char* why;
  EngineError error;
  // The exact compact output, so key order counts: code, kind, message, field, as
  // AppError::json_fields lists them. An error without a field still writes "field":null.
  std::string json;
};

// Pins the page's numbers, which differ from the engine's own, so renumbering a row of the engine
// table fails here.
TEST(AppErrorFromEngine, EveryKindToItsJson) {
  // Invalid input has several rows because its field depends on the input's name, while its code
  // stays 7. "username" matches an input row and gives "username"; "Username" and "password "
  // match none and give null. A kind added to the engine table needs a row of its own here, as the
  // loop checks only what is listed.
  const Case cases[] = {
      {"no vault", EngineError::no_vault(),
       R"({"code":1,"kind":"no_vault","message":"no account exists on this device","field":null})"},
      {"vault exists", EngineError::vault_exists(),
       R"({"code":2,"kind":"vault_exists","message":"an account already exists on this device","field":null})"},
      {"locked", EngineError::locked(), R"({"code":3,"kind":"locked","message":"the vault is locked","field":null})"},
      {"wrong password carries the field", EngineError::wrong_password(),
       R"({"code":4,"kind":"wrong_password","message":"wrong account name or password","field":"password"})"},
      {"vault corrupt", EngineError::vault_corrupt(),
       R"({"code":5,"kind":"vault_corrupt","message":"the vault or one of its files is damaged","field":null})"},
      {"invalid input of a plain name", EngineError::invalid_input("emoji"),
       R"({"code":7,"kind":"invalid_input","message":"invalid emoji","field":null})"},
      {"invalid account name", EngineError::invalid_input("account name"),
       R"({"code":7,"kind":"invalid_input","message":"invalid account name","field":"accountName"})"},
      {"invalid username", EngineError::invalid_input("username"),
       R"({"code":7,"kind":"invalid_input","message":"invalid username","field":"username"})"},
      {"the name is compared byte for byte", EngineError::invalid_input("Username"),
       R"({"code":7,"kind":"invalid_input","message":"invalid Username","field":null})"},
      {"no trimming", EngineError::invalid_input("password "),
       R"({"code":7,"kind":"invalid_input","message":"invalid password ","field":null})"},
      {"invalid password", EngineError::invalid_input("password"),
       R"({"code":7,"kind":"invalid_input","message":"invalid password","field":"password"})"},
      {"invalid recovery phrase", EngineError::invalid_input("recovery phrase"),
       R"({"code":7,"kind":"invalid_input","message":"invalid recovery phrase","field":"recoveryPhrase"})"},
      {"invalid pairing code", EngineError::invalid_input("pairing code"),
       R"({"code":7,"kind":"invalid_input","message":"invalid pairing code","field":"code"})"},
      {"an invite that cannot let this identity in again", EngineError::invalid_input("used invite"),
       R"({"code":7,"kind":"invalid_input","message":"invalid used invite","field":"invite"})"},
      {"any other fault of an invite points at nothing", EngineError::invalid_input("invite"),
       R"({"code":7,"kind":"invalid_input","message":"invalid invite","field":null})"},
      {"relay unreachable", EngineError::relay_unreachable(),
       R"({"code":8,"kind":"relay_unreachable","message":"the relay could not be reached","field":null})"},
      {"relay untrusted", EngineError::relay_untrusted(),
       R"({"code":9,"kind":"relay_untrusted","message":"the relay is not the one this app is configured for, or sent data that does not verify","field":null})"},
      {"storage", EngineError::storage(),
       R"({"code":12,"kind":"storage","message":"local storage failed","field":null})"},
      {"crypto", EngineError::crypto(),
       R"({"code":13,"kind":"crypto","message":"a cryptographic operation failed","field":null})"},
      {"internal", EngineError::internal(), R"({"code":14,"kind":"internal","message":"internal error","field":null})"},
      {"wrong recovery phrase", EngineError::wrong_recovery_phrase(),
       R"({"code":15,"kind":"wrong_recovery_phrase","message":"the recovery phrase does not belong to this account","field":"recoveryPhrase"})"},
      {"identity limit", EngineError::identity_limit(),
       R"({"code":16,"kind":"identity_limit","message":"no more identities can be added on this plan","field":null})"},
      {"no device to reach", EngineError::no_device_to_reach(),
       R"({"code":17,"kind":"no_device_to_reach","message":"none of the recipient's devices can be sent to yet","field":null})"},
      {"not permitted", EngineError::not_permitted(),
       R"({"code":18,"kind":"not_permitted","message":"the server's rules do not allow this","field":null})"},
      {"not on a linked device", EngineError::not_on_linked_device(),
       R"({"code":19,"kind":"not_on_linked_device","message":"this device holds only some of the account's identities and cannot do that","field":null})"},
      {"link failed", EngineError::link_failed(),
       R"({"code":20,"kind":"link_failed","message":"device linking failed: the code is wrong or used, or the other end is not the device that made it","field":"code"})"},
      {"link expired", EngineError::link_expired(),
       R"({"code":21,"kind":"link_expired","message":"the pairing code has expired","field":"code"})"},
      {"link bundle too large", EngineError::link_bundle_too_large(),
       R"({"code":22,"kind":"link_bundle_too_large","message":"the identities to link carry more than a device link can transfer","field":null})"},
      {"store damaged", EngineError::store_damaged(),
       R"({"code":23,"kind":"store_damaged","message":"the data stored on this device is damaged","field":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of those after it.
    EXPECT_EQ(app_error_from_engine(c.error).to_json(), c.json);
  }
}

// Covers refusal codes 0 to 17 without a gap, including those that have no row in the relay table
// and must keep the default kind "relay_refused".
TEST(AppErrorFromEngine, EveryRefusalCode) {
  struct Row {
    // The relay's own number; the page's code is this plus 1000.
    uint32_t n;
    std::string kind;
    std::string name;  // ends the message
    // A raw JSON fragment pasted in unquoted, so a field name brings its own quotes and an absent
    // field is the bare word null.
    std::string field;
  };
  const Row rows[] = {
      {0, "relay_invalid_request", "InvalidRequest", "null"},
      {1, "relay_unauthorized", "Unauthorized", "null"},
      {2, "relay_not_found", "NotFound", "null"},
      {3, "relay_conflict", "Conflict", "null"},
      {4, "relay_signature_invalid", "SignatureInvalid", "null"},
      {5, "relay_challenge_expired", "ChallengeExpired", "null"},
      {6, "relay_device_revoked", "DeviceRevoked", "null"},
      {7, "relay_refused", "7", "null"},
      {8, "relay_refused", "8", "null"},
      {9, "relay_refused", "9", "null"},
      {10, "relay_seat_limit", "10", "null"},  // a non-owner at the administration routes
      {11, "relay_payload_too_large", "PayloadTooLarge", "null"},
      {12, "relay_rate_limited", "RateLimited", "null"},
      {13, "relay_internal", "Internal", "null"},
      {14, "relay_refused", "14", "null"},
      {15, "relay_account_name_taken", "AccountNameTaken", "\"accountName\""},
      {16, "relay_username_taken", "UsernameTaken", "\"username\""},
      {17, "relay_account_suspended", "AccountSuspended", "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.n);
    const auto code = records::relay_error_code_from_number(r.n);
    // ASSERT because the optional is dereferenced below; a number that does not convert ends the
    // whole test, not just this row.
    ASSERT_TRUE(code.has_value());
    // Row 15 gives code 1015, kind "relay_account_name_taken", a message ending in
    // "AccountNameTaken" and field "accountName". The parts are joined without escaping, so a
    // row's text must hold nothing JSON would escape.
    const std::string want = "{\"code\":" + std::to_string(1000 + r.n) + ",\"kind\":\"" + r.kind +
                             "\",\"message\":\"the relay refused the request: " + r.name + "\",\"field\":" +
                             r.field + "}";
    EXPECT_EQ(app_error_from_engine(EngineError::relay(*code)).to_json(), want);
  }
}

TEST(AppError, DesktopKindsAndTextForm) {
  EXPECT_EQ(not_configured_error().to_json(),
            R"({"code":2001,"kind":"not_configured","message":"no relay is configured yet","field":null})");
  EXPECT_EQ(not_configured_error().to_string(), "not_configured (2001): no relay is configured yet");
  // Shares code 2001 and its kind with not_configured_error; only the message tells the two apart.
  EXPECT_EQ(no_sfu_error().to_json(),
            R"({"code":2001,"kind":"not_configured","message":"no SFU is configured, so calls are off","field":null})");
  EXPECT_EQ(config_invalid_error("the relay id must be 64 hex characters").to_string(),
            "config_invalid (2002): the relay id must be 64 hex characters");
  const AppError io = app_error_from_io(fs::FsError{fs::FsOp::kRename, EACCES});
  EXPECT_EQ(io.code, 2003u);
  EXPECT_EQ(io.kind, "io");
  // The extra parentheses are needed: the preprocessor does not group by braces, so the comma
  // inside FsError{...} would otherwise split the macro's arguments.
  EXPECT_EQ(io.message, (fs::FsError{fs::FsOp::kRename, EACCES}.to_string()));
  EXPECT_FALSE(io.field.has_value());
  // A string literal takes the description overload, which uses the text as the message unchanged.
  EXPECT_EQ(app_error_from_io("no async runtime").to_string(), "io (2003): no async runtime");
}

TEST(AppError, JsonReadsBack) {
  // link_expired is used because it carries a field, so reading back also has to turn the name
  // "code" into ErrorField::kCode.
  const AppError e = app_error_from_engine(EngineError::link_expired());
  // The string from to_json is a temporary that lives until this statement ends, long enough for
  // from_json to read its bytes.
  auto back = json::from_json<AppError>(as_bytes(e.to_json()));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // The defaulted operator== compares code, kind, message and field, so a member lost in either
  // direction fails here.
  EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace orv::desktop
