/*
 * Converts between bytes and unpadded base64 without branching on the data. The two _to functions
 * do the work on buffers the caller has sized; the other four compute the length, allocate a plain
 * or secret buffer and call them. Decoding gathers every error in one sign bit and looks at it
 * only after the last character, so the time taken does not tell where a bad character was.
 */
#include "core/messaging/olm/base64.h"

namespace orv::olm {
namespace {

// Branch-free mapping between 6-bit values and the alphabet: each term adds
// the offset of one alphabet range under a mask built from a sign bit, so no
// table is indexed by (possibly secret) data.
char encode_sextet(unsigned v) {
  int x = static_cast<int>(v);
  // Corrections add up as v passes each range: (25 - x) >> 8 is -1, all ones, once x exceeds 25,
  // and 0 before. For 27, diff is 65 + 6 = 71 and the result 98, 'b'; for 62 it is 65 + 6 - 75 -
  // 15 = -19, giving 43, '+'.
  int diff = 'A';
  diff += ((25 - x) >> 8) & 6;    // 26..51 -> 'a'..'z'
  diff -= ((51 - x) >> 8) & 75;   // 52..61 -> '0'..'9'
  diff -= ((61 - x) >> 8) & 15;   // 62 -> '+'
  diff += ((62 - x) >> 8) & 3;    // 63 -> '/'
  return static_cast<char>(x + diff);
}

// decode_char returns the 6-bit value, or a negative number for a character
// outside the alphabet.
int decode_char(unsigned char uc) {
  int c = uc;
  // Both differences are negative only inside a range, which makes its mask all ones. The ranges
  // do not overlap, so at most one term counts, and each is one too large to cancel this -1: 'a'
  // gives -1 + (97 - 70) = 26.
  int ret = -1;
  ret += (((0x40 - c) & (c - 0x5b)) >> 8) & (c - 64);  // 'A'..'Z'
  ret += (((0x60 - c) & (c - 0x7b)) >> 8) & (c - 70);  // 'a'..'z'
  ret += (((0x2f - c) & (c - 0x3a)) >> 8) & (c + 5);   // '0'..'9'
  ret += (((0x2a - c) & (c - 0x2c)) >> 8) & 63;        // '+'
  ret += (((0x2e - c) & (c - 0x30)) >> 8) & 64;        // '/'
  return ret;
}

}  // namespace

std::optional<size_t> base64_decoded_length(size_t n) {
  // One leftover character carries 6 bits, too few for a byte.
  if (n % 4 == 1) return std::nullopt;
  return (n / 4) * 3 + (n % 4 == 0 ? 0 : n % 4 - 1);
}

void base64_encode_to(ByteView in, std::span<char> out) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned w = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    out[o++] = encode_sextet((w >> 18) & 63);
    out[o++] = encode_sextet((w >> 12) & 63);
    out[o++] = encode_sextet((w >> 6) & 63);
    out[o++] = encode_sextet(w & 63);
  }
  const size_t rest = in.size() - i;
  // Eight bits fill one sextet and part of a second, whose low four bits stay zero: "f" (0x66)
  // gives 25 and 32, "Zg".
  if (rest == 1) {
    const unsigned w = unsigned{in[i]} << 16;
    out[o++] = encode_sextet((w >> 18) & 63);
    out[o++] = encode_sextet((w >> 12) & 63);
  } else if (rest == 2) {
    const unsigned w = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
    out[o++] = encode_sextet((w >> 18) & 63);
    out[o++] = encode_sextet((w >> 12) & 63);
    out[o++] = encode_sextet((w >> 6) & 63);
  }
}

bool base64_decode_to(std::string_view text, std::span<uint8_t> out) {
  int bad = 0;
  size_t o = 0;
  size_t i = 0;
  auto sextet = [&](size_t k) {
    const int v = decode_char(static_cast<unsigned char>(text[k]));
    bad |= v;  // negative values set the sign bit
    // The mask keeps a bad character's value within its 6 bits, so decoding can run on to the end.
    return static_cast<unsigned>(v) & 63;
  };
  for (; i + 4 <= text.size(); i += 4) {
    const unsigned w = (sextet(i) << 18) | (sextet(i + 1) << 12) | (sextet(i + 2) << 6) | sextet(i + 3);
    out[o++] = static_cast<uint8_t>(w >> 16);
    out[o++] = static_cast<uint8_t>(w >> 8);
    out[o++] = static_cast<uint8_t>(w);
  }
  const size_t rest = text.size() - i;
  if (rest == 2) {
    const unsigned w = (sextet(i) << 18) | (sextet(i + 1) << 12);
    // Negating a nonzero value sets the sign bit. "Zh" leaves 0x10 here and is refused, while "Zg"
    // leaves 0.
    bad |= -static_cast<int>((w >> 8) & 0xff);  // bits beyond the last byte must be zero
    out[o++] = static_cast<uint8_t>(w >> 16);
  } else if (rest == 3) {
    const unsigned w = (sextet(i) << 18) | (sextet(i + 1) << 12) | (sextet(i + 2) << 6);
    bad |= -static_cast<int>(w & 0xff);
    out[o++] = static_cast<uint8_t>(w >> 16);
    out[o++] = static_cast<uint8_t>(w >> 8);
  }
  if (bad < 0) {
    // Bytes decoded before or after the error are already in out.
    secure_wipe(out);
    return false;
  }
  return true;
}

std::string base64_encode(ByteView in) {
  std::string out(base64_encoded_length(in.size()), '\0');
  base64_encode_to(in, out);
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  auto n = base64_decoded_length(text.size());
  // The length must be settled first, as base64_decode_to writes without checking the size of out.
  if (!n) return std::nullopt;
  Bytes out(*n);
  if (!base64_decode_to(text, out)) return std::nullopt;
  return out;
}

SecretBuffer base64_encode_secret(ByteView in) {
  SecretBuffer out(base64_encoded_length(in.size()));
  base64_encode_to(in, std::span<char>(reinterpret_cast<char*>(out.data()), out.size()));
  return out;
}

std::optional<SecretBuffer> base64_decode_secret(std::string_view text) {
  auto n = base64_decoded_length(text.size());
  if (!n) return std::nullopt;
  SecretBuffer out(*n);
  // Decodes straight into the secret buffer, so no plain copy of the bytes is made.
  if (!base64_decode_to(text, out.span())) return std::nullopt;
  return out;
}

}  // namespace orv::olm
