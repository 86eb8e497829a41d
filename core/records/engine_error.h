// EngineError: the one error every engine operation returns to the desktop
// layer, with a fixed English text per kind; and RelayErrorCode, the relay's
// refusal code that the Relay kind carries.
//
// An EngineError is a small value: copying it allocates nothing (the field of
// InvalidInput is a view of a string literal).
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace orv::records {

// RelayErrorCode is the relay's refusal code. Values 0-17 decode; 7-10 and 14
// decode but have no name, and are shown by their number.
enum class RelayErrorCode : uint32_t {
  kInvalidRequest = 0,
  kUnauthorized = 1,
  kNotFound = 2,
  kConflict = 3,
  kSignatureInvalid = 4,
  kChallengeExpired = 5,
  kDeviceRevoked = 6,
  kPayloadTooLarge = 11,
  kRateLimited = 12,
  kInternal = 13,
  kAccountNameTaken = 15,
  kUsernameTaken = 16,
  kAccountSuspended = 17,
};

inline constexpr uint32_t kMaxRelayErrorCode = 17;

// kSeatLimitCode (10) is the refusal a relay gives an identity it holds no
// seat for; the administration routes give it to every signed-in identity
// that is not the relay's owner, since a new session would not change the
// answer (Unauthorized would make the client authenticate again and repeat
// the request). It has no name here, so its text shows the number.
inline constexpr RelayErrorCode kSeatLimitCode = static_cast<RelayErrorCode>(10);

// relay_error_code_from_number accepts 0-17 (named or not) and refuses
// anything above.
constexpr std::optional<RelayErrorCode> relay_error_code_from_number(uint32_t n) {
  if (n > kMaxRelayErrorCode) return std::nullopt;
  return static_cast<RelayErrorCode>(n);
}

// relay_error_code_name is the code's CamelCase name ("UsernameTaken"), or an
// empty view for a code without a name.
std::string_view relay_error_code_name(RelayErrorCode code);

// relay_error_code_text is the name, or the decimal number for a code without
// a name ("7").
std::string relay_error_code_text(RelayErrorCode code);

// EngineErrorKind values are the kinds' fixed numbers (10 and 11 are unused).
// Each comment says what a caller does next.
enum class EngineErrorKind : uint8_t {
  kNoVault = 0,               // show; offer sign-up or sign-in
  kVaultExists = 1,           // show; offer unlock instead
  kLocked = 2,                // ask the user to unlock, then retry
  kWrongPassword = 3,         // show; let the user type again
  kWrongRecoveryPhrase = 4,   // show; let the user type again
  kIdentityLimit = 5,         // show; stop
  kVaultCorrupt = 6,          // show; stop (the local files cannot be read)
  kInvalidInput = 7,          // show, pointing at the named field
  kRelayUnreachable = 8,      // retry later
  kRelayUntrusted = 9,        // show; stop talking to that relay
  kStorage = 12,              // show; retry may help
  kCrypto = 13,               // show; stop
  kInternal = 14,             // show; stop (a bug)
  kNoDeviceToReach = 15,      // show; retry once the peer has a device
  kNotPermitted = 16,         // show
  kNotOnLinkedDevice = 17,    // show; do it on the main device
  kLinkFailed = 18,           // show; start linking again
  kLinkExpired = 19,          // show; make a new pairing code
  kLinkBundleTooLarge = 20,   // show; stop
  kRelay = 21,                // show the relay's code; retry only where the code says so
  kStoreDamaged = 22,         // show; what still reads stays usable (the file on this device is damaged)
};

struct EngineErrorInfo {
  EngineErrorKind kind;
  std::string_view name;  // CamelCase kind name
  std::string_view code;  // snake_case code
  uint32_t number;
  // text is the full display text, or its prefix for the two data kinds.
  std::string_view text;
};

// kEngineErrorKinds is the table of every kind in declaration order.
inline constexpr std::array<EngineErrorInfo, 21> kEngineErrorKinds = {{
    {EngineErrorKind::kNoVault, "NoVault", "no_vault", 0, "no account exists on this device"},
    {EngineErrorKind::kVaultExists, "VaultExists", "vault_exists", 1,
     "an account already exists on this device"},
    {EngineErrorKind::kLocked, "Locked", "locked", 2, "the vault is locked"},
    {EngineErrorKind::kWrongPassword, "WrongPassword", "wrong_password", 3,
     "wrong account name or password"},
    {EngineErrorKind::kWrongRecoveryPhrase, "WrongRecoveryPhrase", "wrong_recovery_phrase", 4,
     "the recovery phrase does not belong to this account"},
    {EngineErrorKind::kIdentityLimit, "IdentityLimit", "identity_limit", 5,
     "no more identities can be added on this plan"},
    {EngineErrorKind::kVaultCorrupt, "VaultCorrupt", "vault_corrupt", 6,
     "the vault or one of its files is damaged"},
    {EngineErrorKind::kInvalidInput, "InvalidInput", "invalid_input", 7, "invalid "},
    {EngineErrorKind::kRelayUnreachable, "RelayUnreachable", "relay_unreachable", 8,
     "the relay could not be reached"},
    {EngineErrorKind::kRelayUntrusted, "RelayUntrusted", "relay_untrusted", 9,
     "the relay is not the one this app is configured for, or sent data that does not verify"},
    {EngineErrorKind::kStorage, "Storage", "storage", 12, "local storage failed"},
    {EngineErrorKind::kCrypto, "Crypto", "crypto", 13, "a cryptographic operation failed"},
    {EngineErrorKind::kInternal, "Internal", "internal", 14, "internal error"},
    {EngineErrorKind::kNoDeviceToReach, "NoDeviceToReach", "no_device_to_reach", 15,
     "none of the recipient's devices can be sent to yet"},
    {EngineErrorKind::kNotPermitted, "NotPermitted", "not_permitted", 16,
     "the server's rules do not allow this"},
    {EngineErrorKind::kNotOnLinkedDevice, "NotOnLinkedDevice", "not_on_linked_device", 17,
     "this device holds only some of the account's identities and cannot do that"},
    {EngineErrorKind::kLinkFailed, "LinkFailed", "link_failed", 18,
     "device linking failed: the code is wrong or used, or the other end is not the device that "
     "made it"},
    {EngineErrorKind::kLinkExpired, "LinkExpired", "link_expired", 19,
     "the pairing code has expired"},
    {EngineErrorKind::kLinkBundleTooLarge, "LinkBundleTooLarge", "link_bundle_too_large", 20,
     "the identities to link carry more than a device link can transfer"},
    {EngineErrorKind::kRelay, "Relay", "relay", 21, "the relay refused the request: "},
    {EngineErrorKind::kStoreDamaged, "StoreDamaged", "store_damaged", 22,
     "the data stored on this device is damaged"},
}};

// engine_error_info is the table row of a kind.
const EngineErrorInfo& engine_error_info(EngineErrorKind kind);

// Field texts of InvalidInput raised by this library's checks.
namespace field {
inline constexpr std::string_view kHex = "hex";
inline constexpr std::string_view kAccountName = "account name";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kDisplayName = "display name";
inline constexpr std::string_view kTheme = "theme";
inline constexpr std::string_view kFontId = "font id";
inline constexpr std::string_view kHexColour = "hex colour";
inline constexpr std::string_view kPasswordKdf = "password kdf";
}  // namespace field

class EngineError {
 public:
  static constexpr EngineError no_vault() { return EngineError(EngineErrorKind::kNoVault); }
  static constexpr EngineError vault_exists() { return EngineError(EngineErrorKind::kVaultExists); }
  static constexpr EngineError locked() { return EngineError(EngineErrorKind::kLocked); }
  static constexpr EngineError wrong_password() {
    return EngineError(EngineErrorKind::kWrongPassword);
  }
  static constexpr EngineError wrong_recovery_phrase() {
    return EngineError(EngineErrorKind::kWrongRecoveryPhrase);
  }
  static constexpr EngineError identity_limit() {
    return EngineError(EngineErrorKind::kIdentityLimit);
  }
  static constexpr EngineError vault_corrupt() {
    return EngineError(EngineErrorKind::kVaultCorrupt);
  }
  // invalid_input names the input that broke its rule. The field must be a
  // fixed text with static storage (a string literal or a field:: constant),
  // never user data.
  static constexpr EngineError invalid_input(std::string_view field_text) {
    EngineError e(EngineErrorKind::kInvalidInput);
    e.field_ = field_text;
    return e;
  }
  static constexpr EngineError relay_unreachable() {
    return EngineError(EngineErrorKind::kRelayUnreachable);
  }
  static constexpr EngineError relay_untrusted() {
    return EngineError(EngineErrorKind::kRelayUntrusted);
  }
  static constexpr EngineError storage() { return EngineError(EngineErrorKind::kStorage); }
  static constexpr EngineError crypto() { return EngineError(EngineErrorKind::kCrypto); }
  static constexpr EngineError internal() { return EngineError(EngineErrorKind::kInternal); }
  static constexpr EngineError no_device_to_reach() {
    return EngineError(EngineErrorKind::kNoDeviceToReach);
  }
  static constexpr EngineError not_permitted() {
    return EngineError(EngineErrorKind::kNotPermitted);
  }
  static constexpr EngineError not_on_linked_device() {
    return EngineError(EngineErrorKind::kNotOnLinkedDevice);
  }
  static constexpr EngineError link_failed() { return EngineError(EngineErrorKind::kLinkFailed); }
  static constexpr EngineError link_expired() {
    return EngineError(EngineErrorKind::kLinkExpired);
  }
  static constexpr EngineError link_bundle_too_large() {
    return EngineError(EngineErrorKind::kLinkBundleTooLarge);
  }
  // store_damaged: the local database's file is damaged (not the vault, and
  // not a full disk); the parts that still read stay usable.
  static constexpr EngineError store_damaged() {
    return EngineError(EngineErrorKind::kStoreDamaged);
  }
  static constexpr EngineError relay(RelayErrorCode code) {
    EngineError e(EngineErrorKind::kRelay);
    e.relay_code_ = code;
    return e;
  }

  constexpr EngineErrorKind kind() const { return kind_; }
  // number is the kind's fixed number (0-22).
  constexpr uint32_t number() const { return static_cast<uint32_t>(kind_); }
  // code is the kind's snake_case code ("invalid_input").
  std::string_view code() const { return engine_error_info(kind_).code; }
  // field is the field text of InvalidInput, empty for every other kind.
  constexpr std::string_view field() const { return field_; }
  // relay_code is the refusal code of Relay; meaningless for other kinds.
  constexpr RelayErrorCode relay_code() const { return relay_code_; }

  // display is the user text: the kind's text, "invalid " and the field for
  // InvalidInput, "the relay refused the request: " and the code's name (or
  // number) for Relay. It cannot fail.
  std::string display() const;

  constexpr bool operator==(const EngineError&) const = default;

 private:
  constexpr explicit EngineError(EngineErrorKind kind) : kind_(kind) {}
  EngineErrorKind kind_;
  std::string_view field_;
  RelayErrorCode relay_code_ = RelayErrorCode::kInvalidRequest;
};

// PrintTo shows an error in test output as its code and display text, e.g.
// `invalid_input ("invalid username")`, rather than as raw bytes.
void PrintTo(const EngineError& e, std::ostream* os);

}  // namespace orv::records
