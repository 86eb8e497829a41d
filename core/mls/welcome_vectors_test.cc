/*
 * Tests joining a group from a Welcome and following it afterwards, with vectors as the source of
 * messages and keys. One test opens the Welcome alone and checks its signature. The others share a
 * helper that joins, handles the proposals and commit of each epoch, and compares the epoch
 * authenticator, reloading the group from storage after each merge.
 */
#include <gtest/gtest.h>

#include "core/mls/group.h"
#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;
using testing::str;

TEST(WelcomeVectorsTest, WelcomeOpensAndVerifies) {
  auto cases = orv::testing::read_json("mls/welcome.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto kp_msg = decode_all<MlsMessage>(hx(c["key_package"]));
    ASSERT_TRUE(kp_msg.has_value());
    const KeyPackage& kp = std::get<KeyPackage>(kp_msg->body);
    ASSERT_TRUE(validate_key_package(kp, std::nullopt).has_value());
    auto w = decode_all<MlsMessage>(hx(c["welcome"]));
    ASSERT_TRUE(w.has_value());
    auto opened = open_welcome(std::get<Welcome>(w->body), kp.ref(), hpke::PrivateKey::from(hx(c["init_priv"])), nullptr);
    ASSERT_TRUE(opened.has_value()) << error_name(opened.error());
    EXPECT_TRUE(opened->group_info.verify(hx(c["signer_pub"])).has_value());
    GroupInfo forged = opened->group_info;
    // The signer index is part of what the GroupInfo signature covers, so changing it must fail
    // even with the right public key.
    forged.signer ^= 1;
    EXPECT_FALSE(forged.verify(hx(c["signer_pub"])).has_value());
    // Another key package's reference finds nothing to open.
    Bytes other = kp.ref();
    // The reference selects the entry in the Welcome. With a changed one the search fails before
    // the private key, which is still the right one, can matter.
    other[0] ^= 1;
    EXPECT_EQ(open_welcome(std::get<Welcome>(w->body), other, hpke::PrivateKey::from(hx(c["init_priv"])), nullptr)
                  .error(),
              Error::kNotFound);
  }
}

// PassiveClient joins from the Welcome with the published private keys and
// follows every epoch, matching each epoch authenticator.
void run_passive_client(const nlohmann::json& c, size_t& merged) {
  // The external PSKs and the key package's private part must be stored before joining, because
  // the join call is handed the storage and no private key.
  Storage storage;
  for (const auto& p : c["external_psks"]) Group::add_external_psk(storage, hx(p["psk_id"]), hx(p["psk"]));
  auto kp_msg = decode_all<MlsMessage>(hx(c["key_package"]));
  ASSERT_TRUE(kp_msg.has_value());
  KeyPackagePrivate priv;
  priv.init_key = hpke::PrivateKey::from(hx(c["init_priv"]));
  priv.encryption_key = hpke::PrivateKey::from(hx(c["encryption_priv"]));
  priv.key_package = std::get<KeyPackage>(kp_msg->body);
  store_key_package_private(storage, priv);

  GroupConfig config;
  config.public_handshake = true;
  config.resumption_psks = 1000;
  // Some cases deliver the tree apart from the Welcome. Otherwise a null pointer is passed and the
  // tree has to come from the Welcome itself.
  std::optional<NodeList> tree;
  if (!c["ratchet_tree"].is_null()) {
    Bytes t = hx(c["ratchet_tree"]);
    Reader r(t);
    auto nodes = decode_node_list(r);
    ASSERT_TRUE(nodes.has_value());
    tree = std::move(*nodes);
  }
  auto joined = Group::join(storage, hx(c["welcome"]), config, std::nullopt, tree ? &*tree : nullptr);
  ASSERT_TRUE(joined.has_value()) << error_name(joined.error());
  // A reference, so the assignment at the end of the loop replaces the joined group itself.
  Group& g = joined->group;
  EXPECT_EQ(hex_encode(g.epoch_authenticator()), str(c["initial_epoch_authenticator"]));

  size_t i = 0;
  for (const auto& e : c["epochs"]) {
    SCOPED_TRACE("epoch step " + std::to_string(i++));
    for (const auto& p : e["proposals"]) {
      auto r = g.process(hx(p), &storage);
      ASSERT_TRUE(r.has_value()) << error_name(r.error());
      ASSERT_EQ(r->kind, Received::Kind::kProposal);
      // Proposals are stored before the commit is processed, since a commit can name them by
      // reference instead of carrying them.
      g.store_proposal(std::move(*r->proposal));
    }
    auto r = g.process(hx(e["commit"]), &storage);
    ASSERT_TRUE(r.has_value()) << error_name(r.error());
    ASSERT_EQ(r->kind, Received::Kind::kCommit);
    // Processing the commit yields a pending result; the group moves to the new epoch with the
    // merge, so the authenticator is compared after it.
    ASSERT_TRUE(g.merge(std::move(*r->commit)).has_value());
    EXPECT_EQ(hex_encode(g.epoch_authenticator()), str(e["epoch_authenticator"]));
    // The hashes the tree kept through the commit match a recomputation.
    EXPECT_EQ(g.tree().tree_hash(), g.tree().full_tree_hash());
    EXPECT_TRUE(g.tree().check_kept_hashes().has_value());
    // Lets the caller confirm how many epochs were followed. A failed ASSERT above ends this
    // helper but not the caller's loop.
    ++merged;

    // The state survives a save and a reload at every epoch.
    Storage copy;
    ASSERT_TRUE(g.save(copy).has_value());
    auto back = Group::load(copy, g.group_id());
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->epoch_authenticator(), g.epoch_authenticator());
    // The next epoch runs on the reloaded group, so state lost in saving would also show up when
    // later commits are processed.
    g = std::move(**back);
  }
}

TEST(WelcomeVectorsTest, PassiveClientWelcome) {
  auto cases = orv::testing::read_json("mls/passive-client-welcome.json");
  ASSERT_EQ(cases.size(), 8u);
  size_t merged = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    run_passive_client(cases[i], merged);
  }
  // These cases cover joining alone, so no commit is expected to be merged.
  EXPECT_EQ(merged, 0u);
}

TEST(WelcomeVectorsTest, PassiveClientHandlingCommit) {
  auto cases = orv::testing::read_json("mls/passive-client-handling-commit.json");
  ASSERT_EQ(cases.size(), 13u);
  // Shared by all cases, so the total at the end would reveal a case whose epoch list came out
  // empty.
  size_t merged = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    run_passive_client(cases[i], merged);
  }
  EXPECT_EQ(merged, 26u) << "every epoch of every case was followed";
}

}  // namespace
}  // namespace orv::mls
