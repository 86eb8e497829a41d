// The OPRF against the published RFC 9497 vectors (ristretto255-SHA512, base
// mode): key derivation, blinding, evaluation and finalisation byte for byte.
#include <gtest/gtest.h>

#include "core/opaque/oprf.h"
#include "testing/testdata.h"

namespace orv::opaque::oprf {
namespace {

using orv::testing::read_json;
using orv::testing::unhex;

// Copies a result into an owned buffer, so that the value from one loop pass can be kept and
// compared with the next.
Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Each step takes the value just computed rather than the one in the vector, so an early error
// also shows in the later steps. Missing results stop the test, while hex mismatches do not, so
// one run can report several.
TEST(OprfVectorsTest, Ristretto255Sha512BaseMode) {
  auto doc = read_json("oprf/allVectors.json");
  int suites = 0;
  int checked = 0;
  for (const auto& suite : doc) {
    if (suite["identifier"] != "ristretto255-SHA512" || suite["mode"] != 0) continue;
    ++suites;
    auto kp = derive_key_pair(unhex(suite["seed"].get<std::string>()),
                              unhex(suite["keyInfo"].get<std::string>()));
    ASSERT_TRUE(kp.has_value());
    EXPECT_EQ(hex_encode(kp->private_key), suite["skSm"].get<std::string>());

    for (const auto& v : suite["vectors"]) {
      SCOPED_TRACE("input " + v["Input"].get<std::string>());
      ASSERT_EQ(v["Batch"].get<int>(), 1);
      Bytes input = unhex(v["Input"].get<std::string>());
      // The blind comes from the vector instead of random_blind, because the blinded element can
      // only be reproduced with the same scalar.
      auto blind_scalar = Scalar::from(unhex(v["Blind"].get<std::string>()));

      auto blinded = blind(input, blind_scalar);
      ASSERT_TRUE(blinded.has_value());
      EXPECT_EQ(hex_encode(*blinded), v["BlindedElement"].get<std::string>());

      auto evaluated = blind_evaluate(kp->private_key, *blinded);
      ASSERT_TRUE(evaluated.has_value());
      EXPECT_EQ(hex_encode(*evaluated), v["EvaluationElement"].get<std::string>());

      auto output = finalize(input, blind_scalar, *evaluated);
      ASSERT_TRUE(output.has_value());
      EXPECT_EQ(hex_encode(*output), v["Output"].get<std::string>());
      ++checked;
    }
  }
  // Without these counts a renamed identifier or an emptied vector list would skip every
  // comparison and still pass.
  EXPECT_EQ(suites, 1);
  EXPECT_EQ(checked, 2);
}

TEST(OprfTest, RejectsUnusableElementsAndScalars) {
  auto key = derive_key_pair(Bytes(32, 0xa3), as_bytes("k"));
  ASSERT_TRUE(key.has_value());
  // A valid blind leaves the element as the only reason for finalize to fail in the loop below.
  auto good_blind = random_blind();
  ASSERT_TRUE(good_blind.has_value());
  const Bytes identity(32, 0);
  Bytes non_canonical(32, 0xff);  // above the field prime: no encoding
  const Bytes short_element(31, 1);

  // The view does not own its bytes, so the buffers above must stay alive while the cases run.
  struct Case {
    const char* why;
    ByteView element;
  };
  const Case cases[] = {
      {"the identity would make the output independent of the key", identity},
      {"a non-canonical encoding", non_canonical},
      {"a truncated element", short_element},
      {"nothing at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto ev = blind_evaluate(key->private_key, c.element);
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error(), Error::kBadMessage);
    auto out = finalize(as_bytes("pw"), *good_blind, c.element);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), Error::kBadMessage);
  }

  // A zero blind and one that is not reduced are refused before any use.
  EXPECT_FALSE(blind(as_bytes("pw"), Scalar()).has_value());
  // Thirty-two 0xff bytes are far above the group order, which is about 2^252.
  EXPECT_FALSE(blind(as_bytes("pw"), Scalar::from(Bytes(32, 0xff))).has_value());
}

// With blind r, input point P and key k, the server sees rP and returns krP; removing r leaves kP.
// Two random blinds must therefore give different blinded elements but the same output.
TEST(OprfTest, BlindingHidesTheInputButNotTheOutput) {
  auto key = derive_key_pair(Bytes(32, 7), {});
  ASSERT_TRUE(key.has_value());
  Bytes first_output;
  Bytes first_blinded;
  for (int i = 0; i < 2; ++i) {
    auto b = random_blind();
    ASSERT_TRUE(b.has_value());
    auto blinded = blind(as_bytes("hunter22"), *b);
    ASSERT_TRUE(blinded.has_value());
    auto ev = blind_evaluate(key->private_key, *blinded);
    ASSERT_TRUE(ev.has_value());
    auto out = finalize(as_bytes("hunter22"), *b, *ev);
    ASSERT_TRUE(out.has_value());
    if (i == 0) {
      first_output = bytes_of(*out);
      first_blinded = bytes_of(*blinded);
    } else {
      EXPECT_EQ(bytes_of(*out), first_output);
      EXPECT_NE(bytes_of(*blinded), first_blinded);
    }
  }
}

}  // namespace
}  // namespace orv::opaque::oprf
