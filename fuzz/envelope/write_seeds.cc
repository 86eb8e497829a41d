// Writes the seeds of envelope_open_fuzzer: a genuine box the recipient
// cannot open, plaintexts of envelopes signed by the fixed sender (one that
// opens per payload family, one addressed elsewhere) and bodies for each
// flag the body mode reads. Each is checked to reach the answer it is named
// for before it is written.
//
//   envelope_write_seeds <dir>   writes <dir>/envelope_open_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/records/signing.h"
#include "core/records/versioned.h"
#include "core/storage/keys.h"
#include "fuzz/envelope/open_fixture.h"

namespace {

using namespace orv;
using namespace orv::envelope;
using namespace orv::envelope::fuzzing;

std::filesystem::path g_dir;

[[noreturn]] void fail(const std::string& name, const char* why) {
  std::fprintf(stderr, "envelope_write_seeds: %s: %s\n", name.c_str(), why);
  std::exit(1);
}

void write(const std::string& name, Mode mode, std::optional<uint8_t> flags, ByteView rest) {
  Bytes out{static_cast<uint8_t>(mode)};
  if (flags) out.push_back(*flags);
  out.insert(out.end(), rest.begin(), rest.end());
  std::ofstream f(g_dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!f) fail(name, "cannot write");
}

EnvelopeBody body_of(const Key32& recipient, uint64_t sent_ms, EnvelopePayload payload) {
  return EnvelopeBody{parties().sender.id(), Id16{0xd1, 0xd2}, recipient, sent_ms,
                      std::move(payload)};
}

Bytes plaintext_of(const EnvelopeBody& body) {
  return records::encode_versioned(
      records::sign_record(records::label::kEnvelope, body, parties().sender.signing));
}

// opened_as seals a plaintext to the recipient and opens it at kNowMs.
Result<EnvelopeBody, OpenError> opened_as(ByteView plaintext) {
  const Party& me = parties().recipient;
  auto sealed = storage::seal_box(me.x25519_public(), envelope_aad(me.id()), plaintext);
  if (!sealed) std::exit(1);
  return open_envelope(me.id(), me.x25519, kNowMs, *sealed);
}

void plaintext_seed(const std::string& name, const EnvelopeBody& body,
                    std::optional<OpenError> want) {
  const Bytes plain = plaintext_of(body);
  auto got = opened_as(plain);
  if (want ? (got.has_value() || got.error() != *want) : !(got.has_value() && *got == body)) {
    fail(name, "does not give the answer it is named for");
  }
  write(name, Mode::kPlaintext, std::nullopt, plain);
}

void body_seed(const std::string& name, uint8_t flags, const EnvelopeBody& body) {
  const Bytes enc = records::encode_compact(body);
  auto back = records::decode_whole<EnvelopeBody>(enc);
  if (!back || !(*back == body)) fail(name, "does not round-trip");
  write(name, Mode::kBody, flags, enc);
}

records::OutboxItem outbox_item() {
  records::OutboxItem item;
  item.room_id = Id16{1};
  item.second_id = Id16{2};
  item.kind = records::group_kind::Channel{Id16{3}};
  item.name = "general";
  item.counter_a = 4;
  item.counter_b = 5;
  item.message = {6, 7, 8};
  return item;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: envelope_write_seeds <corpus dir>\n");
    return 2;
  }
  g_dir = std::filesystem::path(argv[1]) / "envelope_open_fuzzer";
  std::filesystem::create_directories(g_dir);
  const Parties& p = parties();
  const Key32 me = p.recipient.id();

  {
    // Sealed to the recipient's key for another identity's associated data:
    // the box is genuine, and no change of its bytes makes it open here.
    const Bytes plain = plaintext_of(body_of(me, kNowMs, payload::FriendRemove{}));
    auto sealed = storage::seal_box(p.recipient.x25519_public(), envelope_aad(p.other.id()), plain);
    if (!sealed) return 1;
    auto got = open_envelope(me, p.recipient.x25519, kNowMs, *sealed);
    if (got.has_value() || got.error() != OpenError::kUnopenable) fail("raw-other-aad", "opens");
    write("raw-other-aad", Mode::kRawSealed, std::nullopt, *sealed);
  }

  plaintext_seed(
      "plain-trust-token",
      body_of(me, kNowMs - 5, payload::Trust{Key32{3}, records::trust_message::Token{{9, 9, 9}}}),
      std::nullopt);
  plaintext_seed(
      "plain-direct-op",
      body_of(
          me, kNowMs,
          payload::DirectOp{{DeviceCiphertext{Id16{4}, OlmMessage{OlmMessageKind::kPreKey, {1, 2}}},
                             DeviceCiphertext{Id16{5}, OlmMessage{OlmMessageKind::kNormal, {3}}}}}),
      std::nullopt);
  plaintext_seed("plain-to-another", body_of(p.other.id(), kNowMs, payload::FriendAccept{Key32{2}}),
                 OpenError::kWrongRecipient);

  const auto clock = [](ClockAt c) {
    return static_cast<uint8_t>(static_cast<uint8_t>(c) << kClockShift);
  };
  body_seed("body-welcome", 0, body_of(me, kNowMs, payload::Welcome{outbox_item()}));
  body_seed("body-request-at-slack", clock(ClockAt::kAtSlack),
            body_of(me, kNowMs, payload::FriendRequest{"fuzz.friend", Key32{1}}));
  body_seed("body-join-past-slack", clock(ClockAt::kPastSlack),
            body_of(me, kNowMs, payload::JoinRequest{{1, 2, 3}, Key32{6}, Key32{7}, Id16{8}}));
  body_seed("body-impostor-retarget", kImpostor | kRetarget,
            body_of(me, kNowMs, payload::FriendRemove{}));
  return 0;
}
