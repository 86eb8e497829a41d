/*
 * Checks the keys and nonces derived from a secret tree in three ways: against published vectors,
 * through one ratchet asked out of order, and across an encode and decode. A key is handed out
 * once, so a request changes what later ones can get and the order of the get calls is part of the
 * tests. Expected values come from JSON, a second ratchet stepped in order, or a tree built
 * afresh.
 */
#include "core/mls/secret_tree.h"

#include <gtest/gtest.h>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;
using testing::str;

TEST(SecretTreeTest, PublishedVectors) {
  auto cases = orv::testing::read_json("mls/secret-tree.json");
  ASSERT_EQ(cases.size(), 3u);
  for (const auto& c : cases) {
    const auto& sd = c["sender_data"];
    AeadKey key;
    AeadNonce nonce;
    sender_data_key_nonce(Secret::from(hx(sd["sender_data_secret"])), hx(sd["ciphertext"]), key, nonce);
    EXPECT_EQ(hex_encode(key), str(sd["key"]));
    EXPECT_EQ(hex_encode(nonce), str(sd["nonce"]));

    const uint32_t n = static_cast<uint32_t>(c["leaves"].size());
    SCOPED_TRACE("leaves " + std::to_string(n));
    SecretTree tree(Secret::from(hx(c["encryption_secret"])), n);
    for (uint32_t leaf = 0; leaf < n; ++leaf) {
      for (const auto& g : c["leaves"][leaf]) {
        const uint32_t gen = g["generation"];
        SCOPED_TRACE("leaf " + std::to_string(leaf) + " generation " + std::to_string(gen));
        // Taking the handshake key leaves the application key of the same leaf and generation
        // available, as each content type draws on its own ratchet.
        auto hs = tree.get(leaf, ContentType::kCommit, gen, {});
        ASSERT_TRUE(hs.has_value());
        EXPECT_EQ(hex_encode(hs->key), str(g["handshake_key"]));
        EXPECT_EQ(hex_encode(hs->nonce), str(g["handshake_nonce"]));
        auto app = tree.get(leaf, ContentType::kApplication, gen, {});
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(hex_encode(app->key), str(g["application_key"]));
        EXPECT_EQ(hex_encode(app->nonce), str(g["application_nonce"]));
      }
    }
  }
}

TEST(SecretTreeTest, RatchetWindowAndReplay) {
  Secret s = Secret::from(Bytes(32, 7));
  const RatchetConfig config{5, 1000};
  struct Attempt {
    uint32_t generation;
    bool ok;
    const char* why;
  } steps[] = {
      {10, true, "skipping ahead caches generations 0 to 9"},
      {10, false, "a replayed generation is refused"},
      {5, true, "five behind the newest is still inside the window"},
      {4, false, "six behind the newest fell out of the window"},
      {5, false, "a cached key is used once"},
      {9, true, "the rest of the window stays"},
      {1011, true, "exactly the forward distance ahead of the next generation"},
      {2013, false, "beyond the forward distance"},
  };
  HashRatchet r(s);
  HashRatchet sender(s);
  std::vector<KeyAndNonce> sent;
  // Stepping 1012 times yields generations 0 to 1011, enough to index the highest accepted step;
  // 2013 is refused and so never looked up.
  for (int i = 0; i < 1012; ++i) sent.push_back(*sender.next());
  // The steps share one ratchet and must stay in order. After 10 the next generation is 11, so
  // 1011 = 11 + 1000 is just within reach; then the next is 1012, the limit 2012, and 2013 fails.
  for (const auto& st : steps) {
    SCOPED_TRACE(st.why);
    auto k = r.get(st.generation, config);
    ASSERT_EQ(k.has_value(), st.ok);
    if (st.ok) {
      EXPECT_EQ(k->key, sent[st.generation].key);
      EXPECT_EQ(k->nonce, sent[st.generation].nonce);
    }
  }
}

TEST(SecretTreeTest, StateSurvivesEncoding) {
  SecretTree tree(Secret::from(Bytes(32, 3)), 4);
  ASSERT_TRUE(tree.get(2, ContentType::kApplication, 3, {}).has_value());
  Writer w;
  tree.encode(w);
  auto back = decode_all<SecretTree>(w.bytes());
  ASSERT_TRUE(back.has_value());
  SecretTree fresh(Secret::from(Bytes(32, 3)), 4);
  auto want = fresh.get(2, ContentType::kApplication, 1, {});
  // Generation 1 was skipped when 3 was taken, so this succeeds only if the encoding carries
  // skipped keys as well as the ratchet position.
  auto got = back->get(2, ContentType::kApplication, 1, {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, want->key);
  EXPECT_FALSE(back->get(2, ContentType::kApplication, 3, {}).has_value()) << "used before the save";
  EXPECT_FALSE(back->get(4, ContentType::kApplication, 0, {}).has_value()) << "no such leaf";
  Bytes trailing = w.bytes();
  trailing.push_back(0);
  EXPECT_FALSE(decode_all<SecretTree>(trailing).has_value());
}

}  // namespace
}  // namespace orv::mls
