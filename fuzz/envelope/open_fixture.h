// The fixed identities and the input layout of envelope_open_fuzzer, shared
// with its seed writer so that the seeds are signed by and sealed to the very
// keys the target holds.
//
// Input: mode byte (its value modulo 3 picks the mode), then
//   kRawSealed:  the sealed item as the relay would hand it over;
//   kPlaintext:  the plaintext of a box sealed to the recipient;
//   kBody:       flags byte, then a compact EnvelopeBody that the target
//                signs and seals to the recipient as the flags say.
#pragma once

#include <cstdint>

#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"
#include "core/messaging/envelope/envelope.h"

namespace orv::envelope::fuzzing {

enum class Mode : uint8_t { kRawSealed = 0, kPlaintext = 1, kBody = 2 };
inline constexpr uint8_t kModeCount = 3;

// Flags of kBody. Without kKeepSender the body names the fixed sender;
// with it the input's sender field stays, so the signature holds only when
// it names the signing key.
inline constexpr uint8_t kImpostor = 0x01;    // signed by the impostor's key
inline constexpr uint8_t kKeepSender = 0x02;  // the input's sender field stays
inline constexpr uint8_t kRetarget = 0x04;    // names another identity as recipient
// Bits 3-4 set the receiver's clock against the body's sent_ms.
inline constexpr uint8_t kClockShift = 3;
enum class ClockAt : uint8_t {
  kFixed = 0,      // kNowMs
  kAtSlack = 1,    // sent_ms exactly the slack ahead (or 0 when it is smaller)
  kPastSlack = 2,  // one millisecond more ahead (or 0 when sent_ms is smaller)
  kSentTime = 3,   // the clock reads sent_ms
};
inline ClockAt clock_of(uint8_t flags) { return static_cast<ClockAt>((flags >> kClockShift) & 3); }

// The receiver's clock in the modes that do not set it.
inline constexpr uint64_t kNowMs = 1'700'000'000'000;

struct Party {
  crypto::Ed25519KeyPair signing;
  crypto::X25519SecretKey x25519;
  Key32 id() const { return signing.public_key(); }
  crypto::X25519PublicKey x25519_public() const { return crypto::x25519_public_key(x25519); }
};

inline Party fixed_party(uint8_t n) {
  crypto::Ed25519Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<uint8_t>(n * 31 + i);
  crypto::X25519SecretKey x;
  for (size_t i = 0; i < x.size(); ++i) x.data()[i] = static_cast<uint8_t>(n * 17 + 3 * i);
  return Party{crypto::Ed25519KeyPair::from_seed(seed), std::move(x)};
}

// The recipient opens every item; the sender signs kBody's envelopes; the
// impostor signs them instead under kImpostor; kRetarget names the other.
struct Parties {
  Party recipient = fixed_party(1);
  Party sender = fixed_party(2);
  Party impostor = fixed_party(3);
  Party other = fixed_party(4);
};

inline const Parties& parties() {
  static const Parties p;
  return p;
}

}  // namespace orv::envelope::fuzzing
