/*
 * Decodes minisign public keys and signatures from base64 text and checks signatures with
 * libsodium. Both parsers undo two layers: the outer base64 gives a small text file, whose lines
 * are then split and decoded again into fixed-size fields. verify takes the parsed values with the
 * file's hash, which Hasher can build up chunk by chunk, and checks the file signature before the
 * one that covers the trusted comment. Only after verify has succeeded is the comment, and so a
 * value trusted_field reads from it, backed by the key.
 */
#include "desktop/updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace orv::desktop::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A signature text holds four short lines and a comment; anything much
// longer is not one, and is refused before it is decoded.
constexpr size_t kMaxSignatureText = 16384;

// decode_base64 decodes standard base64 with padding, refusing anything
// else (spaces, line breaks, the URL alphabet, bits left over).
std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Four characters give at most three bytes, so this is an upper bound; padding makes the real
  // length smaller and the resize below trims it. For 152 characters the buffer is 114 bytes.
  Bytes out(text.size() / 4 * 3);
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium stops at the first character outside the alphabet and can
  // still return 0, so the end must also be compared with the end of the text. The null argument
  // before the length means that no characters are skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// split_lines cuts a text at line feeds, dropping one carriage return
// before each and one final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Without this a closing line feed would add an empty last line, and the exact line counts in
  // the parsers would fail: "a\nb\n" must give two lines. An empty text still gives one empty
  // line.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// substr cuts at the end of `s`, so a text shorter than the prefix compares unequal and is not
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view base64_text) {
  if (base64_text.size() != kPublicKeyTextLength) {
    return Err(std::string("the update public key is not 152 characters long"));
  }
  auto file = decode_base64(base64_text);
  if (!file) return Err(std::string("the update public key is not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted)) {
    return Err(std::string("the update public key is not a minisign public key"));
  }
  auto raw = decode_base64(lines[1]);
  // The decoded line must be exactly 2 + 8 + 32 = 42 bytes, which makes the fixed offsets below
  // valid: the key id starts at 2 and the key at 10.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes) {
    return Err(std::string("the update public key is not a minisign public key"));
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return Err(std::string("the update public key is not an Ed25519 key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdBytes, kPublicKeyBytes);
  return key;
}

Result<Signature, std::string> parse_signature(std::string_view base64_text) {
  const std::string bad = "the update's signature is not a minisign signature";
  if (base64_text.size() > kMaxSignatureText) return Err(bad);
  auto file = decode_base64(base64_text);
  if (!file) return Err(std::string("the update's signature is not base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted)) {
    return Err(bad);
  }
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The sizes are 2 + 8 + 64 = 74 bytes for the file signature line and 64 for the global one; the
  // copies below rely on both.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes || !global || global->size() != kSignatureBytes) {
    return Err(bad);
  }
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return Err(std::string("the update's signature uses an unknown algorithm"));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, kKeyIdBytes);
  std::memcpy(sig.signature.data(), raw->data() + 2 + kKeyIdBytes, kSignatureBytes);
  // The prefix is cut off because the global signature covers the comment's text without it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), kSignatureBytes);
  return sig;
}

Hasher::Hasher() {
  // The state lives in a plain byte array, so the header needs no libsodium type; the build stops
  // here if the library's state outgrows that array.
  static_assert(sizeof(crypto_generichash_state) <= sizeof(state_));
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, kPrehashBytes);
}

void Hasher::update(ByteView chunk) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), chunk.data(), chunk.size());
}

// Finishing uses up the state, so one Hasher gives one hash and takes no more data afterwards.
Prehash Hasher::finish() {
  Prehash out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
  return out;
}

Prehash prehash(ByteView data) {
  Hasher h;
  h.update(data);
  return h.finish();
}

Result<void, std::string> verify(const PublicKey& key, const Signature& sig, const SignedFile& file) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Err(std::string("the signature check could not start"));
  // The id only tells which key was meant and gives a clearer error; the checks below decide
  // whether that key really signed.
  if (sig.key_id != key.key_id) {
    return Err(std::string("the update was signed with another key than this build trusts"));
  }
  // Starts as a failure, so a legacy signature without the file's contents is refused rather than
  // passed over.
  int file_ok = -1;
  if (sig.prehashed) {
    file_ok = crypto_sign_verify_detached(sig.signature.data(), file.hash.data(), file.hash.size(), key.key.data());
  } else if (file.contents != nullptr) {
    file_ok = crypto_sign_verify_detached(sig.signature.data(), file.contents->data(), file.contents->size(),
                                          key.key.data());
  }
  if (file_ok != 0) return Err(std::string("the update's signature does not match the package"));
  // Rebuilds the message in the order it was signed: the 64 signature bytes, then the comment's
  // text.
  Bytes global(sig.signature.begin(), sig.signature.end());
  append(global, as_bytes(sig.trusted_comment));
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return Err(std::string("the update's trusted comment does not match its signature"));
  }
  return Ok();
}

std::optional<std::string> trusted_field(std::string_view trusted_comment, std::string_view name) {
  std::optional<std::string> found;
  // The colon belongs to the prefix, so looking for "version" does not match a field such as
  // "versions:1".
  const std::string prefix = std::string(name) + ":";
  size_t start = 0;
  for (;;) {
    const size_t tab = trusted_comment.find('\t', start);
    const std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (starts_with(field, prefix)) {
      // A second match drops the first as well, so the result never depends on which of the two
      // came first.
      if (found) return std::nullopt;
      found = std::string(field.substr(prefix.size()));
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return found;
}

}  // namespace orv::desktop::updater
