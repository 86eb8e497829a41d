/*
 * Runs each labelled function against the published crypto-basics vectors for cipher suite 1.
 * Deterministic results are compared byte for byte; signatures and ciphertexts are also tried
 * under a wrong label, which must fail. Each block handles one function with its own inputs, so
 * the blocks do not depend on each other.
 */
#include "core/mls/suite.h"

#include <gtest/gtest.h>

#include "core/mls/internal/vector_util.h"
#include "testing/testdata.h"

namespace orv::mls {
namespace {

using testing::hx;

TEST(SuiteTest, CryptoBasicsVectors) {
  auto cases = orv::testing::read_json("mls/crypto-basics.json");
  ASSERT_EQ(cases.size(), 1u);
  for (const auto& c : cases) {
    ASSERT_EQ(c["cipher_suite"].get<int>(), 1);
    {
      const auto& v = c["ref_hash"];
      // The vector's label goes in as it stands, because ref_hash adds no prefix.
      EXPECT_EQ(hex_encode(ref_hash(v["label"].get<std::string>(), hx(v["value"]))), v["out"]);
    }
    {
      const auto& v = c["expand_with_label"];
      auto out = expand_with_label(hx(v["secret"]), v["label"].get<std::string>(), hx(v["context"]),
                                   v["length"].get<size_t>());
      // Stops the test on an error, since the next line dereferences the result.
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_encode(*out), v["out"]);
    }
    {
      const auto& v = c["derive_secret"];
      EXPECT_EQ(hex_encode(derive_secret(hx(v["secret"]), v["label"].get<std::string>())), v["out"]);
    }
    {
      const auto& v = c["derive_tree_secret"];
      auto out = derive_tree_secret(hx(v["secret"]), v["label"].get<std::string>(),
                                    v["generation"].get<uint32_t>(), v["length"].get<size_t>());
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_encode(*out), v["out"]);
    }
    {
      const auto& v = c["sign_with_label"];
      auto key = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(hx(v["priv"])));
      // Confirms that the private value is read as the seed of the published key, so a later
      // signature mismatch points at the labelled content.
      EXPECT_EQ(hex_encode(key.public_key()), testing::str(v["pub"]));
      const std::string label = v["label"];
      Bytes content = hx(v["content"]);
      Bytes sig = hx(v["signature"]);
      EXPECT_TRUE(verify_with_label(hx(v["pub"]), label, content, sig).has_value());
      // Ed25519 is deterministic, so our own signature is the published one.
      EXPECT_EQ(hex_encode(sign_with_label(key, label, content)), v["signature"]);
      EXPECT_FALSE(verify_with_label(hx(v["pub"]), "other", content, sig).has_value());
      // Flips one bit only after the intact signature has been accepted and tried with the wrong
      // label, so that this failure comes from the signature bytes alone.
      sig[5] ^= 1;
      EXPECT_FALSE(verify_with_label(hx(v["pub"]), label, content, sig).has_value());
    }
    {
      const auto& v = c["encrypt_with_label"];
      const std::string label = v["label"];
      auto priv = hpke::PrivateKey::from(hx(v["priv"]));
      EXPECT_EQ(hex_encode(hpke::public_key_of(priv)), v["pub"]);
      HpkeCiphertext ct{hx(v["kem_output"]), hx(v["ciphertext"])};
      auto pt = decrypt_with_label(priv, label, hx(v["context"]), ct);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(hex_encode(*pt), v["plaintext"]);
      // Key, context and ciphertext are those that just opened, so the label alone causes the
      // refusal.
      EXPECT_FALSE(decrypt_with_label(priv, "other", hx(v["context"]), ct).has_value());
      // A fresh encryption opens under the published key too.
      auto mine = encrypt_with_label(hx(v["pub"]), label, hx(v["context"]), hx(v["plaintext"]));
      ASSERT_TRUE(mine.has_value());
      // Without a fixed ephemeral key the ciphertext differs from the published one, so the check
      // is a round trip to the plaintext instead of a byte comparison.
      auto back = decrypt_with_label(priv, label, hx(v["context"]), *mine);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(hex_encode(*back), v["plaintext"]);
    }
  }
}

}  // namespace
}  // namespace orv::mls
