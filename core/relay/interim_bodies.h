// Stand-ins for record bodies and name kinds that the relay records carry but
// that belong to the core records library, which does not hold them yet:
// the device certificate, device list, profile card, registration and other
// signed bodies, the Olm key, the room token and group tokens, and the
// account-name, username, font-id and colour rules.
//
// The relay code names these only through core/relay/bodies.h, so replacing
// them by the core records types is a change of that one header. Their field
// names and wire layouts follow the core records ones exactly; the
// known-answer tests of the relay records pin the bytes either way.
//
// All functions are pure; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/records/compact.h"
#include "core/records/engine_error.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::relay::interim {

using Id16 = std::array<uint8_t, 16>;
using Key32 = std::array<uint8_t, 32>;

// trim_white_space removes Unicode White_Space characters from both ends of
// UTF-8 text. The view points into the input.
std::string_view trim_white_space(std::string_view text);

// hex32_string / hex16_string: lower-case hex text of a key or id.
std::string hex32_string(const Key32& key);
std::string hex16_string(const Id16& id);

// AccountName: 3 to 24 bytes of a-z, 0-9, "_" and ".".
class AccountName {
 public:
  AccountName() = default;
  // normalize trims, lower-cases ASCII and checks; failure is InvalidInput
  // "account name".
  static Result<AccountName, records::EngineError> normalize(std::string_view typed);
  static std::optional<AccountName> from_decoded(std::string text);
  const std::string& str() const { return value_; }
  void encode(records::CompactWriter& w) const { w.text(value_); }
  static records::CompactResult<AccountName> decode(records::CompactReader& r);
  bool operator==(const AccountName&) const = default;

 private:
  explicit AccountName(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// Username: 3 to 24 bytes of A-Z, a-z, 0-9, "_" and "."; case is kept.
class Username {
 public:
  Username() = default;
  // parse trims and checks; failure is InvalidInput "username".
  static Result<Username, records::EngineError> parse(std::string_view typed);
  static std::optional<Username> from_decoded(std::string text);
  const std::string& str() const { return value_; }
  void encode(records::CompactWriter& w) const { w.text(value_); }
  static records::CompactResult<Username> decode(records::CompactReader& r);
  bool operator==(const Username&) const = default;

 private:
  explicit Username(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// FontId: 1 to 32 bytes of "-", 0-9 and a-z.
class FontId {
 public:
  FontId() = default;
  static Result<FontId, records::EngineError> check(std::string text);
  const std::string& str() const { return value_; }
  void encode(records::CompactWriter& w) const { w.text(value_); }
  static records::CompactResult<FontId> decode(records::CompactReader& r);
  bool operator==(const FontId&) const = default;

 private:
  explicit FontId(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// HexColour: "#" and six hex digits, kept upper case.
class HexColour {
 public:
  HexColour() = default;
  static Result<HexColour, records::EngineError> parse(std::string_view text);
  const std::string& str() const { return value_; }
  void encode(records::CompactWriter& w) const { w.text(value_); }
  static records::CompactResult<HexColour> decode(records::CompactReader& r);
  bool operator==(const HexColour&) const = default;

 private:
  explicit HexColour(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// AuthChallenge: identity_key [32] | device_id [16] | relay_id [32]
//   | challenge [32] | expires_at_ms u64
struct AuthChallenge {
  Key32 identity_key{};
  Id16 device_id{};
  Key32 relay_id{};
  Key32 challenge{};
  uint64_t expires_at_ms = 0;
  ORV_RECORD(AuthChallenge);
};
using SignedAuthChallenge = records::SignedRecord<AuthChallenge>;

// DeviceCert: identity_key [32] | device_id [16] | olm_identity_key [32]
//   | olm_signing_key [32] | issued_at_ms u64
struct DeviceCert {
  Key32 identity_key{};
  Id16 device_id{};
  Key32 olm_identity_key{};
  Key32 olm_signing_key{};
  uint64_t issued_at_ms = 0;
  ORV_RECORD(DeviceCert);
};
using SignedDeviceCert = records::SignedRecord<DeviceCert>;

// KeyBackup: nonce [24] | ciphertext bytes
struct KeyBackup {
  std::array<uint8_t, 24> nonce{};
  Bytes ciphertext;
  ORV_RECORD(KeyBackup);
};

// ProfileCard: identity_key [32] | username text | x25519_key opt[32]
//   | display_name text | avatar_hash opt[32] | banner_hash opt[32]
//   | theme opt(seq of colour text) | font opt(font id text)
struct ProfileCard {
  Key32 identity_key{};
  Username username;
  std::optional<Key32> x25519_key;
  std::string display_name;
  std::optional<Key32> avatar_hash;
  std::optional<Key32> banner_hash;
  std::optional<std::vector<HexColour>> theme;
  std::optional<FontId> font;
  ORV_RECORD(ProfileCard);
};
using SignedProfileCard = records::SignedRecord<ProfileCard>;

// Registration: identity_key [32] | x25519_key [32] | relay_id [32]
//   | device_cert (signed DeviceCert) | username text | registered_at u64
struct Registration {
  Key32 identity_key{};
  Key32 x25519_key{};
  Key32 relay_id{};
  SignedDeviceCert device_cert;
  Username username;
  uint64_t registered_at = 0;
  ORV_RECORD(Registration);
};
using SignedRegistration = records::SignedRecord<Registration>;

// AccountCreation: account_name text | registration_upload bytes
//   | registration_id [16] | key_backup | registration (signed)
//   | profile (signed card)
struct AccountCreation {
  AccountName account_name;
  Bytes registration_upload;
  Id16 registration_id{};
  KeyBackup key_backup;
  SignedRegistration registration;
  SignedProfileCard profile;
  ORV_RECORD(AccountCreation);
};
using SignedAccountCreation = records::SignedRecord<AccountCreation>;

// PasswordReset: relay_id [32] | challenge [32] | expires_at_ms u64
//   | account_name text | record_digest [32]
struct PasswordReset {
  Key32 relay_id{};
  Key32 challenge{};
  uint64_t expires_at_ms = 0;
  AccountName account_name;
  Key32 record_digest{};
  ORV_RECORD(PasswordReset);
};
using SignedPasswordReset = records::SignedRecord<PasswordReset>;

// DeviceList: identity_key [32] | version u64 | active seq[16]
//   | revoked seq[16]
struct DeviceList {
  Key32 identity_key{};
  uint64_t version = 0;
  std::vector<Id16> active;
  std::vector<Id16> revoked;
  ORV_RECORD(DeviceList);
};
using SignedDeviceList = records::SignedRecord<DeviceList>;

// OlmKey: key_id text (read without a UTF-8 check) | key [32]
struct OlmKey {
  std::string key_id;
  Key32 key{};
  ORV_RECORD(OlmKey);
};

// RoomToken: relay_id [32] | room [16] | slot u64 | value_1..value_4 u32
//   | value_5 u64
struct RoomToken {
  Key32 relay_id{};
  Id16 room{};
  uint64_t slot = 0;
  uint32_t value_1 = 0;
  uint32_t value_2 = 0;
  uint32_t value_3 = 0;
  uint32_t value_4 = 0;
  uint64_t value_5 = 0;
  ORV_RECORD(RoomToken);
};
using SignedRoomToken = records::SignedRecord<RoomToken>;

// GroupTokens: post_token [32] | read_token [32]
struct GroupTokens {
  Key32 post_token{};
  Key32 read_token{};
  ORV_RECORD(GroupTokens);
};

}  // namespace orv::relay::interim
