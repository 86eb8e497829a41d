/*
 * Runs message protection against a published group and against its own output. Fixture loads the
 * secrets of one epoch and the sender's signature keys; make() signs content as leaf 1, and
 * open_private and open_public unprotect a message and then verify its signature, the two steps a
 * receiver needs. The first test opens published messages and round-trips new ones with the same
 * content. The second alters a sealed message in several ways, opens the real one once, and
 * expects a replay to fail.
 */
#include "core/mls/framing.h"

#include <gtest/gtest.h>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;
using testing::str;

// The published group of message-protection.json: two members, leaf 1 sends.
struct Fixture {
  GroupContext context;
  Secret encryption_secret;
  Secret sender_data_secret;
  Secret membership_key;
  Bytes signature_pub;
  crypto::Ed25519KeyPair signer = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed());

  explicit Fixture(const nlohmann::json& c)
      : encryption_secret(Secret::from(hx(c["encryption_secret"]))),
        sender_data_secret(Secret::from(hx(c["sender_data_secret"]))),
        membership_key(Secret::from(hx(c["membership_key"]))),
        signature_pub(hx(c["signature_pub"])),
        signer(crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(hx(c["signature_priv"])))) {
    context.group_id = hx(c["group_id"]);
    context.epoch = c["epoch"];
    context.tree_hash = hx(c["tree_hash"]);
    context.confirmed_transcript_hash = hx(c["confirmed_transcript_hash"]);
  }

  // open_private decrypts with a fresh copy of the epoch's secret tree.
  Result<AuthenticatedContent, Error> open_private(const PrivateMessage& m) {
    // Two leaves, as in the published group. Since the tree is built anew for each call, no
    // generation stays spent between calls, and messages that use the same generation can be
    // opened one after another.
    SecretTree tree(encryption_secret, 2);
    // The last field is 0 because the padding block matters only when sealing; unprotect_private
    // accepts however many zeros follow the content.
    PrivateProtection p{&tree, &sender_data_secret, {}, 0};
    auto c = ORV_TRY(unprotect_private(m, context.group_id, context.epoch, p));
    ORV_TRY(c.verify(signature_pub, context));
    return c;
  }

  Result<AuthenticatedContent, Error> open_public(const PublicMessage& m) {
    auto c = ORV_TRY(unprotect_public(m, context, membership_key));
    ORV_TRY(c.verify(signature_pub, context));
    return c;
  }

  AuthenticatedContent make(WireFormat wf, std::variant<Bytes, Proposal, Commit> body) {
    AuthenticatedContent a;
    a.wire_format = wf;
    a.content.group_id = context.group_id;
    a.content.epoch = context.epoch;
    a.content.sender = Sender::member(1);
    a.content.content = std::move(body);
    // A commit's auth data has to carry a confirmation tag. The framing functions transport it
    // without comparing it with a key schedule, so 32 fixed bytes are enough here.
    if (a.content.content_type() == ContentType::kCommit) a.auth.confirmation_tag = Bytes(32, 0xaa);
    a.sign(signer, context);
    return a;
  }
};

// body_bytes is the content as the vectors give it: the application data
// itself, or the encoded proposal or commit.
Bytes body_bytes(const FramedContent& c) {
  // encode_body would put a length before application data, which the published plaintext does not
  // have.
  if (c.content_type() == ContentType::kApplication) return std::get<Bytes>(c.content);
  Writer w;
  c.encode_body(w);
  return w.bytes();
}

TEST(MessageProtectionTest, PublishedVectors) {
  auto cases = orv::testing::read_json("mls/message-protection.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Fixture f(c);
    // Application data has no public form in the vectors, so has_public makes the loop stop after
    // the private half for it.
    struct Kind {
      const char* name;
      bool has_public;
    } kinds[] = {{"proposal", true}, {"commit", true}, {"application", false}};
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      const std::string name = k.name;
      const Bytes want = hx(c[name]);
      std::variant<Bytes, Proposal, Commit> body;
      if (name == "proposal") {
        body = *decode_all<Proposal>(want);
      } else if (name == "commit") {
        body = *decode_all<Commit>(want);
      } else {
        body = want;
      }
      // The published PrivateMessage opens to the published content.
      auto priv = decode_all<MlsMessage>(hx(c[name + "_priv"]));
      ASSERT_TRUE(priv.has_value());
      ASSERT_EQ(priv->wire_format(), WireFormat::kPrivateMessage);
      auto opened = f.open_private(std::get<PrivateMessage>(priv->body));
      ASSERT_TRUE(opened.has_value()) << error_name(opened.error());
      EXPECT_EQ(hex_encode(body_bytes(opened->content)), hex_encode(want));

      // Our own PrivateMessage of the same content opens too.
      AuthenticatedContent mine = f.make(WireFormat::kPrivateMessage, body);
      // The sending tree is separate from the one open_private builds. Both derive the same
      // ratchets from the encryption secret, so the first generation drawn here can be opened by a
      // tree that has opened nothing.
      SecretTree tree(f.encryption_secret, 2);
      PrivateProtection p{&tree, &f.sender_data_secret, {}, 128};
      auto sealed = protect_private(mine, p);
      ASSERT_TRUE(sealed.has_value());
      auto back = f.open_private(*sealed);
      ASSERT_TRUE(back.has_value()) << error_name(back.error());
      EXPECT_EQ(back->content, mine.content);

      if (!k.has_public) continue;
      auto pub = decode_all<MlsMessage>(hx(c[name + "_pub"]));
      ASSERT_TRUE(pub.has_value());
      auto opened_pub = f.open_public(std::get<PublicMessage>(pub->body));
      ASSERT_TRUE(opened_pub.has_value()) << error_name(opened_pub.error());
      EXPECT_EQ(hex_encode(body_bytes(opened_pub->content)), hex_encode(want));

      // The wire format is part of the signed bytes, so the public form is signed anew instead of
      // reusing mine.
      AuthenticatedContent mine_pub = f.make(WireFormat::kPublicMessage, body);
      auto framed = protect_public(mine_pub, f.context, f.membership_key);
      ASSERT_TRUE(framed.has_value());
      auto back_pub = f.open_public(*framed);
      ASSERT_TRUE(back_pub.has_value());
      EXPECT_EQ(back_pub->content, mine_pub.content);
    }
  }
}

