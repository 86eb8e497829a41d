/*
 * Holds one identity's long-term signing and X25519 keys with a pool of one-time keys and up to
 * two fallback keys, and starts Olm sessions from them. Keys are generated, read out while
 * unpublished, then marked as published; later an inbound pre-key message picks its secret by
 * public key. One-time and fallback keys draw their ids from one rising counter, and loading,
 * trimming and rollback depend on that order. pickle_binary and from_binary define the single
 * serialised form, which both the plain pickle and the encrypted export wrap, so a change to its
 * fields affects both.
 */
#include "core/messaging/olm/account.h"

#include <algorithm>

#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/messaging/olm/base64.h"
#include "core/messaging/olm/internal/curve_base.h"
#include "core/messaging/olm/internal/pickle_io.h"

namespace orv::olm {
namespace {

// The kind byte keeps a pickle and an export from being taken for each other. Versions are
// compared for equality, so raising one makes everything saved before unreadable unless the reader
// learns both.
constexpr uint8_t kPickleKind = 'A';
constexpr uint8_t kPickleVersion = 1;
constexpr uint8_t kExportKind = 'E';
constexpr uint8_t kExportVersion = 1;
constexpr size_t kExportIvSize = 16;
constexpr size_t kExportMacSize = 32;
// Bits of one flags byte; 3 means that both fallback keys follow.
constexpr uint8_t kFlagFallback = 1;
constexpr uint8_t kFlagPreviousFallback = 2;
// Goes into the key derivation, so changing this text makes every existing export fail its MAC
// check.
constexpr char kExportInfo[] = "olm account export v1";

struct ExportKeys {
  SecretArray<32> aes_key;
  SecretArray<32> mac_key;
};

// Stretches the caller's key to 64 bytes and splits them: 0 to 31 encrypt, 32 to 63 authenticate.
// The split is part of the export format. The same key always gives the same pair, so only the
// random IV differs between two exports of one account.
Result<ExportKeys, Error> export_keys(const SecretArray<32>& key) {
  auto okm = crypto::hkdf_sha256({}, key, as_bytes(kExportInfo), 64);
  if (!okm) return Err(Error::kInternal);
  const auto& b = okm.value();
  return ExportKeys{SecretArray<32>(std::span<const uint8_t, 32>(b.data(), 32)),
                    SecretArray<32>(std::span<const uint8_t, 32>(b.data() + 32, 32))};
}

}  // namespace

// Writes the id as eight big-endian bytes and encodes those, so the text has the same length for
// every id: 1 becomes AAAAAAAAAAE.
std::string KeyId::text() const {
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return base64_encode(be);
}

// identity_key_ is computed from the member, since the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so identity_secret_ must stay
// declared before identity_key_.
Account::Account(crypto::Ed25519KeyPair signing, crypto::X25519SecretKey identity_secret)
    : signing_(std::move(signing)),
      identity_secret_(std::move(identity_secret)),
      identity_key_(internal::curve25519_public_key(identity_secret_)) {}

Result<Account, Error> Account::create() {
  auto signing = crypto::Ed25519KeyPair::generate();
  if (!signing) return Err(Error::kRandomFailed);
  auto identity = crypto::x25519_generate();
  if (!identity) return Err(Error::kRandomFailed);
  return Account(std::move(signing).value(), std::move(identity).value());
}

// The copy takes over the id counter too. From then on the two accounts count separately, so both
// can give the same id to different keys.
Account Account::clone() const {
  Account a(signing_.clone(), identity_secret_.clone());
  a.next_key_id_ = next_key_id_;
  a.one_time_keys_.reserve(one_time_keys_.size());
  for (const auto& k : one_time_keys_) a.one_time_keys_.push_back(k.clone());
  if (fallback_) a.fallback_ = fallback_->clone();
  if (previous_fallback_) a.previous_fallback_ = previous_fallback_->clone();
  return a;
}

Ed25519Signature Account::sign(ByteView message) const { return signing_.sign(message); }

// Does not store the key; the caller does. The id is used up only after the random source has
// delivered, so a failed call leaves the counter alone.
Result<Account::StoredKey, Error> Account::new_key() {
  auto secret = crypto::x25519_generate();
  if (!secret) return Err(Error::kRandomFailed);
  StoredKey k{KeyId{next_key_id_}, std::move(secret).value(), {}, false};
  k.public_key = internal::curve25519_public_key(k.secret);
  ++next_key_id_;
  return k;
}

// All or nothing: keys are collected in `fresh` and join the pool only when the whole batch has
// been made.
Result<void, Error> Account::generate_one_time_keys(size_t count) {
  const size_t unpublished = static_cast<size_t>(
      std::count_if(one_time_keys_.begin(), one_time_keys_.end(), [](const StoredKey& k) { return !k.published; }));
  // Subtracting avoids the overflow that unpublished + count could hit with a huge count. It
  // relies on unpublished never being above the bound, which this check and from_binary maintain.
  if (count > kMaxUnpublishedOneTimeKeys - unpublished) return Err(Error::kTooManyKeys);
  const uint64_t first_id = next_key_id_;
  std::vector<StoredKey> fresh;
  fresh.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto k = new_key();
    if (!k) {
      // The batch is thrown away, so its ids are given back: starting at 5 and failing on the
      // third key, the counter returns from 7 to 5.
      next_key_id_ = first_id;
      return Err(k.error());
    }
    fresh.push_back(std::move(k).value());
  }
  for (auto& k : fresh) one_time_keys_.push_back(std::move(k));
  // Drop the oldest published keys past the bound. Unpublished keys are
  // never dropped: their bound is far below this one.
  size_t excess = one_time_keys_.size() > kMaxOneTimeKeys ? one_time_keys_.size() - kMaxOneTimeKeys : 0;
  // The pool is in rising id order, so walking from the front meets the oldest keys first. erase
  // returns the next element, hence no increment in that branch. With an excess of 2 and keys
  // published, unpublished, published, the first and third go.
  for (auto it = one_time_keys_.begin(); excess > 0 && it != one_time_keys_.end();) {
    if (it->published) {
      it = one_time_keys_.erase(it);
      --excess;
    } else {
      ++it;
    }
  }
  return Ok();
}

