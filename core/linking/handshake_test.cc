#include "core/linking/handshake.h"

#include <gtest/gtest.h>

#include "core/linking/frames.h"

namespace orv::linking {
namespace {

LinkPsk psk_of(uint8_t fill) {
  PairingSecret s;
  for (size_t i = 0; i < 32; ++i) s.data()[i] = fill;
  return link_psk(s);
}

Bytes plain(const SecretBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

TEST(LinkHandshake, BothEndsAgreeAndTalk) {
  const LinkPsk psk = psk_of(7);
  auto start = link_handshake_initiator(psk).value();
  EXPECT_EQ(start.first_message.size(), 32u + 16u) << "ephemeral, then the empty payload's tag";
  auto reply = link_handshake_responder(psk, start.first_message).value();
  EXPECT_EQ(reply.second_message.size(), 32u + 16u);
  auto mine = finish_link_handshake(start.state, reply.second_message).value();
  EXPECT_EQ(mine.handshake_hash, reply.handshake_hash);

  // "a" sends the bundle's frames in order; "b" reads them in that order.
  Bytes bundle(20'000, 0x5A);
  auto frames = take_link_bundle_chunks(bundle).value();
  std::vector<Bytes> wire;
  for (const auto& f : frames) {
    Bytes ct = link_encrypt(reply.transport, f).value();
    EXPECT_EQ(ct.size(), f.size() + 16);
    wire.push_back(ct);
  }
  for (size_t i = 0; i < wire.size(); ++i) {
    EXPECT_EQ(plain(link_decrypt(mine.transport, wire[i]).value()), plain(frames[i]));
  }
  // And "b" answers.
  Bytes proofs = link_encrypt(mine.transport, encode_link_frame(LinkFrame::proofs(Bytes{1, 2}))).value();
  EXPECT_EQ(plain(link_decrypt(reply.transport, proofs).value()), (Bytes{0x02, 1, 2}));
}

TEST(LinkHandshake, TheConfirmTagIsTheSameAtBothEndsAndNowhereElse) {
  const LinkPsk psk = psk_of(7);
  auto start = link_handshake_initiator(psk).value();
  auto reply = link_handshake_responder(psk, start.first_message).value();
  auto mine = finish_link_handshake(start.state, reply.second_message).value();
  EXPECT_EQ(link_confirm_tag(mine.handshake_hash), link_confirm_tag(reply.handshake_hash));
  // Another run under the same code has fresh ephemerals, so its tag differs:
  // a tag posted for an earlier attempt cannot confirm a later one.
  auto again = link_handshake_initiator(psk).value();
  auto again_reply = link_handshake_responder(psk, again.first_message).value();
  EXPECT_NE(link_confirm_tag(again_reply.handshake_hash), link_confirm_tag(reply.handshake_hash));
  EXPECT_NE(link_confirm_tag(reply.handshake_hash), reply.handshake_hash) << "the hash itself is never posted";
}

TEST(LinkHandshake, JunkIsDroppedWithoutBreakingTheExchange) {
  const LinkPsk psk = psk_of(7);
  auto start = link_handshake_initiator(psk).value();

  // The existing device is offered junk, a message under another code, a
  // cut message and an oversized one before the genuine first message.
  auto stranger = link_handshake_initiator(psk_of(8)).value();
  Bytes cut(start.first_message.begin(), start.first_message.end() - 1);
  Bytes flipped = start.first_message;
  flipped[40] ^= 1;
  const std::vector<Bytes> junk = {Bytes{}, Bytes(48, 0), stranger.first_message, cut, flipped,
                                   Bytes(70'000, 1)};
  for (const auto& j : junk) {
    auto r = link_handshake_responder(psk, j);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LinkError::kHandshake);
  }
  auto reply = link_handshake_responder(psk, start.first_message).value();

  // The new device is offered a forged second message first.
  Bytes forged = reply.second_message;
  forged[5] ^= 1;
  EXPECT_EQ(finish_link_handshake(start.state, forged).error(), LinkError::kHandshake);
  auto mine = finish_link_handshake(start.state, reply.second_message).value();
  EXPECT_EQ(mine.handshake_hash, reply.handshake_hash);

  // A forged transport message is dropped; the genuine next one reads.
  Bytes ct = link_encrypt(reply.transport, Bytes{0x03}).value();
  Bytes bad = ct;
  bad[0] ^= 1;
  EXPECT_EQ(link_decrypt(mine.transport, bad).error(), LinkError::kTransport);
  EXPECT_EQ(plain(link_decrypt(mine.transport, ct).value()), Bytes{0x03});
  // The same message again is a replay under the next nonce.
  EXPECT_EQ(link_decrypt(mine.transport, ct).error(), LinkError::kTransport);
}

TEST(LinkHandshake, TwoAnswersToOneCodeGiveDifferentSessions) {
  const LinkPsk psk = psk_of(9);
  auto start = link_handshake_initiator(psk).value();
  auto first = link_handshake_responder(psk, start.first_message).value();
  auto second = link_handshake_responder(psk, start.first_message).value();
  EXPECT_NE(first.handshake_hash, second.handshake_hash) << "fresh responder ephemeral each time";
  auto mine = finish_link_handshake(start.state, second.second_message).value();
  EXPECT_EQ(mine.handshake_hash, second.handshake_hash);
}

}  // namespace
}  // namespace orv::linking
