#include "core/identity/recovery_phrase.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/identity/internal/bip39_words.h"

namespace orv::identity {
namespace {

using internal::kBip39English;
using internal::kBip39WordCount;

constexpr size_t kBitsPerWord = 11;
constexpr size_t kChecksumBits = kRecoveryEntropyLen * 8 / 32;  // 4
static_assert(kRecoveryWordCount * kBitsPerWord == kRecoveryEntropyLen * 8 + kChecksumBits);
static_assert(kBip39WordCount == 1u << kBitsPerWord);

// The longest word of the list has 8 letters. Lower-casing never merges code
// points and a code point takes at most 4 bytes of UTF-8, so a piece longer
// than 32 bytes cannot become a word; refusing it early bounds the work any
// typed text can cause.
constexpr size_t kMaxWordLetters = 8;
constexpr size_t kMaxPieceBytes = kMaxWordLetters * 4;

using WordIndexes = std::array<uint16_t, kRecoveryWordCount>;

// Entropy followed by its checksum byte (only the top bits count).
using Bits = SecretArray<kRecoveryEntropyLen + 1>;

void fill_checksum(Bits& bits) {
  crypto::Sha256Digest digest = crypto::sha256(ByteView(bits.data(), kRecoveryEntropyLen));
  bits.data()[kRecoveryEntropyLen] = digest[0];
  secure_wipe(digest);
}

uint16_t read_word_index(const Bits& bits, size_t word) {
  uint16_t index = 0;
  for (size_t b = word * kBitsPerWord; b < (word + 1) * kBitsPerWord; ++b) {
    const uint8_t bit = (bits.data()[b / 8] >> (7 - b % 8)) & 1;
    index = static_cast<uint16_t>((index << 1) | bit);
  }
  return index;
}

void write_word_index(Bits& bits, size_t word, uint16_t index) {
  for (size_t i = 0; i < kBitsPerWord; ++i) {
    const size_t b = word * kBitsPerWord + i;
    if ((index >> (kBitsPerWord - 1 - i)) & 1) {
      bits.data()[b / 8] = static_cast<uint8_t>(bits.data()[b / 8] | (0x80 >> (b % 8)));
    }
  }
}

// find_word gives the list index of a lower-case word, or -1.
int find_word(std::string_view word) {
  auto it = std::lower_bound(kBip39English.begin(), kBip39English.end(), word);
  if (it == kBip39English.end() || *it != word) return -1;
  return static_cast<int>(it - kBip39English.begin());
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

// lookup_piece lower-cases one white-space-free piece of typed text and finds
// it in the list; -1 when it is not a word (or cannot be mapped).
int lookup_piece(const UCaseMap* map, std::string_view piece) {
  if (piece.size() > kMaxPieceBytes) return -1;
  // Full lower-casing can lengthen text (one code point may map to three);
  // a buffer larger than any word leaves room for that and an overflow is
  // simply not a word.
  std::array<char, kMaxPieceBytes * 3> lower{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = ucasemap_utf8ToLower(map, lower.data(), static_cast<int32_t>(lower.size()),
                                           piece.data(), static_cast<int32_t>(piece.size()),
                                           &status);
  int found = -1;
  if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && len > 0 &&
      static_cast<size_t>(len) <= kMaxWordLetters) {
    found = find_word(std::string_view(lower.data(), static_cast<size_t>(len)));
  }
  secure_wipe(lower.data(), lower.size());
  return found;
}

// read_words splits text at White_Space and looks each piece up. It stops at
// the first piece that is not a word or at a thirteenth piece: either way
// the text is not a phrase, and nothing more need be read.
Result<void, KeyChainError> read_words(std::string_view text, WordIndexes& indexes) {
  UErrorCode status = U_ZERO_ERROR;
  CaseMap map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status) || map == nullptr) return Err(KeyChainError::kCrypto);

  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  if (static_cast<size_t>(length) != text.size()) return Err(KeyChainError::kBadPhrase);

