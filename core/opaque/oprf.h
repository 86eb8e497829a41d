// The OPRF of RFC 9497 in its base mode (mode 0) with the ristretto255-SHA512
// suite: the client blinds an input, the server evaluates the blinded
// element under its key, the client unblinds and hashes. Neither side learns
// the other's secret; the output is a 64-byte pseudorandom function of the
// input under the server's key.
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/opaque/error.h"

namespace orv::opaque::oprf {

inline constexpr size_t kElementSize = 32;
inline constexpr size_t kScalarSize = 32;
inline constexpr size_t kOutputSize = 64;

// Element is a serialised ristretto255 element (public).
using Element = std::array<uint8_t, kElementSize>;
using Scalar = SecretArray<kScalarSize>;

struct KeyPair {
  Scalar private_key;
  Element public_key;
};

// derive_key_pair is DeriveKeyPair(seed, info). It fails with kInvalidInput
// when info is longer than 65,535 bytes, or in the (never observed) case that
// 256 counters all hash to zero.
Result<KeyPair, Error> derive_key_pair(ByteView seed, ByteView info);

// random_blind draws a fresh non-zero blinding scalar.
Result<Scalar, Error> random_blind();

// blind is Blind(input) with the given blinding scalar: the serialised
// blind * HashToGroup(input). kInvalidInput for a blind that is not a
// canonical non-zero scalar, or for an input that hashes to the identity.
Result<Element, Error> blind(ByteView input, const Scalar& blind);

// blind_evaluate is BlindEvaluate(key, blinded): key * blinded. kBadMessage
// when the blinded element does not decode or is the identity.
Result<Element, Error> blind_evaluate(const Scalar& key, ByteView blinded);

// finalize is Finalize(input, blind, evaluated): the 64-byte OPRF output.
// kBadMessage when the evaluated element does not decode or is the
// identity; kInvalidInput for a zero blind or an input over 65,535 bytes.
Result<SecretArray<kOutputSize>, Error> finalize(ByteView input, const Scalar& blind,
                                                 ByteView evaluated);

}  // namespace orv::opaque::oprf