std::vector<OneTimeKey> Account::unpublished_one_time_keys() const {
  std::vector<OneTimeKey> out;
  for (const auto& k : one_time_keys_) {
    if (!k.published) out.push_back(k.entry());
  }
  return out;
}

// The new key is made before anything moves, so a failure keeps both current keys. On success the
// previous fallback key is overwritten, and messages built on it no longer find a key.
Result<void, Error> Account::generate_fallback_key() {
  auto k = ORV_TRY(new_key());
  // Moving from an optional leaves it holding a moved-from key, so fallback_ has to be assigned
  // right after this.
  previous_fallback_ = std::move(fallback_);
  fallback_ = std::move(k);
  return Ok();
}

std::optional<OneTimeKey> Account::unpublished_fallback_key() const {
  if (!fallback_ || fallback_->published) return std::nullopt;
  return fallback_->entry();
}

// From here on, pre-key messages that used the old fallback key fail with kUnknownOneTimeKey, so
// call it once late ones are no longer expected.
void Account::forget_old_fallback_key() { previous_fallback_.reset(); }

// Marks whatever is unpublished at this moment, so no keys should be generated between reading the
// unpublished ones and this call. The returned count covers one-time keys only, not the fallback
// key.
size_t Account::mark_keys_as_published() {
  size_t n = 0;
  for (auto& k : one_time_keys_) {
    if (!k.published) {
      k.published = true;
      ++n;
    }
  }
  if (fallback_) fallback_->published = true;
  return n;
}

Result<Session, Error> Account::create_outbound_session(const Curve25519PublicKey& their_identity_key,
                                                        const Curve25519PublicKey& their_one_time_key) const {
  return Session::outbound(identity_secret_, identity_key_, their_identity_key, their_one_time_key);
}

