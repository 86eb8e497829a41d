/*
 * Seals an account state into the padded copy the relay stores, opens such copies again, and
 * encodes the local record that wraps the state. Sealing goes from versioned record to padded
 * buffer to ciphertext; both seal overloads run through seal_padded and differ only in whether a
 * counter is passed. Opening undoes these steps in reverse, with the tag verified before the
 * length field is read, and open_account_state is the counted open with the counter dropped. Both
 * directions must agree on the associated data, the length prefix and the counter marker.
 */
#include "core/identity/account_state.h"

#include <cstring>

#include "core/crypto/aead.h"

namespace orv::identity {
namespace {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

Bytes associated_data(const Key32& identity_key) {
  Bytes aad = to_bytes(kAccountStateAad);
  append(aad, identity_key);
  return aad;
}

void wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

}  // namespace

ORV_FIELD_CODEC(AccountState)

void LocalAccountState::encode(CompactWriter& w) const {
  // leading_fields gives both directions the same order. The counter must stay last, because
  // decode recognises an older record by running out of bytes at this point.
  records::write_fields(w, leading_fields());
  w.u64(seal_counter);
}

CompactResult<LocalAccountState> LocalAccountState::decode(CompactReader& r) {
  LocalAccountState s;
  ORV_TRY(records::read_fields(r, s.leading_fields()));
  if (!r.at_end()) s.seal_counter = ORV_TRY(r.u64());
  return s;
}

namespace {

Result<SecretBuffer, EngineError> pad_record(ByteView record, std::optional<uint64_t> counter) {
  // Checked before the cast: a record of 2^32 bytes would otherwise narrow to a length of 0.
  if (record.size() > UINT32_MAX) return Err(EngineError::internal());
  const uint32_t l = static_cast<uint32_t>(record.size());
  // The counter's nine bytes count towards the block size: a 1,011-byte record still fits 1,024 (4
  // + 1,011 + 9), while 1,012 bytes go to 2,048.
  const size_t extra = counter ? kAccountStateCounterSize : 0;
  SecretBuffer padded(account_state_padded_size(record.size() + extra));  // zero-filled
  // Without a counter the byte after the record has to be zero, since opening would take a stray
  // 0x01 there for the marker.
  std::memset(padded.data(), 0, padded.size());
  padded.data()[0] = static_cast<uint8_t>(l);
  padded.data()[1] = static_cast<uint8_t>(l >> 8);
  padded.data()[2] = static_cast<uint8_t>(l >> 16);
  padded.data()[3] = static_cast<uint8_t>(l >> 24);
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (l != 0) std::memcpy(padded.data() + 4, record.data(), l);
  if (counter) {
    uint8_t* c = padded.data() + 4 + l;
    c[0] = 0x01;
    for (int i = 0; i < 8; ++i) c[1 + i] = static_cast<uint8_t>(*counter >> (8 * i));
  }
  return padded;
}

Result<Bytes, EngineError> seal_padded(const AccountState& state, const SecretArray<32>& account_state_key,
                                       const Key32& identity_key, std::optional<uint64_t> counter) {
  // The encoding is made at its final size in one buffer and padded into
  // another of fixed size: no step leaves a partial plaintext in freed heap.
  const SecretBuffer record = records::encode_versioned_secret(state);
  auto padded = pad_record(record.span(), counter);
  if (!padded) return Err(padded.error());
  auto sealed = crypto::xchacha20poly1305_seal_random(account_state_key, associated_data(identity_key),
                                                      padded->span());
  if (!sealed) {
    // The only failure of the random-nonce seal is the random source.
    return Err(EngineError::crypto());
  }
  return std::move(sealed).value();
}

}  // namespace

Result<SecretBuffer, EngineError> pad_account_state_record(ByteView record) {
  return pad_record(record, std::nullopt);
}

Result<SecretBuffer, EngineError> pad_account_state_record(ByteView record, uint64_t counter) {
  return pad_record(record, counter);
}

Result<Bytes, EngineError> seal_account_state(const AccountState& state,
                                              const SecretArray<32>& account_state_key,
                                              const Key32& identity_key) {
  return seal_padded(state, account_state_key, identity_key, std::nullopt);
}

Result<Bytes, EngineError> seal_account_state(const AccountState& state,
                                              const SecretArray<32>& account_state_key,
                                              const Key32& identity_key, uint64_t counter) {
  return seal_padded(state, account_state_key, identity_key, counter);
}

Result<OpenedAccountState, EngineError> open_counted_account_state(const SecretArray<32>& account_state_key,
                                                                   const Key32& identity_key, ByteView sealed) {
  if (sealed.size() < kAccountStateNonceSize) return Err(EngineError::relay_untrusted());
  auto plain = crypto::xchacha20poly1305_open_random(account_state_key, associated_data(identity_key),
                                                     sealed);
  if (!plain) return Err(EngineError::relay_untrusted());
  SecretBuffer text{ByteView(*plain)};
  wipe(*plain);

  if (text.size() < 4) return Err(EngineError::relay_untrusted());
  const uint8_t* p = text.data();
  // Widening each byte first keeps a high p[3] from being shifted into the sign bit of an int.
  const uint64_t l = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 |
                     uint64_t{p[3]} << 24;
  // The subtraction cannot wrap, as at least 4 bytes are present. In a 1,024-byte plaintext the
  // longest accepted record is 1,020 bytes.
  if (l == 0 || l > text.size() - 4) return Err(EngineError::relay_untrusted());
  // decode_versioned checks the first byte and that the body uses exactly the
  // L - 1 bytes after it; the padding beyond the counter is not looked at.
  auto state = decode_account_state(text.span().subspan(4, static_cast<size_t>(l)));
  if (!state) return Err(EngineError::relay_untrusted());
  OpenedAccountState out{std::move(state).value(), 0};
  const size_t after = 4 + static_cast<size_t>(l);
  // An uncounted 1,020-byte record ends exactly at byte 1,024, so the bound has to be tested
  // before p[after] is read.
  if (after < text.size() && p[after] == 0x01) {
    if (text.size() - after < kAccountStateCounterSize) return Err(EngineError::relay_untrusted());
    for (int i = 0; i < 8; ++i) out.counter |= uint64_t{p[after + 1 + i]} << (8 * i);
  }
  return out;
}

Result<AccountState, EngineError> open_account_state(const SecretArray<32>& account_state_key,
                                                     const Key32& identity_key, ByteView sealed) {
  OpenedAccountState opened = ORV_TRY(open_counted_account_state(account_state_key, identity_key, sealed));
  return std::move(opened.state);
}

void merge_account_state(AccountState& held, const AccountState& fetched) {
  for (const auto& [index, name] : fetched.identities) {
    // try_emplace leaves an existing entry alone, so held's name wins when both sides have the
    // index.
    held.identities.try_emplace(index, name);
  }
}

Result<records::Username, EngineError> own_username(const AccountState& state) {
  if (!state.username) return Err(EngineError::internal());
  return *state.username;
}

}  // namespace orv::identity