  size_t words = 0;
  int32_t i = 0;
  int32_t piece_start = -1;
  while (i <= length) {
    const int32_t at = i;
    bool boundary = true;  // the end of the text ends a piece
    if (i < length) {
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) return Err(KeyChainError::kBadPhrase);  // ill-formed UTF-8
      boundary = u_isUWhiteSpace(c) != 0;
    } else {
      ++i;
    }
    if (!boundary) {
      if (piece_start < 0) piece_start = at;
      continue;
    }
    if (piece_start < 0) continue;  // repeated, leading or trailing white space
    if (words == kRecoveryWordCount) return Err(KeyChainError::kBadPhrase);
    const int index = lookup_piece(
        map.get(), text.substr(static_cast<size_t>(piece_start), static_cast<size_t>(at - piece_start)));
    if (index < 0) return Err(KeyChainError::kBadPhrase);
    indexes[words++] = static_cast<uint16_t>(index);
    piece_start = -1;
  }
  if (words != kRecoveryWordCount) return Err(KeyChainError::kBadPhrase);
  return Ok();
}

}  // namespace

const char* key_chain_error_name(KeyChainError e) {
  switch (e) {
    case KeyChainError::kRandomFailed: return "random_failed";
    case KeyChainError::kCrypto: return "crypto";
    case KeyChainError::kBadPhrase: return "bad_phrase";
  }
  return "unknown";
}

RecoveryPhrase recovery_phrase_from_entropy(const RecoveryEntropy& entropy) {
  Bits bits;
  std::memcpy(bits.data(), entropy.data(), kRecoveryEntropyLen);
  fill_checksum(bits);

  WordIndexes indexes{};
  size_t text_len = kRecoveryWordCount - 1;  // the single spaces
  for (size_t w = 0; w < kRecoveryWordCount; ++w) {
    indexes[w] = read_word_index(bits, w);
    text_len += kBip39English[indexes[w]].size();
  }
  // Sized once, so no reallocation leaves a partial copy behind.
  SecretBuffer text(text_len);
  size_t at = 0;
  for (size_t w = 0; w < kRecoveryWordCount; ++w) {
    if (w > 0) text.data()[at++] = ' ';
    std::string_view word = kBip39English[indexes[w]];
    std::memcpy(text.data() + at, word.data(), word.size());
    at += word.size();
  }
  secure_wipe(indexes.data(), sizeof(indexes));
  return RecoveryPhrase(std::move(text), entropy.clone());
}

Result<RecoveryPhrase, KeyChainError> new_recovery_phrase() {
  auto drawn = crypto::random_secret<kRecoveryEntropyLen>();
  if (!drawn.has_value()) return Err(KeyChainError::kRandomFailed);
  return recovery_phrase_from_entropy(drawn.value());
}

Result<RecoveryPhrase, KeyChainError> parse_recovery_phrase(std::string_view text) {
  WordIndexes indexes{};
  auto read = read_words(text, indexes);
  if (!read.has_value()) {
    secure_wipe(indexes.data(), sizeof(indexes));
    return Err(read.error());
  }
  Bits bits;
  for (size_t w = 0; w < kRecoveryWordCount; ++w) write_word_index(bits, w, indexes[w]);
  secure_wipe(indexes.data(), sizeof(indexes));

  const uint8_t typed_checksum = bits.data()[kRecoveryEntropyLen];
  fill_checksum(bits);
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - kChecksumBits));
  if ((typed_checksum & mask) != (bits.data()[kRecoveryEntropyLen] & mask)) {
    return Err(KeyChainError::kBadPhrase);
  }
  RecoveryEntropy entropy = RecoveryEntropy::from(ByteView(bits.data(), kRecoveryEntropyLen));
  return recovery_phrase_from_entropy(entropy);
}

}  // namespace orv::identity
