/*
 * Holds the text rules for account names, usernames, font ids and colours, and the field-by-field
 * wire form of the record bodies. Typed text enters through normalize, parse or check, whose
 * EngineError names the field; wire bytes enter through decode, which applies the same character
 * rules but reports kInvalidValue. Each body's encode and decode mirror each other, and their
 * statement order is the wire layout, so the two must change together. ORV_TRY leaves a decode at
 * its first failing read, so a partly filled value is not returned.
 */
#include "core/relay/interim_bodies.h"

namespace orv::relay::interim {

using records::CompactError;
using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;
using records::EngineError;

namespace {

// decode_code_point reads one UTF-8 sequence at `pos` (the text is valid or
// the caller accepts a replacement); returns the scalar and its length.
std::pair<uint32_t, size_t> decode_at(std::string_view s, size_t pos) {
  // The cast matters where char is signed: a lead byte such as 0xE2 would otherwise be negative
  // and fail the comparisons below.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(pos);
  if (c < 0x80) return {c, 1};
  // A stray continuation byte (0x80 to 0xBF) gets length 1 here and becomes the replacement on the
  // next line, as does a sequence cut off by the end of the text. U+FFFD is not white space, so
  // trimming stops there.
  size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
  if (n == 1 || pos + n > s.size()) return {0xFFFD, 1};
  // The shift leaves the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. For E2 80 83, v starts as 0x02, becomes 0x80, then 0x2003, an em space.
  uint32_t v = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) v = (v << 6) | (b(pos + i) & 0x3F);
  return {v, n};
}

bool is_white_space(uint32_t c) {
  // The no-break space U+00A0 counts, while the zero-width space U+200B falls just outside the
  // 0x2000 range and is kept.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// start_of_last returns where the last UTF-8 sequence of s begins.
size_t start_of_last(std::string_view s) {
  // Needs non-empty text, since size() - 1 would wrap round on an empty view. The loop then steps
  // back over at most three continuation bytes, the most a UTF-8 sequence can have.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

// Lengths are in bytes, which equal characters here because only ASCII passes. Position is free,
// so "..." is a valid name.
bool name_chars_ok(std::string_view s, bool allow_upper) {
  if (s.size() < 3 || s.size() > 24) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' ||
              (allow_upper && ch >= 'A' && ch <= 'Z');
    if (!ok) return false;
  }
  return true;
}

bool font_ok(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char ch : s) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

// Folding to upper case gives each colour one spelling, so "#1a2b3c" and "#1A2B3C" compare equal
// afterwards. The short form "#abc" fails the length test.
std::optional<std::string> colour_normalised(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  std::string out = "#";
  for (size_t i = 1; i < 7; ++i) {
    char ch = s[i];
    if (ch >= 'a' && ch <= 'f') {
      ch = static_cast<char>(ch - 'a' + 'A');
    } else if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) {
      return std::nullopt;
    }
    out.push_back(ch);
  }
  return out;
}

template <size_t N>
void write_opt_fixed(CompactWriter& w, const std::optional<std::array<uint8_t, N>>& v) {
  // The tag is written even when the value is absent, because the reader expects it in that place.
  // The array itself carries no length; N on both sides fixes it.
  w.option_tag(v.has_value());
  if (v) w.fixed(*v);
}

template <size_t N>
CompactResult<std::optional<std::array<uint8_t, N>>> read_opt_fixed(CompactReader& r) {
  return records::read_optional(r, records::item::read_fixed<N>);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, n] = decode_at(text, 0);
    if (!is_white_space(c)) break;
    text.remove_prefix(n);
  }
  // Text that is all white space was emptied by the first loop, so start_of_last is not reached
  // with an empty view.
  while (!text.empty()) {
    size_t start = start_of_last(text);
    auto [c, n] = decode_at(text, start);
    // The decoded sequence must end exactly at the end of the text. For "a", a space and a stray
    // 0x80, the start found is the space at 1 with length 1, and 1 + 1 is not 3. Without this test
    // the stray byte would be cut off as if it were the space, and malformed text could pass as
    // "a".
    if (!is_white_space(c) || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string hex32_string(const Key32& key) { return hex_encode(key); }
std::string hex16_string(const Id16& id) { return hex_encode(id); }

Result<AccountName, EngineError> AccountName::normalize(std::string_view typed) {
  // Copies before changing case, as the trimmed view still points into the caller's text. Length
  // is judged after trimming: " Al.Ice " becomes "al.ice", six bytes, while a space inside the
  // name is refused.
  std::string s(trim_white_space(typed));
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (!name_chars_ok(s, false)) return Err(EngineError::invalid_input(records::field::kAccountName));
  return AccountName(std::move(s));
}

// Does not trim or fold: "Alice" from the wire is refused rather than lowered, so an account name
// has a single accepted encoding.
std::optional<AccountName> AccountName::from_decoded(std::string text) {
  if (!name_chars_ok(text, false)) return std::nullopt;
  return AccountName(std::move(text));
}

CompactResult<AccountName> AccountName::decode(CompactReader& r) {
  // A failed read passes on the reader's own error; only text that was read but breaks the name
  // rule becomes kInvalidValue.
  auto v = from_decoded(ORV_TRY(r.text()));
  if (!v) return Err(CompactError::kInvalidValue);
  return std::move(*v);
}

// Since case is kept, "Alice" and "alice" are both valid and compare unequal.
Result<Username, EngineError> Username::parse(std::string_view typed) {
  std::string s(trim_white_space(typed));
  if (!name_chars_ok(s, true)) return Err(EngineError::invalid_input(records::field::kUsername));
  return Username(std::move(s));
}

std::optional<Username> Username::from_decoded(std::string text) {
  if (!name_chars_ok(text, true)) return std::nullopt;
  return Username(std::move(text));
}

CompactResult<Username> Username::decode(CompactReader& r) {
  auto v = from_decoded(ORV_TRY(r.text()));
  if (!v) return Err(CompactError::kInvalidValue);
  return std::move(*v);
}

// Neither trims nor folds, so " serif" and "Serif" are both refused.
Result<FontId, EngineError> FontId::check(std::string text) {
  if (!font_ok(text)) return Err(EngineError::invalid_input(records::field::kFontId));
  return FontId(std::move(text));
}

CompactResult<FontId> FontId::decode(CompactReader& r) {
  std::string s = ORV_TRY(r.text());
  if (!font_ok(s)) return Err(CompactError::kInvalidValue);
  return FontId(std::move(s));
}

Result<HexColour, EngineError> HexColour::parse(std::string_view text) {
  auto v = colour_normalised(text);
  if (!v) return Err(EngineError::invalid_input(records::field::kHexColour));
  return HexColour(std::move(*v));
}

// Lower-case digits are accepted and stored upper case, so "#ff0000" is encoded again as
// "#FF0000".
CompactResult<HexColour> HexColour::decode(CompactReader& r) {
  std::string s = ORV_TRY(r.text());
  auto v = colour_normalised(s);
  if (!v) return Err(CompactError::kInvalidValue);
  return HexColour(std::move(*v));
}

// Fixed fields carry no length or name, so exchanging two of the 32-byte ones in only encode or
// only decode would still decode, with the values in the wrong fields.
void AuthChallenge::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(device_id);
  w.fixed(relay_id);
  w.fixed(challenge);
  w.u64(expires_at_ms);
}
CompactResult<AuthChallenge> AuthChallenge::decode(CompactReader& r) {
  AuthChallenge v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.device_id = ORV_TRY(r.fixed_array<16>());
  v.relay_id = ORV_TRY(r.fixed_array<32>());
  v.challenge = ORV_TRY(r.fixed_array<32>());
  v.expires_at_ms = ORV_TRY(r.u64());
  return v;
}

void DeviceCert::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(device_id);
  w.fixed(olm_identity_key);
  w.fixed(olm_signing_key);
  w.u64(issued_at_ms);
}
CompactResult<DeviceCert> DeviceCert::decode(CompactReader& r) {
  DeviceCert v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.device_id = ORV_TRY(r.fixed_array<16>());
  v.olm_identity_key = ORV_TRY(r.fixed_array<32>());
  v.olm_signing_key = ORV_TRY(r.fixed_array<32>());
  v.issued_at_ms = ORV_TRY(r.u64());
  return v;
}

