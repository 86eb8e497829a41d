// Reading and checking minisign keys and signatures.
//
// A public key is handed over as the standard base64 of a public-key file:
//
//   untrusted comment: <text>\n
//   base64( "Ed" | key id (8) | Ed25519 public key (32) )\n
//
// A signature is the standard base64 of a .minisig text:
//
//   untrusted comment: <text>\n
//   base64( algorithm (2) | key id (8) | Ed25519 signature (64) )\n
//   trusted comment: <text>\n
//   base64( global signature (64) )\n
//
// Algorithm "ED" signs the BLAKE2b-512 hash of the file, the legacy "Ed"
// signs the file itself. The global signature covers the 64 signature bytes
// followed by the trusted comment's text, so the trusted comment cannot be
// changed without the key. The untrusted comments are not covered by
// anything and are ignored.
//
// Thread contract: pure functions over plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::desktop::updater {

inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr size_t kPrehashBytes = 64;
// The length of the base64 text of a minisign public-key file.
inline constexpr size_t kPublicKeyTextLength = 152;

using KeyId = std::array<uint8_t, kKeyIdBytes>;
using Prehash = std::array<uint8_t, kPrehashBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, kPublicKeyBytes> key{};
  bool operator==(const PublicKey&) const = default;
};

struct Signature {
  // prehashed: "ED" (over BLAKE2b-512 of the file) rather than legacy "Ed".
  bool prehashed = true;
  KeyId key_id{};
  std::array<uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<uint8_t, kSignatureBytes> global_signature{};
  bool operator==(const Signature&) const = default;
};

// parse_public_key reads the base64 text of a public-key file. A failure is
// a text saying what is wrong with it.
Result<PublicKey, std::string> parse_public_key(std::string_view base64_text);

// parse_signature reads the base64 text of a .minisig file.
Result<Signature, std::string> parse_signature(std::string_view base64_text);

// prehash is the BLAKE2b-512 hash the "ED" algorithm signs; Hasher computes
// it over data that arrives in chunks.
class Hasher {
 public:
  Hasher();
  void update(ByteView chunk);
  Prehash finish();

 private:
  alignas(64) std::array<uint8_t, 384> state_{};
};
Prehash prehash(ByteView data);

// The file a signature is checked over: its BLAKE2b-512 hash always, and
// for a legacy signature its bytes too (null when not at hand).
struct SignedFile {
  Prehash hash{};
  const Bytes* contents = nullptr;
};

// verify checks `sig` against `key` over `file`: the key ids must match,
// the file signature must verify, then the global signature over the
// signature and the trusted comment. Each failure is its own text.
Result<void, std::string> verify(const PublicKey& key, const Signature& sig, const SignedFile& file);

// trusted_field is the value of the tab-separated field `name` ("version")
// of a trusted comment ("timestamp:1\tversion:0.2.0"), or none when the
// field is absent or given twice.
std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name);

}  // namespace orv::desktop::updater
