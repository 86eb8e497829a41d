#include "core/servers/derive.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/records/compact.h"
#include "core/records/signing.h"
#include "core/servers/testing/log_builder.h"

namespace orv::servers {
namespace {

using testing::id16;
using testing::key32;
using testing::key_pair;

std::string rep(const char* hex_byte, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hex_byte;
  return s;
}

// The expected ids and heads below were computed once, outside this code,
// with Debian's b3sum 1.2.0 over the bytes printed here, for example
//   echo -n "$AUTHOR$PAYLOAD" | xxd -r -p |
//     b3sum --derive-key "orvane/v1/server-id" --length 16 --no-names
// and the head with the 32 zero bytes, 01 and the signed encoding as input
// under "orvane/v1/server-log".
constexpr const char* kAuthor = "8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c";
constexpr const char* kSignature =
    "b15c0d1928f4a723616edf722618b9167c4779f487e354b66387d15f962fa08a"
    "5b3a611355f4d49a71962bcf20f8d2132692ae01793df724eed506e4aa385d0b";
constexpr const char* kServerId = "89d1e45974a7fb01624cc1b064141a00";
constexpr const char* kFirstHead = "45ecd1765c190cdefdfabb7a2812857b6e81fd17477e72725ed8a93dfe9579ef";
constexpr const char* kChannelOfSeed09 = "97584db347267efae461ef91bd9944bb";
constexpr const char* kInviteId = "49a8ca4211f23aef56578c32cc6d7fcddb34428dc13b6f915773ebafdd929b1d";

TEST(ServerDeriveTest, KnownAnswersOfAFixedCreate) {
  const auto k = key_pair(1);
  const SignedServerOp create = testing::make_create(k, "Orvane", id16(7));
  // "orvane/v1/server-op", 0x00, server and prev all zero, variant 0, the
  // name and the nonce.
  const std::string body = rep("00", 16) + rep("00", 32) + "00" "06" "4f7276616e65" + rep("07", 16);
  EXPECT_EQ(hex_encode(records::server_op_payload(create.body)),
            "6f7276616e652f76312f7365727665722d6f70" "00" + body);
  EXPECT_EQ(hex_encode(create.signer), kAuthor);
  EXPECT_EQ(hex_encode(create.signature), kSignature);
  EXPECT_EQ(hex_encode(derive_server_id(create)), kServerId);
  EXPECT_EQ(hex_encode(next_server_log_head(Key32{}, create)), kFirstHead);

  auto genesis = server_genesis(create, 0);
  ASSERT_TRUE(genesis.has_value());
  EXPECT_EQ(hex_encode(genesis->id), kServerId);
  EXPECT_EQ(hex_encode(genesis->head), kFirstHead);
}

TEST(ServerDeriveTest, KnownChannelAndInviteIds) {
  const auto k = key_pair(1);
  const Id16 server = derive_server_id(testing::make_create(k));
  EXPECT_EQ(hex_encode(channel_room_id(server, id16(9))), kChannelOfSeed09);

  records::ServerInvite invite{server, key32(3), "https://relay.example", 1700000000000, 5u, id16(4), key32(5)};
  const auto signed_invite = records::sign_server_invite(invite, k);
  EXPECT_EQ(hex_encode(derive_invite_id(signed_invite)), kInviteId);
  // The signature is not part of the id.
  auto resigned = signed_invite;
  resigned.signature.fill(0);
  EXPECT_EQ(hex_encode(derive_invite_id(resigned)), kInviteId);
}

TEST(ServerDeriveTest, SeqIsNotPartOfTheHeadAndSeedsAreScopedByServer) {
  const auto k = key_pair(1);
  const SignedServerOp create = testing::make_create(k);
  const Id16 other_server = derive_server_id(testing::make_create(k, "Orvane", id16(8)));
  EXPECT_NE(other_server, derive_server_id(create)) << "the nonce separates two creations";
  EXPECT_EQ(channel_room_id(derive_server_id(create), id16(1)), channel_room_id(derive_server_id(create), id16(1)));
  EXPECT_NE(channel_room_id(derive_server_id(create), id16(1)), channel_room_id(other_server, id16(1)));
  // The head from the payload a verifier holds equals the one computed
  // from the record.
  EXPECT_EQ(next_server_log_head_from_payload(key32(2), records::server_op_payload(create.body), create),
            next_server_log_head(key32(2), create));
}

TEST(ServerDeriveTest, StoreKeys) {
  const Id16 id = id16(0xAB);
  EXPECT_EQ(hex_encode(id_seq_key(id, 0x0102030405060708)), rep("ab", 16) + "0102030405060708");
  EXPECT_EQ(hex_encode(id_seq_key(id, 0)), rep("ab", 16) + rep("00", 8));
  const auto k0 = id_seq_key(id, 0);
  const auto k1 = id_seq_key(id, 1);
  const auto k256 = id_seq_key(id, 256);
  EXPECT_TRUE(std::lexicographical_compare(k0.begin(), k0.end(), k1.begin(), k1.end()));
  EXPECT_TRUE(std::lexicographical_compare(k1.begin(), k1.end(), k256.begin(), k256.end()));
  // BLAKE3("abc") from b3sum.
  const std::string abc = "abc";
  EXPECT_EQ(hex_encode(id_digest_key(id, as_bytes(abc))),
            rep("ab", 16) + "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(hex_encode(server_member_key(id, key32(0xCD))), rep("ab", 16) + rep("cd", 32));
}

}  // namespace
}  // namespace orv::servers
