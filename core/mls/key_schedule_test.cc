/*
 * Checks the key schedule against JSON vector files, comparing results as hex text. The epoch test
 * replays a chain, feeding the init secret derived for one epoch into the next, so an early
 * mistake spreads to later epochs. The transcript test decodes a signed commit and recomputes its
 * hashes and confirmation tag from it. SCOPED_TRACE names the epoch or the PSK count in failures
 * of the first two tests.
 */
#include "core/mls/key_schedule.h"

#include <gtest/gtest.h>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;
using testing::str;

TEST(KeyScheduleTest, PublishedEpochs) {
  auto cases = orv::testing::read_json("mls/key-schedule.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Bytes group_id = hx(c["group_id"]);
    Secret init = Secret::from(hx(c["initial_init_secret"]));
    // Counted here rather than read from the vectors, and part of the serialized context, so it
    // must rise by one per entry.
    uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      SCOPED_TRACE("epoch " + std::to_string(epoch));
      GroupContext gc;
      gc.group_id = group_id;
      gc.epoch = epoch;
      gc.tree_hash = hx(e["tree_hash"]);
      gc.confirmed_transcript_hash = hx(e["confirmed_transcript_hash"]);
      Bytes ctx = gc.serialize();
      EXPECT_EQ(hex_encode(ctx), str(e["group_context"]));
      Secret joiner = make_joiner_secret(init, hx(e["commit_secret"]), ctx);
      EpochSecrets s = derive_epoch_secrets(joiner, hx(e["psk_secret"]), ctx);
      EXPECT_EQ(hex_encode(s.joiner_secret), str(e["joiner_secret"]));
      EXPECT_EQ(hex_encode(s.welcome_secret), str(e["welcome_secret"]));
      // make_welcome_secret works without the group context, so it has to reach the same value on
      // its own.
      EXPECT_EQ(hex_encode(make_welcome_secret(joiner, hx(e["psk_secret"]))), str(e["welcome_secret"]));
      EXPECT_EQ(hex_encode(s.init_secret), str(e["init_secret"]));
      EXPECT_EQ(hex_encode(s.sender_data_secret), str(e["sender_data_secret"]));
      EXPECT_EQ(hex_encode(s.encryption_secret), str(e["encryption_secret"]));
      EXPECT_EQ(hex_encode(s.exporter_secret), str(e["exporter_secret"]));
      EXPECT_EQ(hex_encode(s.epoch_authenticator), str(e["epoch_authenticator"]));
      EXPECT_EQ(hex_encode(s.external_secret), str(e["external_secret"]));
      EXPECT_EQ(hex_encode(s.confirmation_key), str(e["confirmation_key"]));
      EXPECT_EQ(hex_encode(s.membership_key), str(e["membership_key"]));
      EXPECT_EQ(hex_encode(s.resumption_psk), str(e["resumption_psk"]));
      EXPECT_EQ(hex_encode(s.external_public_key()), str(e["external_pub"]));
      const auto& x = e["exporter"];
      // The vectors use the label's hex text itself as the label string.
      auto out = mls_exporter(s.exporter_secret, str(x["label"]), hx(x["context"]),
                              x["length"].get<size_t>());
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(hex_encode(*out), str(x["secret"]));
      // The move comes last, after init_secret has been compared, and carries the chain into the
      // next entry.
      init = std::move(s.init_secret);
      ++epoch;
    }
  }
}

TEST(KeyScheduleTest, PskSecretVectors) {
  auto cases = orv::testing::read_json("mls/psk_secret.json");
  ASSERT_EQ(cases.size(), 11u);
  for (const auto& c : cases) {
    SCOPED_TRACE("psks " + std::to_string(c["psks"].size()));
    // Owns the PSK bytes that the ByteView in each PskInput refers to, so it is filled first and
    // must outlive psks.
    std::vector<Bytes> values;
    for (const auto& p : c["psks"]) values.push_back(hx(p["psk"]));
    std::vector<PskInput> psks;
    size_t i = 0;
    for (const auto& p : c["psks"]) {
      PskInput in;
      in.id.type = PskType::kExternal;
      in.id.psk_id = hx(p["psk_id"]);
      in.id.psk_nonce = hx(p["psk_nonce"]);
      in.psk = values[i++];
      psks.push_back(std::move(in));
    }
    EXPECT_EQ(hex_encode(make_psk_secret(psks)), str(c["psk_secret"]));
  }
}

TEST(KeyScheduleTest, TranscriptHashVectors) {
  auto cases = orv::testing::read_json("mls/transcript-hashes.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto content = decode_all<AuthenticatedContent>(hx(c["authenticated_content"]));
    ASSERT_TRUE(content.has_value());
    // The confirmation tag is decoded only for a commit; with other content the comparison below
    // would meet an empty tag.
    ASSERT_EQ(content->content.content_type(), ContentType::kCommit);
    Bytes confirmed = confirmed_transcript_hash(hx(c["interim_transcript_hash_before"]), *content);
    EXPECT_EQ(hex_encode(confirmed), str(c["confirmed_transcript_hash_after"]));
    Secret key = Secret::from(hx(c["confirmation_key"]));
    // The expected tag comes from the decoded commit itself, not from a field of its own in the
    // vector.
    EXPECT_EQ(hex_encode(confirmation_tag(key, confirmed)), hex_encode(content->auth.confirmation_tag));
    EXPECT_EQ(hex_encode(interim_transcript_hash(confirmed, content->auth.confirmation_tag)),
              str(c["interim_transcript_hash_after"]));
  }
}

}  // namespace
}  // namespace orv::mls