Result<InboundSession, Error> Account::create_inbound_session(const PreKeyMessage& message) {
  // Points into the pool or into one of the optionals, so it must not be used after the erase
  // below.
  const StoredKey* key = nullptr;
  auto one_time = std::find_if(one_time_keys_.begin(), one_time_keys_.end(),
                               [&](const StoredKey& k) { return k.public_key == message.one_time_key(); });
  if (one_time != one_time_keys_.end()) {
    key = &*one_time;
  } else if (fallback_ && fallback_->public_key == message.one_time_key()) {
    key = &*fallback_;
  } else if (previous_fallback_ && previous_fallback_->public_key == message.one_time_key()) {
    key = &*previous_fallback_;
  } else {
    // A one-time key that was already spent ends up here too, so a second pre-key message for it
    // cannot start another session.
    return Err(Error::kUnknownOneTimeKey);
  }
  // If this or the decryption fails, the function returns with the account unchanged. Fallback
  // keys are not removed on success either, so one can start many sessions.
  auto session = ORV_TRY(Session::inbound(identity_secret_, key->secret, message));
  auto plaintext = ORV_TRY(session.decrypt(message.message()));
  // The key is spent only once a message under it has authenticated, so a
  // forged pre-key message cannot use up someone's one-time key.
  if (one_time != one_time_keys_.end()) one_time_keys_.erase(one_time);
  return InboundSession{std::move(session), std::move(plaintext)};
}

namespace {

// The field order must match read_key in from_binary.
void write_key(internal::PickleWriter& w, uint64_t id, const crypto::X25519SecretKey& secret,
               const Curve25519PublicKey& pub, bool published) {
  w.u64(id);
  w.bytes(secret);
  w.bytes(pub);
  w.u8(published ? 1 : 0);
}

}  // namespace

SecretBuffer Account::pickle_binary() const {
  return internal::write_pickle([&](internal::PickleWriter& w) {
    w.u8(kPickleKind);
    w.u8(kPickleVersion);
    w.bytes(signing_.seed());
    w.bytes(identity_secret_);
    w.u64(next_key_id_);
    // generate_one_time_keys trims the pool to kMaxOneTimeKeys and the reader refuses more, so
    // that constant has to fit in sixteen bits.
    w.u16(static_cast<uint16_t>(one_time_keys_.size()));
    for (const auto& k : one_time_keys_) write_key(w, k.id.value, k.secret, k.public_key, k.published);
    w.u8(static_cast<uint8_t>((fallback_ ? kFlagFallback : 0) | (previous_fallback_ ? kFlagPreviousFallback : 0)));
    if (fallback_) write_key(w, fallback_->id.value, fallback_->secret, fallback_->public_key, fallback_->published);
    if (previous_fallback_) {
      write_key(w, previous_fallback_->id.value, previous_fallback_->secret, previous_fallback_->public_key,
                previous_fallback_->published);
    }
  });
}

Result<Account, Error> Account::from_binary(ByteView bin) {
  internal::PickleReader r(bin);
  uint8_t kind = 0, version = 0;
  if (!r.u8(kind) || kind != kPickleKind || !r.u8(version) || version != kPickleVersion) {
    return Err(Error::kBadPickle);
  }
  crypto::Ed25519Seed seed;
  crypto::X25519SecretKey identity;
  uint64_t next_id = 0;
  if (!r.bytes(seed.span()) || !r.bytes(identity.span()) || !r.u64(next_id)) return Err(Error::kBadPickle);
  // The identity's public keys are not in the pickle; they are derived again from the seed and the
  // secret.
  Account a(crypto::Ed25519KeyPair::from_seed(seed), std::move(identity));
  a.next_key_id_ = next_id;

  // Requiring each id to be below the stored counter means that new_key cannot hand out a loaded
  // id again.
  auto read_key = [&](StoredKey& k) {
    return r.u64(k.id.value) && k.id.value < next_id && r.bytes(k.secret.span()) && r.bytes(k.public_key) &&
           r.flag(k.published);
  };
  uint16_t count = 0;
  if (!r.u16(count) || count > kMaxOneTimeKeys) return Err(Error::kBadPickle);
  a.one_time_keys_.reserve(count);
  size_t unpublished = 0;
  for (uint16_t i = 0; i < count; ++i) {
    StoredKey k;
    if (!read_key(k)) return Err(Error::kBadPickle);
    // Strictly rising ids rule out duplicates and keep the pool oldest first, as the trimming
    // needs.
    if (!a.one_time_keys_.empty() && k.id.value <= a.one_time_keys_.back().id.value) return Err(Error::kBadPickle);
    if (!k.published) ++unpublished;
    a.one_time_keys_.push_back(std::move(k));
  }
  // Without this, the subtraction in generate_one_time_keys could wrap around and let any count
  // through.
  if (unpublished > kMaxUnpublishedOneTimeKeys) return Err(Error::kBadPickle);
  uint8_t flags = 0;
  // Unknown bits are refused: 3 reads two keys, 4 is an error.
  if (!r.u8(flags) || (flags & ~(kFlagFallback | kFlagPreviousFallback)) != 0) return Err(Error::kBadPickle);
  if ((flags & kFlagFallback) != 0) {
    StoredKey k;
    if (!read_key(k)) return Err(Error::kBadPickle);
    a.fallback_ = std::move(k);
  }
  if ((flags & kFlagPreviousFallback) != 0) {
    StoredKey k;
    if (!read_key(k)) return Err(Error::kBadPickle);
    a.previous_fallback_ = std::move(k);
  }
  if (!r.at_end()) return Err(Error::kBadPickle);
  return a;
}

