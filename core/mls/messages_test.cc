/*
 * Turns test vectors into the structures of messages.h and back, and expects the same bytes out as
 * went in. One table pairs each JSON field name with a function that decodes and re-encodes it,
 * and the round-trip and truncation tests both loop over that table. Small box types give bare
 * lists and untyped proposal bodies the encode and decode members that the generic helpers work
 * with. The last test uses short handwritten inputs instead of the vectors.
 */
#include "core/mls/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/mls/internal/vector_util.h"

namespace orv::mls {
namespace {

using testing::hx;

// Codec round-trips one field of messages.json through its structure.
using RoundTrip = std::function<Result<Bytes, Error>(ByteView)>;

template <typename T>
RoundTrip via() {
  // ORV_TRY hands a decoding error back as the lambda's own result, so the tests can tell a
  // refusal from a success without knowing T.
  return [](ByteView in) -> Result<Bytes, Error> {
    T v = ORV_TRY(decode_all<T>(in));
    return encode_one(v);
  };
}

// Wrappers for the fields that are bare lists or bodies without a struct.
struct NodeListBox {
  NodeList nodes;
  void encode(Writer& w) const { encode_node_list(w, nodes); }
  static Result<NodeListBox, Error> decode(Reader& r) { return NodeListBox{ORV_TRY(decode_node_list(r))}; }
};
struct ExtensionsBox {
  Extensions e;
  void encode(Writer& w) const { encode_extensions(w, e); }
  static Result<ExtensionsBox, Error> decode(Reader& r) { return ExtensionsBox{ORV_TRY(decode_extensions(r))}; }
};
// The type is a template argument because a body's bytes do not carry it and decode(Reader&) has
// no parameter for it.
template <ProposalType kType>
struct ProposalBody {
  Proposal p;
  void encode(Writer& w) const { p.encode_body(w); }
  static Result<ProposalBody, Error> decode(Reader& r) { return ProposalBody{ORV_TRY(Proposal::decode_body(r, kType))}; }
};

const std::vector<std::pair<std::string, RoundTrip>>& fields() {
  // Built once, on the first call. The names double as JSON keys, so they must match the vector
  // file exactly.
  static const std::vector<std::pair<std::string, RoundTrip>> kFields = {
      {"mls_welcome", via<MlsMessage>()},
      {"mls_group_info", via<MlsMessage>()},
      {"mls_key_package", via<MlsMessage>()},
      {"ratchet_tree", via<NodeListBox>()},
      {"group_secrets", via<GroupSecrets>()},
      {"add_proposal", via<ProposalBody<ProposalType::kAdd>>()},
      {"update_proposal", via<ProposalBody<ProposalType::kUpdate>>()},
      {"remove_proposal", via<ProposalBody<ProposalType::kRemove>>()},
      {"pre_shared_key_proposal", via<ProposalBody<ProposalType::kPreSharedKey>>()},
      {"re_init_proposal", via<ProposalBody<ProposalType::kReInit>>()},
      {"external_init_proposal", via<ProposalBody<ProposalType::kExternalInit>>()},
      {"group_context_extensions_proposal", via<ProposalBody<ProposalType::kGroupContextExtensions>>()},
      {"commit", via<Commit>()},
      {"public_message_application", via<MlsMessage>()},
      {"public_message_proposal", via<MlsMessage>()},
      {"public_message_commit", via<MlsMessage>()},
      {"private_message", via<MlsMessage>()},
  };
  return kFields;
}

TEST(MessagesTest, EveryStructureRoundTrips) {
  auto cases = orv::testing::read_json("mls/messages.json");
  // Pins the number of cases, so an empty or shortened file fails here instead of letting the
  // loops pass without checking anything.
  ASSERT_EQ(cases.size(), 300u);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const auto& [name, trip] : fields()) {
      SCOPED_TRACE("case " + std::to_string(i) + " " + name);
      Bytes in = hx(cases[i][name]);
      auto out = trip(in);
      ASSERT_TRUE(out.has_value()) << error_name(out.error());
      ASSERT_EQ(hex_encode(*out), hex_encode(in));
    }
  }
}

// Every prefix of a structure is refused, and so is one trailing byte.
TEST(MessagesTest, TruncatedAndTrailingInputIsRefused) {
  auto cases = orv::testing::read_json("mls/messages.json");
  for (const auto& [name, trip] : fields()) {
    SCOPED_TRACE(name);
    Bytes in = hx(cases[0][name]);
    // Starts with the empty input and stops one byte short of the whole, which is the one length
    // that must decode.
    for (size_t len = 0; len < in.size(); ++len) {
      EXPECT_FALSE(trip(ByteView(in).first(len)).has_value()) << "prefix of " << len;
    }
    Bytes longer = in;
    longer.push_back(0);
    EXPECT_FALSE(trip(longer).has_value());
  }
}

TEST(MessagesTest, RefusesUnknownTypesAndVersions) {
  // Each input is two uint16 values, version then wire format: 00010006 is version 1 with wire
  // format 6.
  struct Case {
    const char* hex;
    const char* why;
  } cases[] = {
      {"00020001", "version 2"},
      {"00010006", "wire format 6"},
      {"00010000", "wire format 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(decode_all<MlsMessage>(orv::testing::unhex(c.hex)).has_value());
  }
  // Unknown proposal type: its length cannot be known.
  EXPECT_EQ(decode_all<Proposal>(orv::testing::unhex("000800")).error(), Error::kUnsupported);
  // A node list whose presence byte is 2.
  EXPECT_FALSE(decode_all<NodeListBox>(orv::testing::unhex("0102")).has_value());
  // Extensions naming one type twice.
  EXPECT_FALSE(decode_all<ExtensionsBox>(orv::testing::unhex("06000100000100")).has_value());
  // Same shape as the refused list above: 6 bytes holding two extensions with empty data. Here the
  // types are 1 and 2 instead of 1 and 1, which shows that the repetition is what gets refused.
  EXPECT_TRUE(decode_all<ExtensionsBox>(orv::testing::unhex("06000100000200")).has_value());
}

}  // namespace
}  // namespace orv::mls
