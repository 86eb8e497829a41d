// Ids, hex text, the name rules and the small checks shared by many records.
//
// A check that fails reports EngineError InvalidInput with a fixed field text.
// Names, font ids and colours inside records being decoded are checked as
// they stand (no trimming or case folding) and a failure fails the decode with
// CompactError kInvalidValue. All functions are pure; any thread may call
// them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/crypto/argon2.h"
#include "core/records/compact.h"
#include "core/records/engine_error.h"

namespace orv::records {

// Id16 names rooms, messages, devices, servers, channels, roles and emoji;
// Key32 holds identity keys, the relay id, tokens and BLAKE3 hashes.
using Id16 = std::array<uint8_t, 16>;
using Key32 = std::array<uint8_t, 32>;

// parse_hex16 / parse_hex32 read exactly 32 / 64 hex digits of either case;
// no prefix, separator or white space. Failure is InvalidInput "hex".
Result<Id16, EngineError> parse_hex16(std::string_view text);
Result<Key32, EngineError> parse_hex32(std::string_view text);
// fmt_hex16 / fmt_hex32 append the lower-case hex form to a text sink.
void fmt_hex16(const Id16& id, std::string& sink);
void fmt_hex32(const Key32& key, std::string& sink);
// hex16_string / hex32_string return the lower-case hex form.
std::string hex16_string(const Id16& id);
std::string hex32_string(const Key32& key);

// trim_white_space removes Unicode White_Space characters from both ends. The
// view points into the input. Bytes that are not well-formed UTF-8 are never
// removed: the trim stops at the first such sequence from either end.
std::string_view trim_white_space(std::string_view text);
// trim_white_space_and_dots is trim_white_space that also removes '.' from
// both ends, in any mix with the white space (the edges of a file name).
std::string_view trim_white_space_and_dots(std::string_view text);
// count_scalars counts Unicode scalar values of UTF-8 text (an invalid byte
// counts as one).
size_t count_scalars(std::string_view text);

// AccountName: 3 to 24 bytes of a-z, 0-9, "_" and ".". The only ways to make
// one are the typed-text rule and the decode-time check, so every value
// obeys the rule.
class AccountName {
 public:
  AccountName() = default;  // empty; only as a placeholder before assignment
  // normalize trims white space, lower-cases ASCII A-Z and checks the rule;
  // failure is InvalidInput "account name".
  static Result<AccountName, EngineError> normalize(std::string_view typed);
  // from_decoded checks the rule on a decoded text as it stands.
  static std::optional<AccountName> from_decoded(std::string text);

  const std::string& str() const { return value_; }
  void encode(CompactWriter& w) const { w.text(value_); }
  static CompactResult<AccountName> decode(CompactReader& r);
  bool operator==(const AccountName&) const = default;
  auto operator<=>(const AccountName&) const = default;

 private:
  explicit AccountName(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

// Username: 3 to 24 bytes of A-Z, a-z, 0-9, "_" and "."; case is kept.
class Username {
 public:
  Username() = default;
  // parse trims white space and checks the rule; failure is InvalidInput
  // "username".
  static Result<Username, EngineError> parse(std::string_view typed);
  static std::optional<Username> from_decoded(std::string text);

  const std::string& str() const { return value_; }
  void encode(CompactWriter& w) const { w.text(value_); }
  static CompactResult<Username> decode(CompactReader& r);
  bool operator==(const Username&) const = default;
  auto operator<=>(const Username&) const = default;

 private:
  explicit Username(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

inline Result<AccountName, EngineError> normalize_account_name(std::string_view typed) {
  return AccountName::normalize(typed);
}
inline Result<Username, EngineError> parse_username(std::string_view typed) {
  return Username::parse(typed);
}

// FontId: 1 to 32 bytes of "-", 0-9 and a-z.
class FontId {
 public:
  FontId() = default;
  // check returns the id unchanged, or InvalidInput "font id".
  static Result<FontId, EngineError> check(std::string text);
  const std::string& str() const { return value_; }
  void encode(CompactWriter& w) const { w.text(value_); }
  static CompactResult<FontId> decode(CompactReader& r);
  bool operator==(const FontId&) const = default;

 private:
  explicit FontId(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

inline Result<FontId, EngineError> check_font_id(std::string text) {
  return FontId::check(std::move(text));
}

// HexColour: "#" and six upper-case hex digits.
class HexColour {
 public:
  HexColour() = default;
  // parse takes "#" and six hex digits of either case and upper-cases them;
  // anything else is InvalidInput "hex colour". Decoded colours go through
  // the same rule, so stored colours are always upper case.
  static Result<HexColour, EngineError> parse(std::string_view text);
  const std::string& str() const { return value_; }
  void encode(CompactWriter& w) const { w.text(value_); }
  static CompactResult<HexColour> decode(CompactReader& r);
  bool operator==(const HexColour&) const = default;

 private:
  explicit HexColour(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

inline Result<HexColour, EngineError> parse_hex_colour(std::string_view text) {
  return HexColour::parse(text);
}

// valid_announcement_text: 1 to 280 scalar values, not only white space, and
// no control character other than line feed (U+0000-U+001F except U+000A,
// U+007F-U+009F).
bool valid_announcement_text(std::string_view text);

// now_unix_ms is the system clock in whole Unix milliseconds (0 before 1970,
// the largest u64 past its range).
uint64_t now_unix_ms();
// now_unix_ms(clock) reads the engine's clock instead.
inline uint64_t now_unix_ms(const Clock& clock) { return clock.now_unix_ms(); }

// derive_bearer_token is the token under which a 32-byte secret is
// registered with the relay: BLAKE3 derive-key, context
// "orvane/v1/bearer-token", over the secret.
Key32 derive_bearer_token(std::span<const uint8_t, 32> secret);

// password_reset_record_digest binds a password reset to the exact upload
// and key backup sent with it: BLAKE3 derive-key, context
// "orvane/v1/password-reset-record", over len64le(upload) || upload ||
// reset_id || nonce || len64le(ciphertext) || ciphertext.
Key32 password_reset_record_digest(ByteView upload, const Id16& reset_id,
                                   const std::array<uint8_t, 24>& nonce, ByteView ciphertext);

// check_password_kdf_params accepts Argon2id parameters with
// memory <= 1 GiB (in KiB), 1 <= passes <= 16, 1 <= lanes <= 2^24-1 and
// memory >= 8 * lanes (and >= 8); otherwise InvalidInput "password kdf".
Result<crypto::Argon2Params, EngineError> check_password_kdf_params(uint32_t memory_kib,
                                                                     uint32_t passes,
                                                                     uint32_t lanes);

inline constexpr std::string_view kBearerTokenContext = "orvane/v1/bearer-token";
inline constexpr std::string_view kPasswordResetRecordContext = "orvane/v1/password-reset-record";

// Item codecs for ids and keys, for the sequence and map helpers.
namespace item {
inline void id16(CompactWriter& w, const Id16& v) { w.fixed(v); }
inline void key32(CompactWriter& w, const Key32& v) { w.fixed(v); }
inline CompactResult<Id16> read_id16(CompactReader& r) { return r.fixed_array<16>(); }
inline CompactResult<Key32> read_key32(CompactReader& r) { return r.fixed_array<32>(); }
}  // namespace item

}  // namespace orv::records
