// Unpadded standard base64 (RFC 4648 alphabet, no "=" padding), the text form
// Olm peers use for keys, key ids and messages.
//
// Both directions run in time that depends only on the length, so pickles
// and other secrets may pass through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/secret.h"

namespace orv::olm {

// base64_encoded_length is the text length of n bytes.
constexpr size_t base64_encoded_length(size_t n) { return (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }
// base64_decoded_length is the byte length of a text of n characters, or
// nullopt when no unpadded base64 text has that length (n % 4 == 1).
std::optional<size_t> base64_decoded_length(size_t n);

// base64_encode_to writes base64_encoded_length(in.size()) characters to out.
void base64_encode_to(ByteView in, std::span<char> out);
// base64_decode_to decodes text into out, which must hold exactly
// base64_decoded_length(text.size()) bytes. It fails on a character outside
// the alphabet and on nonzero bits in the last character (each byte string
// has exactly one text); out is wiped on failure.
bool base64_decode_to(std::string_view text, std::span<uint8_t> out);

std::string base64_encode(ByteView in);
std::optional<Bytes> base64_decode(std::string_view text);

// The same for secrets: the text or the bytes live in a SecretBuffer.
SecretBuffer base64_encode_secret(ByteView in);
std::optional<SecretBuffer> base64_decode_secret(std::string_view text);

}  // namespace orv::olm
