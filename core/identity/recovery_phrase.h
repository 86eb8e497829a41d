// The account's recovery phrase: 12 BIP-39 English words that encode 16 bytes
// of entropy, the root of every key of the account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/result.h"
#include "core/base/secret.h"

namespace orv::identity {

// KeyChainError: how a step of the account's key chain failed.
enum class KeyChainError : uint8_t {
  // The operating system's random source failed. Nothing was made; report a
  // failed cryptographic operation and let the user retry.
  kRandomFailed,
  // A derivation or encoding step failed. Report a failed cryptographic
  // operation; retrying will not help.
  kCrypto,
  // The text is not an acceptable recovery phrase (not 12 words of the list,
  // or a wrong checksum). Show it as invalid input and let the user re-type.
  kBadPhrase,
};

// key_chain_error_name is the kind's name for logs ("bad_phrase").
const char* key_chain_error_name(KeyChainError e);

inline constexpr size_t kRecoveryWordCount = 12;
inline constexpr size_t kRecoveryEntropyLen = 16;

using RecoveryEntropy = SecretArray<kRecoveryEntropyLen>;

// RecoveryPhrase holds the phrase text (12 lower-case words joined by single
// spaces, the last carrying the 4-bit checksum of the entropy) and the 16
// bytes of entropy it encodes. Both are wiped when the value is dropped; the
// text never lives in a growable string.
//
// Immutable once made: safe to read from several threads. Move-only.
class RecoveryPhrase {
 public:
  RecoveryPhrase(RecoveryPhrase&&) noexcept = default;
  RecoveryPhrase& operator=(RecoveryPhrase&&) noexcept = default;

  // text views the phrase; valid while this value lives and is not moved.
  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(text_.data()), text_.size());
  }
  const RecoveryEntropy& entropy() const { return entropy_; }

 private:
  friend RecoveryPhrase recovery_phrase_from_entropy(const RecoveryEntropy& entropy);
  RecoveryPhrase(SecretBuffer text, RecoveryEntropy entropy)
      : text_(std::move(text)), entropy_(std::move(entropy)) {}

  SecretBuffer text_;
  RecoveryEntropy entropy_;
};

// new_recovery_phrase draws 16 bytes from the operating system's random
// source and encodes them; kRandomFailed when the source fails. The local
// copy of the entropy is wiped.
Result<RecoveryPhrase, KeyChainError> new_recovery_phrase();

// recovery_phrase_from_entropy encodes 16 bytes of entropy as its phrase.
RecoveryPhrase recovery_phrase_from_entropy(const RecoveryEntropy& entropy);

// parse_recovery_phrase reads a typed phrase: the text is split at every
// Unicode White_Space character (leading, trailing and repeated white space
// do not count), each word is lower-cased with the full Unicode mapping, and
// the words must be exactly 12 words of the English list with a matching
// checksum. Anything else, ill-formed UTF-8 included, is kBadPhrase. The
// result's text is the canonical form. Intermediate buffers are wiped; the
// caller owns (and wipes) the input.
Result<RecoveryPhrase, KeyChainError> parse_recovery_phrase(std::string_view text);

}  // namespace orv::identity
