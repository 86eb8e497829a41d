/*
 * Converts a 32-byte secret to and from the typed code, and derives from it what a link needs to
 * start. Formatting and parsing run the same bit accumulator in opposite directions, so a parsed
 * code formats back to the canonical text. The first half of the secret becomes the mailbox id and
 * the second half the pre-shared key; both then go into the announcement tag. The receiving end
 * recomputes that tag from its own copy of the secret and the time found in the record.
 */
#include "core/linking/pairing.h"

#include <cstring>
#include <optional>

#include "core/crypto/blake3.h"
#include "core/crypto/random.h"

namespace orv::linking {
namespace {

// U+200B, the zero-width space, lies just past the 0x2000-0x200A range and so is not skipped.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// next_scalar decodes one UTF-8 scalar value at pos and advances, or gives
// nullopt for bytes that are not well-formed UTF-8 (overlong forms,
// surrogates, values above U+10FFFF, cut sequences).
std::optional<char32_t> next_scalar(std::string_view s, size_t& pos) {
  // The caller must ensure pos < s.size(). On failure pos stays where it was, so a caller has to
  // stop instead of looping again.
  const auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Written as a subtraction from the size, which cannot wrap because pos is inside the text; it
  // keeps the loop below from reading past the end.
  if (s.size() - pos < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = c << 6 | (b & 0x3F);
  }
  // The minimum for the length catches overlong forms: C0 A0 decodes to 0x20, below 0x80, and
  // would otherwise pass as a space.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += len;
  return c;
}

// symbol_value maps one ASCII character to its value, or -1.
int symbol_value(char32_t c) {
  // Folding comes first so that the look-alike tests below also catch i, l and o.
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  // Must precede the narrowing cast: U+0130 cut to one byte would be 0x30 and read as the digit 0.
  if (c > 0x7F) return -1;
  size_t at = kPairingAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

Result<PairingSecret, LinkError> new_pairing_secret() {
  auto s = crypto::random_secret<32>();
  if (!s.has_value()) return Err(LinkError::kRng);
  return std::move(s).value();
}

PairingCode format_pairing_code(const PairingSecret& secret) {
  PairingCode code;
  uint8_t* out = code.chars_.data();
  size_t written = 0;
  size_t symbols = 0;
  auto emit = [&](uint32_t value) {
    // The dash goes in before symbols 4, 8 and so on up to 48, giving 12 dashes and no trailing
    // one: 52 + 12 fills the 64 characters exactly.
    if (symbols > 0 && symbols % 4 == 0) out[written++] = '-';
    out[written++] = static_cast<uint8_t>(kPairingAlphabet[value & 31]);
    ++symbols;
  };
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t byte : secret.span()) {
    // At most 4 bits carry over, so 12 are pending at once and the mask loses none. For bytes 00
    // 01 02, one bit is left after the second byte; the third makes 9, and 0x102 >> 4 = 16 emits
    // "G" as the fourth symbol.
    acc = (acc << 8 | byte) & 0xFFFF;
    bits += 8;
    while (bits >= 5) {
      emit(acc >> (bits - 5));
      bits -= 5;
    }
  }
  // 256 = 51 x 5 + 1: one bit is left, padded with four zero bits.
  emit((acc & 1) << 4);
  acc = 0;
  return code;
}

Result<PairingSecret, LinkError> parse_pairing_code(std::string_view text) {
  SecretArray<kPairingSymbols> symbols;
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_scalar(text, pos);
    if (!c) return Err(LinkError::kBadCode);
    if (*c == '-' || is_unicode_space(*c)) continue;
    int v = symbol_value(*c);
    // The count is tested before the store, so a 53rd symbol fails here and never lands beyond the
    // buffer.
    if (v < 0 || count == kPairingSymbols) return Err(LinkError::kBadCode);
    symbols.data()[count++] = static_cast<uint8_t>(v);
  }
  if (count != kPairingSymbols) return Err(LinkError::kBadCode);
  PairingSecret secret;
  uint32_t acc = 0;
  int bits = 0;
  size_t out = 0;
  for (size_t i = 0; i < kPairingSymbols; ++i) {
    // Up to 7 bits wait for the next 5, hence 12 kept. The last symbol finds 7 waiting, completes
    // byte 32 and leaves the 4 padding bits.
    acc = (acc << 5 | symbols.data()[i]) & 0xFFF;
    bits += 5;
    if (bits >= 8 && out < secret.size()) {
      secret.data()[out++] = static_cast<uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // Four bits remain after the 256th; a canonical code has them zero.
  const bool pad_clear = bits == 4 && (acc & 0xF) == 0;
  acc = 0;
  if (!pad_clear) return Err(LinkError::kBadCode);
  return secret;
}

MailboxId link_mailbox_id(const PairingSecret& secret) {
  MailboxId id;
  std::memcpy(id.data(), secret.data(), id.size());
  return id;
}

LinkPsk link_psk(const PairingSecret& secret) {
  // Only bytes 16-31 are hashed, because the other half is visible in relay paths.
  return crypto::blake3_derive_key(kLinkPskContext, ByteView(secret.data() + 16, 16));
}

AnnounceTag link_announce_tag(const LinkPsk& psk, const MailboxId& mailbox, uint64_t created_at) {
  // Every field has a fixed width, so the parts need no separators; created_at starts at 23 + 16 =
  // 39.
  std::array<uint8_t, 23 + 16 + 8> input;
  static_assert(kLinkAnnounceContext.size() == 23);
  std::memcpy(input.data(), kLinkAnnounceContext.data(), 23);
  std::memcpy(input.data() + 23, mailbox.data(), 16);
  for (int i = 0; i < 8; ++i) input[39 + i] = static_cast<uint8_t>(created_at >> (8 * i));
  return crypto::blake3_keyed(psk.span(), input);
}

std::array<uint8_t, kLinkAnnouncementBytes> link_announce_record(const LinkPsk& psk,
                                                                 const MailboxId& mailbox,
                                                                 uint64_t created_at) {
  std::array<uint8_t, kLinkAnnouncementBytes> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(created_at >> (8 * i));
  AnnounceTag tag = link_announce_tag(psk, mailbox, created_at);
  std::memcpy(out.data() + 8, tag.data(), tag.size());
  return out;
}

Result<uint64_t, LinkError> check_link_announce(const LinkPsk& psk, const MailboxId& mailbox,
                                                ByteView body) {
  // The exact length makes the eight byte reads below valid and leaves 32 bytes to compare as the
  // tag.
  if (body.size() != kLinkAnnouncementBytes) return Err(LinkError::kBadAnnouncement);
  uint64_t created_at = 0;
  // The widening to 64 bits comes before the shift, since a promoted int cannot be shifted by up
  // to 56.
  for (int i = 0; i < 8; ++i) created_at |= uint64_t{body[i]} << (8 * i);
  // The time is still only a claim here; it is returned once the tag made over it matches. Its age
  // is not judged here: link_wait_outcome takes created_at for that.
  AnnounceTag want = link_announce_tag(psk, mailbox, created_at);
  if (!constant_time_equal(want, body.subspan(8))) return Err(LinkError::kBadAnnouncement);
  return created_at;
}

}  // namespace orv::linking
