/*
 * Computes a keyed pseudorandom function between two parties. blind hashes the input to a group
 * element and multiplies it by a random scalar, blind_evaluate multiplies the result by the
 * server's key, and finalize multiplies by the scalar's inverse, which leaves key *
 * HashToGroup(input), and hashes that. finalize therefore needs the same input and blind that
 * blind was given. derive_key_pair makes the server's key deterministically from a seed.
 */
#include "core/opaque/oprf.h"

#include <sodium.h>

#include <string_view>

#include "core/opaque/internal/ristretto.h"

namespace orv::opaque::oprf {
namespace {

using internal::i2osp2;

// contextString = "OPRFV1-" || I2OSP(mode 0, 1) || "-" || "ristretto255-SHA512".
constexpr std::string_view kContext{"OPRFV1-\0-ristretto255-SHA512", 28};

// Appends all 28 bytes of kContext, 7 + 1 + 1 + 19, including the zero byte at which a C string
// would stop.
Bytes with_context(std::string_view prefix) {
  Bytes dst = to_bytes(prefix);
  append(dst, as_bytes(kContext));
  return dst;
}

const Bytes& hash_to_group_dst() {
  static const Bytes dst = with_context("HashToGroup-");
  return dst;
}
const Bytes& derive_key_pair_dst() {
  static const Bytes dst = with_context("DeriveKeyPair");
  return dst;
}

// hash_to_group maps input onto the group: expand_message_xmd to 64 bytes,
// then ristretto255's one-way map.
Result<Element, Error> hash_to_group(ByteView input) {
  SecretArray<crypto_core_ristretto255_HASHBYTES> uniform;
  internal::expand_message_xmd_sha512({input}, hash_to_group_dst(), uniform.span());
  Element e{};
  crypto_core_ristretto255_from_hash(e.data(), uniform.data());
  if (sodium_is_zero(e.data(), e.size()) != 0) return Err(Error::kInvalidInput);
  return e;
}

}  // namespace

Result<KeyPair, Error> derive_key_pair(ByteView seed, ByteView info) {
  if (info.size() > 0xffff) return Err(Error::kInvalidInput);
  internal::ensure_sodium();
  const auto info_len = i2osp2(info.size());
  KeyPair kp;
  // The counter byte goes into the hash, so a zero scalar leads to a different try; nearly always
  // counter 0 is enough.
  for (unsigned counter = 0; counter <= 255; ++counter) {
    const uint8_t c = static_cast<uint8_t>(counter);
    SecretArray<crypto_core_ristretto255_NONREDUCEDSCALARBYTES> wide;
    internal::expand_message_xmd_sha512({seed, info_len, info, ByteView(&c, 1)},
                                        derive_key_pair_dst(), wide.span());
    // Reducing 64 bytes modulo the group order keeps the bias of the scalar negligible.
    crypto_core_ristretto255_scalar_reduce(kp.private_key.data(), wide.data());
    if (sodium_is_zero(kp.private_key.data(), kScalarSize) == 0) {
      ORV_TRY(internal::base_mult(kp.public_key, kp.private_key.span()));
      return kp;
    }
  }
  return Err(Error::kInvalidInput);
}

Result<Scalar, Error> random_blind() { return internal::random_scalar(); }

Result<Element, Error> blind(ByteView input, const Scalar& blind) {
  if (!internal::is_valid_scalar(blind)) return Err(Error::kInvalidInput);
  Element point = ORV_TRY(hash_to_group(input));
  Element out{};
  // The point comes from the caller's own input, not from a peer, so a failure is reported as
  // kInvalidInput and not as a bad message.
  if (!internal::scalar_mult(out, blind.span(), point).has_value()) {
    return Err(Error::kInvalidInput);
  }
  return out;
}

Result<Element, Error> blind_evaluate(const Scalar& key, ByteView blinded) {
  if (!internal::is_valid_scalar(key)) return Err(Error::kInvalidInput);
  Element out{};
  ORV_TRY(internal::scalar_mult(out, key.span(), blinded));
  return out;
}

Result<SecretArray<kOutputSize>, Error> finalize(ByteView input, const Scalar& blind,
                                                 ByteView evaluated) {
  if (input.size() > 0xffff) return Err(Error::kInvalidInput);
  if (!internal::is_valid_element(evaluated)) return Err(Error::kBadMessage);
  internal::ensure_sodium();
  Scalar inverse;
  if (crypto_core_ristretto255_scalar_invert(inverse.data(), blind.data()) != 0) {
    return Err(Error::kInvalidInput);
  }
  // The unblinded element is the server's key applied to the input: secret.
  SecretArray<kElementSize> unblinded;
  ORV_TRY(internal::scalar_mult(unblinded.span(), inverse.span(), evaluated));

  // Each variable part is preceded by its two-byte length, so different inputs cannot run together
  // into the same bytes. A 5-byte input hashes 2 + 5 + 2 + 32 + 8 = 49 bytes.
  const auto input_len = i2osp2(input.size());
  const auto element_len = i2osp2(kElementSize);
  static constexpr std::string_view kFinalize = "Finalize";
  SecretArray<kOutputSize> out;
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, input_len.data(), input_len.size());
  crypto_hash_sha512_update(&st, input.data(), input.size());
  crypto_hash_sha512_update(&st, element_len.data(), element_len.size());
  crypto_hash_sha512_update(&st, unblinded.data(), unblinded.size());
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kFinalize.data()),
                            kFinalize.size());
  crypto_hash_sha512_final(&st, out.data());
  // The hash state has absorbed the input and the unblinded element, so it is wiped as well.
  sodium_memzero(&st, sizeof st);
  return out;
}

}  // namespace orv::opaque::oprf
