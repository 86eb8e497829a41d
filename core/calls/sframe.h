// SFrame (RFC 9605) key material, header codec and frame protection for the
// AES-GCM cipher suites 4 (AES_128_GCM_SHA256_128) and 5
// (AES_256_GCM_SHA512_128). Calls use suite 5; suite 4 exists for the
// key schedule's SHA-256 branch.
//
// Pure functions, no state: the frame counter is kept by the caller. Safe
// from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::calls {

inline constexpr uint16_t kSuiteAes128GcmSha256 = 4;
inline constexpr uint16_t kSuiteAes256GcmSha512 = 5;
inline constexpr size_t kSframeSaltSize = 12;
inline constexpr size_t kSframeTagSize = 16;
// The longest header: a config byte and 8 bytes each of KID and CTR.
inline constexpr size_t kSframeMaxHeaderSize = 17;

// SframeKey is one sender's key material: the AEAD key (16 bytes for suite
// 4, 32 otherwise), the 12-byte salt, the key id (KID) and the suite. Key and
// salt share one wiped heap block of fixed size, so dropping or moving the
// key leaves no copy behind. Move-only and never printable.
class SframeKey {
 public:
  SframeKey(SecretBuffer material, uint64_t key_id, uint16_t suite);
  SframeKey(SframeKey&&) noexcept = default;
  SframeKey& operator=(SframeKey&&) noexcept = default;
  SframeKey(const SframeKey&) = delete;
  SframeKey& operator=(const SframeKey&) = delete;

  SframeKey clone() const { return SframeKey(material_.clone(), key_id_, suite_); }
  ByteView key() const { return material_.span().first(material_.size() - kSframeSaltSize); }
  ByteView salt() const { return material_.span().last(kSframeSaltSize); }
  uint64_t key_id() const { return key_id_; }
  uint16_t suite() const { return suite_; }
  // material is the block holding key ‖ salt (for tests that watch it).
  const SecretBuffer& material() const { return material_; }

  friend bool operator==(const SframeKey& a, const SframeKey& b) {
    return a.key_id_ == b.key_id_ && a.suite_ == b.suite_ && a.material_ == b.material_;
  }

 private:
  SecretBuffer material_;
  uint64_t key_id_ = 0;
  uint16_t suite_ = 0;
};

// The key schedule's labels: "SFrame 1.0 " ‖ "Secret key " (or "Secret
// salt ") ‖ KID as 8 bytes big-endian ‖ suite as 2 bytes big-endian. Public
// values, built in fixed arrays.
std::array<uint8_t, 32> sframe_key_label(uint64_t key_id, uint16_t suite);
std::array<uint8_t, 33> sframe_salt_label(uint64_t key_id, uint16_t suite);

// sframe_key_schedule derives a sender's key and salt from a base key of any
// length: PRK = HKDF-Extract(empty salt, base key) with SHA-256 for suite 4
// and SHA-512 for every other suite, then HKDF-Expand of the two labels. A
// failed step is kBadLength and leaves nothing behind.
Result<SframeKey, crypto::Error> sframe_key_schedule(uint16_t suite, ByteView base_key,
                                                     uint64_t key_id);

// SframeHeader is the frame header's two values.
struct SframeHeader {
  uint64_t key_id = 0;
  uint64_t counter = 0;
  friend bool operator==(const SframeHeader&, const SframeHeader&) = default;
};

// Header layout: one config byte X|KKK|Y|CCC, then the KID and the CTR in
// that order. A value below 8 sits in its three bits (X or Y clear);
// otherwise the flag is set, the three bits hold its length minus one and
// the value follows in that many big-endian bytes. Encoding always picks the
// shortest form.
struct EncodedHeader {
  std::array<uint8_t, kSframeMaxHeaderSize> bytes{};
  size_t size = 0;
  ByteView view() const { return ByteView(bytes.data(), size); }
};
EncodedHeader encode_sframe_header(const SframeHeader& header);
// decode_sframe_header reads a header from the start of a frame and gives it
// with its length, or nullopt when the frame is shorter than its header says.
struct DecodedHeader {
  SframeHeader header;
  size_t size = 0;
};
std::optional<DecodedHeader> decode_sframe_header(ByteView frame);

// sframe_nonce is the salt XOR the counter, right-aligned as big-endian.
std::array<uint8_t, kSframeSaltSize> sframe_nonce(const SframeKey& key, uint64_t counter);

// sframe_protect gives header ‖ AES-GCM(ciphertext ‖ 16-byte tag), with the
// header and then the metadata as associated data. kBadKey for a suite other
// than 4 and 5.
Result<Bytes, crypto::Error> sframe_protect(const SframeKey& key, uint64_t counter,
                                            ByteView metadata, ByteView plaintext);
// sframe_unprotect opens a frame with the key its header's KID names. A
// frame shorter than its header and tag, a KID other than the key's or a bad
// tag is kOpenFailed and gives nothing.
Result<Bytes, crypto::Error> sframe_unprotect(const SframeKey& key, ByteView frame,
                                              ByteView metadata);

}  // namespace orv::calls
