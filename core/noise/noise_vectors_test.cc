// The handshake against the published Noise vectors that Debian's
// golang-github-flynn-noise-dev installs (vectors.txt: blank-line separated
// entries of key=value lines). Every Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s
// entry must reproduce each message byte for byte and read back on the other
// side. Messages alternate initiator, responder, initiator, ...; the first two
// are the handshake, the rest transport messages.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/noise/handshake_state.h"
#include "testing/testdata.h"

namespace orv::noise {
namespace {

using orv::testing::unhex;

using Entry = std::map<std::string, std::string>;

// Reading failures travel as text in problem, so that the test can stop with a useful message.
// After a malformed line, entries still holds what was completed before it, so check problem
// first.
struct VectorFile {
  std::vector<Entry> entries;
  std::string problem;  // empty when the file was read
};

VectorFile read_vectors() {
  VectorFile out;
  const std::string path = ORVANE_NOISE_VECTORS;
  if (path.empty()) {
    out.problem =
        "Noise vectors.txt was not found when cmake ran; install golang-github-flynn-noise-dev "
        "(scripts/setup) and re-run cmake";
    return out;
  }
  std::ifstream in(path);
  if (!in.good()) {
    out.problem = "cannot open Noise vectors at " + path +
                  "; is golang-github-flynn-noise-dev still installed?";
    return out;
  }
  Entry current;
  std::string line;
  // Stores the entry built so far and leaves current ready for the next one. Empty maps are
  // skipped, so several blank lines in a row, or a blank line before a handshake line, add no
  // empty entries.
  auto flush = [&] {
    if (!current.empty()) out.entries.push_back(std::move(current));
    current.clear();
  };
  while (std::getline(in, line)) {
    // getline removes only the newline. With CRLF line ends the leftover '\r' would make blank
    // lines look non-empty and would end up in the values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    // Only the first '=' separates, so a value may contain more of them: "msg_0_payload=ab" gives
    // the key "msg_0_payload" and the value "ab".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      out.problem = "unexpected line in " + path + ": " + line;
      return out;
    }
    std::string key = line.substr(0, eq);
    // A new handshake line starts a new entry even without a blank line.
    if (key == "handshake") flush();
    // A key repeated within one entry replaces the earlier value.
    current[key] = line.substr(eq + 1);
  }
  // The last entry has no blank line after it when the file ends directly, so it is stored here.
  flush();
  return out;
}

// EXPECT is used because ASSERT works only in functions that return void; a wrong length is
// recorded as a failure and the code goes on.
crypto::X25519SecretKey secret_of(const std::string& hex) {
  Bytes b = unhex(hex);
  EXPECT_EQ(b.size(), 32u);
  return crypto::X25519SecretKey::from(b);
}

// run_entry plays one entry through an initiator and a responder.
void run_entry(const Entry& e) {
  // A field that is silently ignored could let an entry pass without being fully tested, so
  // unknown keys fail. The rfind call with position 0 is a prefix test.
  for (const auto& [key, value] : e) {
    const bool known = key == "handshake" || key == "gen_init_ephemeral" ||
                       key == "gen_resp_ephemeral" || key == "prologue" ||
                       key == "preshared_key" || key.rfind("msg_", 0) == 0;
    EXPECT_TRUE(known) << "entry carries a field this test does not model: " << key;
  }
  ASSERT_TRUE(e.count("preshared_key"));
  Bytes psk_bytes = unhex(e.at("preshared_key"));
  // A failed ASSERT leaves run_entry only; the calling test goes on with the next entry.
  ASSERT_EQ(psk_bytes.size(), kPskLen);
  Psk psk = Psk::from(psk_bytes);
  Bytes prologue = e.count("prologue") ? unhex(e.at("prologue")) : Bytes();

  // Fixed ephemeral keys replace random ones, which makes the handshake bytes reproducible. A
  // missing key field makes at() throw, which gtest reports as a failure.
  HandshakeState initiator = HandshakeState::nnpsk0_with_ephemeral(
      Role::kInitiator, psk, prologue, secret_of(e.at("gen_init_ephemeral")));
  HandshakeState responder = HandshakeState::nnpsk0_with_ephemeral(
      Role::kResponder, psk, prologue, secret_of(e.at("gen_resp_ephemeral")));
  // Both stay empty until message 1 has completed the handshake.
  std::optional<TransportState> init_transport;
  std::optional<TransportState> resp_transport;

  int messages = 0;
  // Messages are numbered without gaps from 0; the loop ends at the first number that has no
  // payload field.
  for (int i = 0; e.count("msg_" + std::to_string(i) + "_payload"); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const std::string prefix = "msg_" + std::to_string(i);
    Bytes payload = unhex(e.at(prefix + "_payload"));
    Bytes expected = unhex(e.at(prefix + "_ciphertext"));
    const bool from_initiator = i % 2 == 0;

    Bytes written;
    SecretBuffer read;
    if (i < 2) {
      HandshakeState& sender = from_initiator ? initiator : responder;
      HandshakeState& receiver = from_initiator ? responder : initiator;
      auto w = sender.write_message(payload);
      ASSERT_TRUE(w.has_value()) << error_name(w.error());
      written = std::move(w).value();
      auto r = receiver.read_message(written);
      ASSERT_TRUE(r.has_value()) << error_name(r.error());
      read = std::move(r).value();
      if (i == 1) {
        // Both sides must be finished after message 1. The hashes are compared before
        // into_transport, because that call consumes the handshake states.
        ASSERT_TRUE(initiator.is_finished());
        ASSERT_TRUE(responder.is_finished());
        EXPECT_EQ(hex_encode(initiator.handshake_hash()), hex_encode(responder.handshake_hash()));
        auto it = std::move(initiator).into_transport();
        auto rt = std::move(responder).into_transport();
        ASSERT_TRUE(it.has_value());
        ASSERT_TRUE(rt.has_value());
        init_transport.emplace(std::move(it).value());
        resp_transport.emplace(std::move(rt).value());
        EXPECT_EQ(init_transport->handshake_hash(), resp_transport->handshake_hash());
      }
    } else {
      // Both optionals are filled here: messages from 2 on are reached only after i == 1 ran
      // through, since a failed ASSERT there returns. Message 2 goes from the initiator, message 3
      // from the responder.
      TransportState& sender = from_initiator ? *init_transport : *resp_transport;
      TransportState& receiver = from_initiator ? *resp_transport : *init_transport;
      auto w = sender.write_message(payload);
      ASSERT_TRUE(w.has_value()) << error_name(w.error());
      written = std::move(w).value();
      auto r = receiver.read_message(written);
      ASSERT_TRUE(r.has_value()) << error_name(r.error());
      read = std::move(r).value();
    }
    // Comparing hex text makes a mismatch readable in the test output.
    EXPECT_EQ(hex_encode(written), hex_encode(expected));
    EXPECT_EQ(hex_encode(read), hex_encode(payload));
    ++messages;
  }
  EXPECT_GE(messages, 2) << "an entry without a complete handshake";
}

TEST(NoiseVectorsTest, EveryNNpsk0Blake2sEntry) {
  VectorFile file = read_vectors();
  ASSERT_TRUE(file.problem.empty()) << file.problem;
  int checked = 0;
  for (size_t i = 0; i < file.entries.size(); ++i) {
    const Entry& e = file.entries[i];
    auto name = e.find("handshake");
    // Entries for other Noise patterns or ciphers share the file and are skipped.
    if (name == e.end() || name->second != kProtocolName) continue;
    SCOPED_TRACE("entry " + std::to_string(i) +
                 (e.count("prologue") ? " with prologue " + e.at("prologue") : " without prologue"));
    run_entry(e);
    ++checked;
  }
  // The packaged file has four such entries (with and without prologue and
  // handshake payloads); fewer means the parser lost some.
  EXPECT_GE(checked, 4);
}

}  // namespace
}  // namespace orv::noise
