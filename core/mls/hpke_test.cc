/*
 * Checks HPKE against the RFC 9180 vectors for this suite and then with fresh keys. parse_vectors
 * turns the appendix text into one ModeVector per mode. The vector test replays each one: it
 * derives the key pairs, sets up both sides with the published ephemeral key, compares the key
 * schedule, then runs the encryptions in sequence order and finally the exports. The second test
 * covers the single-shot calls and the inputs they must refuse.
 */
#include "core/mls/hpke.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "testing/testdata.h"

namespace orv::mls::hpke {
namespace {

using orv::testing::unhex;

// One mode's block of the RFC 9180 appendix, as fields, encryptions and
// exports.
struct ModeVector {
  std::map<std::string, std::string> fields;
  std::vector<std::map<std::string, std::string>> encryptions;
  std::vector<std::map<std::string, std::string>> exports;
};

bool is_hex_line(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// parse_vectors reads the appendix text: "name: value" lines whose hex may
// continue on the following lines.
std::vector<ModeVector> parse_vectors(const std::string& text) {
  std::vector<ModeVector> out;
  std::istringstream in(text);
  std::string line;
  enum { kSetup, kEnc, kExport } section = kSetup;
  // Points into an element of one of the vectors being filled. Growing a vector can move its
  // elements, so this is set again right after each emplace_back.
  std::map<std::string, std::string>* current = nullptr;
  std::string last_key;
  while (std::getline(in, line)) {
    if (line.rfind("### ", 0) == 0) {
      out.emplace_back();
      section = kSetup;
      current = &out.back().fields;
      continue;
    }
    if (line.rfind("#### Encryptions", 0) == 0) {
      section = kEnc;
      // Stays null until the first "sequence number" line opens a record, so fields that come
      // before it are dropped.
      current = nullptr;
      continue;
    }
    if (line.rfind("#### Exported", 0) == 0) {
      section = kExport;
      current = nullptr;
      continue;
    }
    if (out.empty() || line == "~~~" || line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon extends the last value if it is all hex: "ab" followed by "cd"
      // becomes "abcd". Other text without a colon is ignored.
      if (current != nullptr && is_hex_line(line)) (*current)[last_key] += line;
      continue;
    }
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // A sequence number starts a new encryption record, as exporter_context does for exports
    // below. The line then falls through and is stored as that record's first field.
    if (section == kEnc && key == "sequence number") {
      out.back().encryptions.emplace_back();
      current = &out.back().encryptions.back();
    } else if (section == kExport && key == "exporter_context") {
      out.back().exports.emplace_back();
      current = &out.back().exports.back();
    }
    if (current == nullptr) continue;
    (*current)[key] = value;
    last_key = key;
  }
  return out;
}


TEST(HpkeTest, Rfc9180AppendixA1AllModes) {
  auto modes = parse_vectors(
      orv::testing::read_file(orv::testing::testdata_path("hpke/rfc9180-a1-x25519-sha256-aes128gcm.txt")));
  // Also stops a file that parsed to nothing from passing, since the loop below would then check
  // nothing.
  ASSERT_EQ(modes.size(), 4u);
  for (auto& m : modes) {
    auto& f = m.fields;
    SCOPED_TRACE("mode " + f["mode"]);
    const Mode mode = static_cast<Mode>(std::stoi(f["mode"]));
    // DeriveKeyPair gives the published keys.
    KeyPair e = derive_key_pair(unhex(f["ikmE"]));
    EXPECT_EQ(hex_encode(e.private_key), f["skEm"]);
    EXPECT_EQ(hex_encode(e.public_key), f["pkEm"]);
    KeyPair r = derive_key_pair(unhex(f["ikmR"]));
    EXPECT_EQ(hex_encode(r.private_key), f["skRm"]);
    EXPECT_EQ(hex_encode(r.public_key), f["pkRm"]);

    Bytes psk = f.count("psk") ? unhex(f["psk"]) : Bytes{};
    Bytes psk_id = f.count("psk_id") ? unhex(f["psk_id"]) : Bytes{};
    SetupOptions send_opts{psk, psk_id, nullptr, std::nullopt};
    SetupOptions recv_opts{psk, psk_id, nullptr, std::nullopt};
    // Declared outside the if because send_opts keeps only a pointer to it, which must stay valid
    // until setup_sender has run.
    PrivateKey sender_sk;
    if (mode == Mode::kAuth || mode == Mode::kAuthPsk) {
      KeyPair s = derive_key_pair(unhex(f["ikmS"]));
      EXPECT_EQ(hex_encode(s.public_key), f["pkSm"]);
      sender_sk = s.private_key.clone();
      send_opts.sender_private = &sender_sk;
      recv_opts.sender_public = s.public_key;
    }
    Bytes info = unhex(f["info"]);
    // Passing the published ephemeral key makes setup deterministic; with a fresh one enc and
    // everything derived from it would differ on each run.
    auto sender = setup_sender(r.public_key, info, send_opts, &e.private_key);
    ASSERT_TRUE(sender.has_value());
    EXPECT_EQ(hex_encode(sender->enc), f["enc"]);
    EXPECT_EQ(hex_encode(sender->context.key()), f["key"]);
    EXPECT_EQ(hex_encode(sender->context.base_nonce()), f["base_nonce"]);
    EXPECT_EQ(hex_encode(sender->context.exporter_secret()), f["exporter_secret"]);
    auto receiver = setup_receiver(sender->enc, r.private_key, info, recv_opts);
    ASSERT_TRUE(receiver.has_value());

    // The encryptions skip sequence numbers; both contexts step through the
    // gaps with messages of their own.
    uint64_t seq = 0;
    ASSERT_FALSE(m.encryptions.empty());
    for (auto& enc : m.encryptions) {
      const uint64_t want = std::stoull(enc["sequence number"]);
      SCOPED_TRACE("sequence " + enc["sequence number"]);
      // Sealing and opening a filler moves both contexts on by one. If seq is 2 and the vector
      // wants 4, fillers use up 2 and 3.
      for (; seq < want; ++seq) {
        auto filler = sender->context.seal({}, {});
        ASSERT_TRUE(filler.has_value());
        ASSERT_TRUE(receiver->open({}, *filler).has_value());
      }
      auto ct = sender->context.seal(unhex(enc["aad"]), unhex(enc["pt"]));
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(hex_encode(*ct), enc["ct"]);
      Bytes tampered = *ct;
      tampered[0] ^= 1;
      // The failed open must not advance the receiver. The open of the untouched ciphertext right
      // after it proves that, since it needs the same sequence number.
      EXPECT_FALSE(receiver->open(unhex(enc["aad"]), tampered).has_value());
      auto pt = receiver->open(unhex(enc["aad"]), *ct);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(hex_encode(*pt), enc["pt"]);
      // Counts the vector's own message, keeping seq equal to the sequence number inside both
      // contexts.
      ++seq;
    }
    ASSERT_EQ(m.exports.size(), 3u);
    for (auto& ex : m.exports) {
      SCOPED_TRACE("export " + ex["exporter_context"]);
      // Exporting is const and does not depend on the sequence number, so it works after the
      // messages above.
      auto v = receiver->export_secret(unhex(ex["exporter_context"]), std::stoul(ex["L"]));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(hex_encode(*v), ex["exported_value"]);
    }
  }
}

TEST(HpkeTest, SingleShotRoundTripAndWrongKey) {
  auto r = generate_key_pair();
  ASSERT_TRUE(r.has_value());
  auto sealed = seal_base(r->public_key, as_bytes("info"), as_bytes("aad"), as_bytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  auto pt = open_base(sealed->enc, r->private_key, as_bytes("info"), as_bytes("aad"), sealed->ciphertext);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "hello");
  // A different info string changes info_hash and with it the key, so the tag check fails although
  // the DH result is the same.
  EXPECT_FALSE(open_base(sealed->enc, r->private_key, as_bytes("other"), as_bytes("aad"), sealed->ciphertext)
                   .has_value());
  auto other = generate_key_pair();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(open_base(sealed->enc, other->private_key, as_bytes("info"), as_bytes("aad"), sealed->ciphertext)
                   .has_value());
  // An all-zero ephemeral key is a low-order point and is refused.
  Bytes zero(32, 0);
  EXPECT_FALSE(open_base(zero, r->private_key, as_bytes("info"), {}, sealed->ciphertext).has_value());
  // A 31-byte recipient key is refused by the length check before any key agreement.
  EXPECT_FALSE(seal_base(Bytes(31, 1), {}, {}, {}).has_value());
}

}  // namespace
}  // namespace orv::mls::hpke