TEST(MessageProtectionTest, RefusesTamperingReplayAndWrongEpoch) {
  auto c = orv::testing::read_json("mls/message-protection.json")[0];
  Fixture f(c);
  AuthenticatedContent app = f.make(WireFormat::kPrivateMessage, Bytes{1, 2, 3});
  SecretTree sender_tree(f.encryption_secret, 2);
  PrivateProtection sender{&sender_tree, &f.sender_data_secret, {}, 128};
  auto m = protect_private(app, sender);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ciphertext.size() % 128, 16u) << "content padded to the block, plus the tag";

  // The forgeries, the real message and the replay share this one tree, so a generation spent by a
  // forgery would make the real message fail below.
  SecretTree tree(f.encryption_secret, 2);
  PrivateProtection recv{&tree, &f.sender_data_secret, {}, 0};
  // Epoch and group are compared before anything is decrypted, hence kWrongEpoch instead of
  // kCrypto. The sender data key is derived from the ciphertext, so the flipped ciphertext bit
  // already stops the sender data from opening. Changed authenticated data gets further: the
  // sender data opens, and the content fails.
  struct Case {
    const char* why;
    std::function<void(PrivateMessage&)> change;
    Error want;
  } cases[] = {
      {"ciphertext bit flipped", [](PrivateMessage& x) { x.ciphertext[3] ^= 1; }, Error::kCrypto},
      {"sender data bit flipped", [](PrivateMessage& x) { x.encrypted_sender_data[0] ^= 1; }, Error::kCrypto},
      {"authenticated data changed", [](PrivateMessage& x) { x.authenticated_data = {9}; }, Error::kCrypto},
      {"another epoch", [](PrivateMessage& x) { x.epoch += 1; }, Error::kWrongEpoch},
      {"another group", [](PrivateMessage& x) { x.group_id[0] ^= 1; }, Error::kWrongEpoch},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    // Each case changes its own copy, so the alterations do not add up and *m stays intact for the
    // real opening.
    PrivateMessage bad = *m;
    k.change(bad);
    auto r = unprotect_private(bad, f.context.group_id, f.context.epoch, recv);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), k.want);
  }
  // None of the forgeries consumed the key: the real message still opens once.
  ASSERT_TRUE(unprotect_private(*m, f.context.group_id, f.context.epoch, recv).has_value());
  // The sender data of a replay still opens, because its key is not tied to a ratchet. The refusal
  // comes from peek, which no longer has the generation that the first opening accepted.
  auto replay = unprotect_private(*m, f.context.group_id, f.context.epoch, recv);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), Error::kGeneration);

  // A wrong signature is refused by the signature check.
  AuthenticatedContent forged = app;
  forged.auth.signature[0] ^= 1;
  EXPECT_FALSE(forged.verify(f.signature_pub, f.context).has_value());
  // A membership tag that does not match is refused.
  AuthenticatedContent pub = f.make(WireFormat::kPublicMessage, Bytes{4});
  // Group::process is what refuses application data in a PublicMessage. These functions do not
  // look at the content type, so plain bytes serve for the tag check.
  auto framed = protect_public(pub, f.context, f.membership_key);
  ASSERT_TRUE(framed.has_value());
  // The signature is left alone, so the tag by itself has to cause the refusal.
  framed->membership_tag[0] ^= 1;
  EXPECT_EQ(unprotect_public(*framed, f.context, f.membership_key).error(), Error::kBadSignature);
}

}  // namespace
}  // namespace orv::mls
