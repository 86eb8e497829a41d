// RecordError: the error of encoding, decoding and checking whole records.
#pragma once

#include <cstdint>
#include <string>

namespace orv::records {

enum class RecordErrorKind : uint8_t {
  kEncode,              // the record could not be encoded (writing to memory never fails)
  kMalformed,           // the body does not decode, or bytes remain after it
  kUnsupportedVersion,  // the first byte is not 1; `version` holds it
  kEmpty,               // no bytes at all
  kBadSignature,        // a signature does not verify
  kWrongSigner,         // the record names another signer than the expected one
  kBadKey,              // 32 bytes that should be an Ed25519 public key are not one
};

// RecordError is a small value; only kUnsupportedVersion carries data.
struct RecordError {
  RecordErrorKind kind = RecordErrorKind::kMalformed;
  uint8_t version = 0;  // meaningful for kUnsupportedVersion only

  static constexpr RecordError encode() { return {RecordErrorKind::kEncode, 0}; }
  static constexpr RecordError malformed() { return {RecordErrorKind::kMalformed, 0}; }
  static constexpr RecordError unsupported_version(uint8_t v) {
    return {RecordErrorKind::kUnsupportedVersion, v};
  }
  static constexpr RecordError empty() { return {RecordErrorKind::kEmpty, 0}; }
  static constexpr RecordError bad_signature() { return {RecordErrorKind::kBadSignature, 0}; }
  static constexpr RecordError wrong_signer() { return {RecordErrorKind::kWrongSigner, 0}; }
  static constexpr RecordError bad_key() { return {RecordErrorKind::kBadKey, 0}; }

  bool operator==(const RecordError&) const = default;
};

// to_string renders the error for test output: "Malformed",
// "UnsupportedVersion(2)", ...
std::string to_string(const RecordError& e);

}  // namespace orv::records