// The nonce has a set size, but the ciphertext is written with its length, which lets other fields
// follow a backup inside a larger record.
void KeyBackup::encode(CompactWriter& w) const {
  w.fixed(nonce);
  w.bytes(ciphertext);
}
CompactResult<KeyBackup> KeyBackup::decode(CompactReader& r) {
  KeyBackup v;
  v.nonce = ORV_TRY(r.fixed_array<24>());
  v.ciphertext = ORV_TRY(r.bytes());
  return v;
}

void ProfileCard::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  username.encode(w);
  write_opt_fixed(w, x25519_key);
  w.text(display_name);
  write_opt_fixed(w, avatar_hash);
  write_opt_fixed(w, banner_hash);
  // An absent theme is the tag alone; a present but empty theme is the tag followed by an empty
  // sequence, so the two stay distinct after decoding.
  w.option_tag(theme.has_value());
  if (theme) records::write_sequence(w, *theme);
  records::write_optional(w, font);
}
CompactResult<ProfileCard> ProfileCard::decode(CompactReader& r) {
  ProfileCard v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.username = ORV_TRY(Username::decode(r));
  v.x25519_key = ORV_TRY(read_opt_fixed<32>(r));
  v.display_name = ORV_TRY(r.text());
  v.avatar_hash = ORV_TRY(read_opt_fixed<32>(r));
  v.banner_hash = ORV_TRY(read_opt_fixed<32>(r));
  v.theme = ORV_TRY(records::read_optional(
      r, [](CompactReader& rr) { return records::read_sequence<HexColour>(rr); }));
  v.font = ORV_TRY(records::read_optional<FontId>(r));
  return v;
}

