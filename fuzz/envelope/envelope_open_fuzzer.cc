// open_envelope, the first reader of every mailbox item. The first byte picks
// the mode (open_fixture.h):
//  - raw sealed item: bytes nobody sealed for the recipient never open;
//  - plaintext: the input sealed to the recipient with the envelope's
//    associated data, so the record and signature checks run on it; the
//    answer must be the one worked out from the record reader and the
//    signature check directly, and what opens must be one whole Envelope
//    signed by its own sender whose body round-trips and that opens again
//    when sealed anew;
//  - body: the input as an EnvelopeBody, signed by the fixed sender (or an
//    impostor) and sealed, addressed to the recipient (or another identity),
//    opened with the clock at or past the allowed lead; the answer must be
//    exactly the body, or the first failure in open_envelope's order:
//    signature, recipient, clock.
#include <cstdlib>
#include <optional>

#include "core/crypto/ed25519.h"
#include "core/records/signing.h"
#include "core/records/versioned.h"
#include "core/storage/keys.h"
#include "fuzz/envelope/open_fixture.h"

using namespace orv;
using namespace orv::envelope;
using namespace orv::envelope::fuzzing;

namespace {

constexpr size_t kMaxInput = 16 * 1024;

Bytes seal_to_recipient(ByteView plaintext) {
  const Party& to = parties().recipient;
  auto sealed = storage::seal_box(to.x25519_public(), envelope_aad(to.id()), plaintext);
  if (!sealed) std::abort();
  return std::move(sealed).value();
}

Result<EnvelopeBody, OpenError> open_as_recipient(uint64_t now_ms, ByteView sealed) {
  const Party& me = parties().recipient;
  return open_envelope(me.id(), me.x25519, now_ms, sealed);
}

// signed_by_its_sender checks the signature with the crypto layer itself,
// not through the record helpers open_envelope uses.
bool signed_by_its_sender(const Envelope& env) {
  if (env.signer != env.body.sender) return false;
  return crypto::ed25519_verify(env.signer, envelope_signature_payload(env.body), env.signature)
      .has_value();
}

bool ahead_of(uint64_t sent_ms, uint64_t now_ms) {
  return sent_ms > now_ms && sent_ms - now_ms > kEnvelopeClockSlackMs;
}

// owed_error is what open_envelope must answer for a box that opened to a
// decoded envelope: nothing, or its first failure.
std::optional<OpenError> owed_error(const Envelope& env, uint64_t now_ms) {
  if (!signed_by_its_sender(env)) return OpenError::kSignature;
  if (env.body.recipient != parties().recipient.id()) return OpenError::kWrongRecipient;
  if (ahead_of(env.body.sent_ms, now_ms)) return OpenError::kFromTheFuture;
  return std::nullopt;
}

void check_body_round_trip(const EnvelopeBody& body) {
  const Bytes enc = records::encode_compact(body);
  auto again = records::decode_whole<EnvelopeBody>(enc);
  if (!again.has_value() || !(again.value() == body)) std::abort();
  if (records::encode_compact(again.value()) != enc) std::abort();
}

void raw_sealed(ByteView in) {
  auto opened = open_as_recipient(kNowMs, in);
  if (opened.has_value() || opened.error() != OpenError::kUnopenable) std::abort();
}

void plaintext(ByteView in) {
  auto opened = open_as_recipient(kNowMs, seal_to_recipient(in));
  auto decoded = records::decode_versioned<Envelope>(in);
  if (!decoded.has_value()) {
    if (opened.has_value() || opened.error() != OpenError::kMalformed) std::abort();
    return;
  }
  const Envelope& env = decoded.value();
  if (std::optional<OpenError> owed = owed_error(env, kNowMs)) {
    if (opened.has_value() || opened.error() != *owed) std::abort();
    return;
  }
  if (!opened.has_value() || !(opened.value() == env.body)) std::abort();
  check_body_round_trip(opened.value());
  // The canonical form of what opened (the input may pad its varints) seals
  // and opens again to the same body.
  auto reopened = open_as_recipient(kNowMs, seal_to_recipient(records::encode_versioned(env)));
  if (!reopened.has_value() || !(reopened.value() == env.body)) std::abort();
}

uint64_t clock_for(uint8_t flags, uint64_t sent_ms) {
  switch (clock_of(flags)) {
    case ClockAt::kFixed:
      return kNowMs;
    case ClockAt::kAtSlack:
      return sent_ms >= kEnvelopeClockSlackMs ? sent_ms - kEnvelopeClockSlackMs : 0;
    case ClockAt::kPastSlack:
      return sent_ms > kEnvelopeClockSlackMs ? sent_ms - kEnvelopeClockSlackMs - 1 : 0;
    case ClockAt::kSentTime:
      return sent_ms;
  }
  std::abort();
}

void body(uint8_t flags, ByteView in) {
  auto decoded = records::decode_whole<EnvelopeBody>(in);
  if (!decoded.has_value()) return;
  EnvelopeBody b = std::move(decoded).value();
  const Parties& p = parties();
  const crypto::Ed25519KeyPair& signer =
      (flags & kImpostor) ? p.impostor.signing : p.sender.signing;
  if (!(flags & kKeepSender)) b.sender = p.sender.id();
  b.recipient = (flags & kRetarget) ? p.other.id() : p.recipient.id();
  const uint64_t now_ms = clock_for(flags, b.sent_ms);

  Bytes sealed;
  if (b.sender == signer.public_key() && !(flags & kRetarget)) {
    // What a sender really does: the product's own sealing.
    auto s = seal_envelope(signer, b.sender_device, b.recipient, p.recipient.x25519_public(),
                           b.sent_ms, b.payload);
    if (!s) std::abort();
    sealed = std::move(s).value();
  } else {
    sealed = seal_to_recipient(
        records::encode_versioned(records::sign_record(records::label::kEnvelope, b, signer)));
  }
  auto opened = open_as_recipient(now_ms, sealed);

  std::optional<OpenError> owed;
  if (b.sender != signer.public_key()) {
    owed = OpenError::kSignature;
  } else if (flags & kRetarget) {
    owed = OpenError::kWrongRecipient;
  } else if (ahead_of(b.sent_ms, now_ms)) {
    owed = OpenError::kFromTheFuture;
  }
  if (owed) {
    if (opened.has_value() || opened.error() != *owed) std::abort();
    return;
  }
  if (!opened.has_value() || !(opened.value() == b)) std::abort();
  check_body_round_trip(opened.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const ByteView rest(data + 1, size - 1);
  switch (static_cast<Mode>(data[0] % kModeCount)) {
    case Mode::kRawSealed:
      raw_sealed(rest);
      break;
    case Mode::kPlaintext:
      plaintext(rest);
      break;
    case Mode::kBody:
      if (rest.empty()) return 0;
      body(rest[0], rest.subspan(1));
      break;
  }
  return 0;
}
