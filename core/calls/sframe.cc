/*
 * Turns a base key into a sender's AEAD key and salt, then seals and opens single frames with
 * them. Both directions rebuild the same two inputs: a nonce from the salt and the frame counter,
 * and associated data from the header bytes followed by the metadata. The counter travels in the
 * header, so the opening side needs only the frame, the metadata and the key. The caller must
 * never protect two different frames with the same key and counter, since AES-GCM breaks down when
 * a nonce repeats.
 */
#include "core/calls/sframe.h"

#include <cstring>

#include "core/crypto/aead.h"
#include "core/crypto/hash.h"

namespace orv::calls {
namespace {

constexpr std::string_view kLabelPrefix = "SFrame 1.0 ";
constexpr std::string_view kKeyPart = "Secret key ";
constexpr std::string_view kSaltPart = "Secret salt ";

template <size_t N>
std::array<uint8_t, N> label(std::string_view part, uint64_t key_id, uint16_t suite) {
  // Prefix, KID with suite, and part add up to 11 + 10 + 11 = 32 for the key and 11 + 10 + 12 = 33
  // for the salt, trailing spaces counted. The assertion does not look at part, so a caller must
  // pair N with the matching text to fill the array exactly.
  static_assert(N == 11 + 10 + 11 || N == 11 + 10 + 12);
  std::array<uint8_t, N> out{};
  size_t at = 0;
  std::memcpy(out.data(), kLabelPrefix.data(), kLabelPrefix.size());
  at += kLabelPrefix.size();
  std::memcpy(out.data() + at, part.data(), part.size());
  at += part.size();
  for (int i = 7; i >= 0; --i) out[at++] = static_cast<uint8_t>(key_id >> (8 * i));
  out[at++] = static_cast<uint8_t>(suite >> 8);
  out[at++] = static_cast<uint8_t>(suite);
  return out;
}

// byte_length is how many big-endian bytes a value needs (at least one).
size_t byte_length(uint64_t v) {
  // Stopping at 8 keeps the shift at 56 bits at most; shifting a 64-bit value by 64 would be
  // undefined.
  size_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// put_value writes a value's three config bits and, for values of 8 and
// above, its bytes; it returns the config bits with the flag in bit 3.
uint8_t put_value(uint64_t v, uint8_t* out, size_t& at) {
  if (v < 8) return static_cast<uint8_t>(v);
  // For example, 300 takes two bytes, 0x01 0x2c, and returns 0x08 | 1 = 9.
  const size_t n = byte_length(v);
  for (size_t i = n; i-- > 0;) out[at++] = static_cast<uint8_t>(v >> (8 * i));
  return static_cast<uint8_t>(0x08 | (n - 1));
}

bool read_value(uint8_t bits, ByteView frame, size_t& at, uint64_t& v) {
  if ((bits & 0x08) == 0) {
    v = bits & 0x07;
    return true;
  }
  const size_t n = (bits & 0x07) + 1u;
  // at never exceeds frame.size(): it starts at 1 in a non-empty frame and moves only past bytes
  // checked here, so the subtraction cannot wrap.
  if (frame.size() - at < n) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | frame[at++];
  return true;
}

// No separator is needed: the config byte fixes the header's length, so the border between header
// and metadata is unambiguous.
Bytes frame_aad(ByteView header, ByteView metadata) {
  Bytes aad;
  aad.reserve(header.size() + metadata.size());
  aad.insert(aad.end(), header.begin(), header.end());
  aad.insert(aad.end(), metadata.begin(), metadata.end());
  return aad;
}

bool supported(uint16_t suite) {
  return suite == kSuiteAes128GcmSha256 || suite == kSuiteAes256GcmSha512;
}

}  // namespace

SframeKey::SframeKey(SecretBuffer material, uint64_t key_id, uint16_t suite)
    : material_(std::move(material)), key_id_(key_id), suite_(suite) {}

std::array<uint8_t, 32> sframe_key_label(uint64_t key_id, uint16_t suite) {
  return label<32>(kKeyPart, key_id, suite);
}

std::array<uint8_t, 33> sframe_salt_label(uint64_t key_id, uint16_t suite) {
  return label<33>(kSaltPart, key_id, suite);
}

Result<SframeKey, crypto::Error> sframe_key_schedule(uint16_t suite, ByteView base_key,
                                                     uint64_t key_id) {
  const auto key_label = sframe_key_label(key_id, suite);
  const auto salt_label = sframe_salt_label(key_id, suite);
  const bool sha256 = suite == kSuiteAes128GcmSha256;
  const size_t key_size = sha256 ? 16 : 32;
  // Both expansions run before anything is assembled, so a failure drops
  // only wiped temporaries.
  Result<SecretBuffer, crypto::Error> key = Err(crypto::Error::kInternal);
  Result<SecretBuffer, crypto::Error> salt = Err(crypto::Error::kInternal);
  if (sha256) {
    const SecretArray<32> prk = crypto::hkdf_sha256_extract({}, base_key);
    key = crypto::hkdf_sha256_expand(prk, key_label, key_size);
    salt = crypto::hkdf_sha256_expand(prk, salt_label, kSframeSaltSize);
  } else {
    const SecretArray<64> prk = crypto::hkdf_sha512_extract({}, base_key);
    key = crypto::hkdf_sha512_expand(prk, key_label, key_size);
    salt = crypto::hkdf_sha512_expand(prk, salt_label, kSframeSaltSize);
  }
  if (!key.has_value()) return Err(key.error());
  if (!salt.has_value()) return Err(salt.error());
  if (key->size() != key_size || salt->size() != kSframeSaltSize)
    return Err(crypto::Error::kBadLength);
  // 28 bytes for suite 4, 44 otherwise. The key must come first, since key() and salt() split the
  // block 12 bytes from its end.
  SecretBuffer material(key_size + kSframeSaltSize);
  std::memcpy(material.data(), key->data(), key_size);
  std::memcpy(material.data() + key_size, salt->data(), kSframeSaltSize);
  return SframeKey(std::move(material), key_id, suite);
}

EncodedHeader encode_sframe_header(const SframeHeader& header) {
  EncodedHeader out;
  // Byte 0 is left until both values are placed, as its bits come from both. KID 5 with counter
  // 300 gives 0x59 0x01 0x2c, size 3.
  size_t at = 1;
  const uint8_t k = put_value(header.key_id, out.bytes.data(), at);
  const uint8_t c = put_value(header.counter, out.bytes.data(), at);
  out.bytes[0] = static_cast<uint8_t>((k << 4) | c);
  out.size = at;
  return out;
}

std::optional<DecodedHeader> decode_sframe_header(ByteView frame) {
  if (frame.empty()) return std::nullopt;
  DecodedHeader out;
  size_t at = 1;
  if (!read_value(static_cast<uint8_t>(frame[0] >> 4), frame, at, out.header.key_id))
    return std::nullopt;
  if (!read_value(static_cast<uint8_t>(frame[0] & 0x0f), frame, at, out.header.counter))
    return std::nullopt;
  out.size = at;
  return out;
}

std::array<uint8_t, kSframeSaltSize> sframe_nonce(const SframeKey& key, uint64_t counter) {
  std::array<uint8_t, kSframeSaltSize> nonce{};
  const ByteView salt = key.salt();
  std::memcpy(nonce.data(), salt.data(), kSframeSaltSize);
  // The counter's lowest byte meets nonce[11] and its highest nonce[4]; the first four salt bytes
  // pass through unchanged.
  for (size_t i = 0; i < 8; ++i)
    nonce[kSframeSaltSize - 1 - i] ^= static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

Result<Bytes, crypto::Error> sframe_protect(const SframeKey& key, uint64_t counter,
                                            ByteView metadata, ByteView plaintext) {
  // The key schedule builds a key for any suite number, so an unsupported one is refused here.
  if (!supported(key.suite())) return Err(crypto::Error::kBadKey);
  const EncodedHeader header = encode_sframe_header({key.key_id(), counter});
  const auto nonce = sframe_nonce(key, counter);
  Bytes sealed = ORV_TRY(
      crypto::aes_gcm_seal(key.key(), nonce, frame_aad(header.view(), metadata), plaintext));
  Bytes frame;
  frame.reserve(header.size + sealed.size());
  frame.insert(frame.end(), header.bytes.begin(),
               header.bytes.begin() + static_cast<ptrdiff_t>(header.size));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

Result<Bytes, crypto::Error> sframe_unprotect(const SframeKey& key, ByteView frame,
                                              ByteView metadata) {
  if (!supported(key.suite())) return Err(crypto::Error::kBadKey);
  const auto decoded = decode_sframe_header(frame);
  // Exactly 16 bytes after the header is enough: that is an empty plaintext with its tag.
  if (!decoded || frame.size() - decoded->size < kSframeTagSize)
    return Err(crypto::Error::kOpenFailed);
  if (decoded->header.key_id != key.key_id()) return Err(crypto::Error::kOpenFailed);
  // Authenticates the header bytes as received instead of encoding the values again. read_value
  // also accepts longer forms than put_value writes, and re-encoding those would change the
  // associated data.
  const ByteView header = frame.first(decoded->size);
  const auto nonce = sframe_nonce(key, decoded->header.counter);
  return crypto::aes_gcm_open(key.key(), nonce, frame_aad(header, metadata),
                              frame.subspan(decoded->size));
}

}  // namespace orv::calls