void Registration::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(x25519_key);
  w.fixed(relay_id);
  device_cert.encode(w);
  username.encode(w);
  w.u64(registered_at);
}
CompactResult<Registration> Registration::decode(CompactReader& r) {
  Registration v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.x25519_key = ORV_TRY(r.fixed_array<32>());
  v.relay_id = ORV_TRY(r.fixed_array<32>());
  v.device_cert = ORV_TRY(SignedDeviceCert::decode(r));
  v.username = ORV_TRY(Username::decode(r));
  v.registered_at = ORV_TRY(r.u64());
  return v;
}

void AccountCreation::encode(CompactWriter& w) const {
  account_name.encode(w);
  w.bytes(registration_upload);
  w.fixed(registration_id);
  key_backup.encode(w);
  registration.encode(w);
  profile.encode(w);
}
CompactResult<AccountCreation> AccountCreation::decode(CompactReader& r) {
  // The names inside a fresh value are empty and would fail their own rule; each is replaced by a
  // checked one before v is returned. Nested records follow one another directly, so each nested
  // decode must consume exactly what its encode wrote.
  AccountCreation v;
  v.account_name = ORV_TRY(AccountName::decode(r));
  v.registration_upload = ORV_TRY(r.bytes());
  v.registration_id = ORV_TRY(r.fixed_array<16>());
  v.key_backup = ORV_TRY(KeyBackup::decode(r));
  v.registration = ORV_TRY(SignedRegistration::decode(r));
  v.profile = ORV_TRY(SignedProfileCard::decode(r));
  return v;
}

void PasswordReset::encode(CompactWriter& w) const {
  w.fixed(relay_id);
  w.fixed(challenge);
  w.u64(expires_at_ms);
  account_name.encode(w);
  w.fixed(record_digest);
}
CompactResult<PasswordReset> PasswordReset::decode(CompactReader& r) {
  PasswordReset v;
  v.relay_id = ORV_TRY(r.fixed_array<32>());
  v.challenge = ORV_TRY(r.fixed_array<32>());
  v.expires_at_ms = ORV_TRY(r.u64());
  v.account_name = ORV_TRY(AccountName::decode(r));
  v.record_digest = ORV_TRY(r.fixed_array<32>());
  return v;
}

void DeviceList::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.u64(version);
  // Id16 is a plain array with no encode member of its own, so the item function is passed in;
  // decode passes the matching reader.
  records::write_sequence(w, active, records::item::fixed<16>);
  records::write_sequence(w, revoked, records::item::fixed<16>);
}
CompactResult<DeviceList> DeviceList::decode(CompactReader& r) {
  DeviceList v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.version = ORV_TRY(r.u64());
  v.active = ORV_TRY(records::read_sequence(r, records::item::read_fixed<16>));
  v.revoked = ORV_TRY(records::read_sequence(r, records::item::read_fixed<16>));
  return v;
}

void OlmKey::encode(CompactWriter& w) const {
  w.bytes(as_bytes(key_id));
  w.fixed(key);
}
CompactResult<OlmKey> OlmKey::decode(CompactReader& r) {
  OlmKey v;
  ByteView id = ORV_TRY(r.bytes_view());
  // Copies the viewed bytes into the string, so the key does not depend on the reader's input
  // staying alive.
  v.key_id.assign(id.begin(), id.end());
  v.key = ORV_TRY(r.fixed_array<32>());
  return v;
}

// Integer widths are part of the layout too: slot and value_5 are u64, the four values between
// them u32, and decode reads the same widths.
void RoomToken::encode(CompactWriter& w) const {
  w.fixed(relay_id);
  w.fixed(room);
  w.u64(slot);
  w.u32(value_1);
  w.u32(value_2);
  w.u32(value_3);
  w.u32(value_4);
  w.u64(value_5);
}
CompactResult<RoomToken> RoomToken::decode(CompactReader& r) {
  RoomToken v;
  v.relay_id = ORV_TRY(r.fixed_array<32>());
  v.room = ORV_TRY(r.fixed_array<16>());
  v.slot = ORV_TRY(r.u64());
  v.value_1 = ORV_TRY(r.u32());
  v.value_2 = ORV_TRY(r.u32());
  v.value_3 = ORV_TRY(r.u32());
  v.value_4 = ORV_TRY(r.u32());
  v.value_5 = ORV_TRY(r.u64());
  return v;
}

// Exactly 64 bytes, post token first; the order alone tells the two tokens apart.
void GroupTokens::encode(CompactWriter& w) const {
  w.fixed(post_token);
  w.fixed(read_token);
}
CompactResult<GroupTokens> GroupTokens::decode(CompactReader& r) {
  GroupTokens v;
  v.post_token = ORV_TRY(r.fixed_array<32>());
  v.read_token = ORV_TRY(r.fixed_array<32>());
  return v;
}

}  // namespace orv::relay::interim