// This is encoding, not encryption: the text contains the private keys, and protecting it is up to
// the caller.
SecretBuffer Account::pickle() const { return base64_encode_secret(pickle_binary()); }

Result<Account, Error> Account::unpickle(std::string_view text) {
  auto bin = base64_decode_secret(text);
  if (!bin) return Err(Error::kBadPickle);
  return from_binary(*bin);
}

// Export layout, then unpadded base64:
//   'E' | version 1 | IV (16) | AES-256-CBC(pickle) | HMAC-SHA-256 of all before (32)
Result<std::string, Error> Account::export_encrypted(const SecretArray<32>& key) const {
  auto keys = ORV_TRY(export_keys(key));
  auto iv = crypto::random_array<kExportIvSize>();
  if (!iv) return Err(Error::kRandomFailed);
  const SecretBuffer bin = pickle_binary();
  Bytes ct = crypto::aes256_cbc_encrypt(keys.aes_key.span(), *iv, bin);
  // The pickle is never empty, so empty output can only mean that encryption failed.
  if (ct.empty()) return Err(Error::kInternal);
  Bytes blob;
  blob.reserve(2 + kExportIvSize + ct.size() + kExportMacSize);
  blob.push_back(kExportKind);
  blob.push_back(kExportVersion);
  append(blob, *iv);
  append(blob, ct);
  // Computed last, so that it covers the kind, version, IV and ciphertext.
  const auto mac = crypto::hmac_sha256(keys.mac_key, blob);
  append(blob, mac);
  return base64_encode(blob);
}

Result<Account, Error> Account::import_encrypted(std::string_view text, const SecretArray<32>& key) {
  auto blob = base64_decode(text);
  // The smallest export is 2 + 16 + 16 + 32 = 66 bytes, with one AES block of ciphertext. This
  // check keeps every slice below in range.
  if (!blob || blob->size() < 2 + kExportIvSize + 16 + kExportMacSize) return Err(Error::kBadPickle);
  const ByteView all(*blob);
  if (all[0] != kExportKind || all[1] != kExportVersion) return Err(Error::kBadPickle);
  auto keys = ORV_TRY(export_keys(key));
  const ByteView signed_part = all.first(all.size() - kExportMacSize);
  const auto mac = crypto::hmac_sha256(keys.mac_key, signed_part);
  // Checked before anything is decrypted. A wrong key and an altered blob give the same error, and
  // the constant-time comparison does not show how many bytes matched.
  if (!constant_time_equal(mac, all.last(kExportMacSize))) return Err(Error::kBadPickle);
  const auto iv = all.subspan(2).first<kExportIvSize>();
  // In a 66-byte export the IV is bytes 2 to 17, the ciphertext 18 to 33 and the MAC 34 to 65.
  auto bin = crypto::aes256_cbc_decrypt(keys.aes_key.span(), iv, signed_part.subspan(2 + kExportIvSize));
  if (!bin) return Err(Error::kBadPickle);
  // The decrypted bytes are copied into the secret buffer first and wiped from the ordinary one
  // afterwards; the other way round would load zeros.
  const SecretBuffer plain(bin.value());
  secure_wipe(bin.value());
  return from_binary(plain);
}

}  // namespace orv::olm
