/*
 * Pins the exact bytes of control frames, the size cap in both directions, strict reply decoding,
 * and the address and error helpers of the client. Frames go through a MemoryStream, so no network
 * is involved; addresses are built from literals and compared as text. Most tests run a table of
 * cases, with SCOPED_TRACE naming the one that failed.
 */
#include "core/calls/sfu_frames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "core/calls/sfu_client.h"

namespace orv::calls {
namespace {

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    if (!out.empty()) out += ' ';
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

TEST(SfuFrames, SubscribeIsNineKnownBytes) {
  MemoryStream stream;
  records::SfuFrame frame;
  frame.v = records::sfu_frame::Subscribe{7, records::MediaKind::kKind1, 0};
  ASSERT_TRUE(send_sfu_frame(stream, frame));
  // The length 5, then the body: version 1, variant 1 for Subscribe, slot 7, kind 1, option 0. A
  // change in any of these breaks the agreement with the server, not just this test.
  EXPECT_EQ(hex(stream.bytes()), "05 00 00 00 01 01 07 01 00");
}

TEST(SfuFrames, UnsubscribeRoundTrips) {
  MemoryStream stream;
  records::SfuFrame unsub;
  unsub.v = records::sfu_frame::Unsubscribe{300, records::MediaKind::kKind2};
  ASSERT_TRUE(send_sfu_frame(stream, unsub));
  // 300 is a two-byte varint.
  EXPECT_EQ(hex(stream.bytes()), "05 00 00 00 01 02 ac 02 02");
  auto body = read_sfu_frame(stream);
  ASSERT_TRUE(body);
  auto back = records::decode_versioned<records::SfuFrame>(*body);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<records::sfu_frame::Unsubscribe>(back->v).id, 300u);
}

TEST(SfuFrames, BodyCapIsCheckedBeforeAnyByteIsWritten) {
  {
    MemoryStream stream;
    // A body of exactly the cap must still pass; the next block goes one byte over.
    const Bytes body(kMaxSfuFrameBody, 0x5A);
    ASSERT_TRUE(write_frame_body(stream, body));
    ASSERT_EQ(stream.bytes().size(), 4 + body.size());
    EXPECT_EQ(hex(ByteView(stream.bytes()).first(4)), "00 00 01 00");
    auto back = read_sfu_frame(stream);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, body);
  }
  {
    MemoryStream stream;
    const Bytes body(kMaxSfuFrameBody + 1, 0x5A);
    auto wrote = write_frame_body(stream, body);
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), FrameError::too_large(65537));
    // An empty stream shows that not even the header went out, which is what lets QuicSfuClient
    // keep its stream in use after kTooLarge.
    EXPECT_TRUE(stream.bytes().empty());
  }
}

TEST(SfuFrames, ReadRefusesAnOversizeLengthWithoutReadingTheBody) {
  MemoryStream stream;
  const Bytes header = {0x01, 0x00, 0x01, 0x00};  // 65,537
  ASSERT_TRUE(stream.write(header));
  // Bytes are there to be read, so the final position of 4 proves that the reader stopped by
  // choice after the header and not for lack of data.
  ASSERT_TRUE(stream.write(Bytes(16, 0)));
  auto got = read_sfu_frame(stream);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FrameError::too_large(65537));
  EXPECT_EQ(stream.read_pos(), 4u);
}

TEST(SfuFrames, ShortStreamsAreIo) {
  struct Case {
    const char* why;
    Bytes bytes;
  };
  // The second case ends inside the header, the third inside the body: it promises three bytes and
  // holds two. Neither may come back as a shorter frame.
  const Case cases[] = {
      {"no bytes", {}},
      {"half a length", {0x02, 0x00}},
      {"body shorter than its length", {0x03, 0x00, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MemoryStream stream;
    ASSERT_TRUE(stream.write(c.bytes));
    auto got = read_sfu_frame(stream);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FrameError::Kind::kIo);
  }
}

TEST(SfuFrames, RepliesDecodeStrictly) {
  struct Case {
    const char* why;
    Bytes body;
    std::string want;
  };
  // Each body is version, variant, value. 0x2A is slot 42, while 0x80 has its continuation bit set
  // and no byte after it, so the slot is cut short. One byte left over after a valid Welcome is
  // malformed too.
  const Case cases[] = {
      {"Welcome", {0x01, 0x00, 0x2A}, "welcome 42"},
      {"Refused 2", {0x01, 0x01, 0x02}, "refused 2"},
      {"empty", {}, "Empty"},
      {"version 2", {0x02, 0x00, 0x2A}, "UnsupportedVersion(2)"},
      {"Welcome plus a byte", {0x01, 0x00, 0x2A, 0x00}, "Malformed"},
      {"reason 3 is no reason", {0x01, 0x01, 0x03}, "Malformed"},
      {"unknown variant", {0x01, 0x02, 0x00}, "Malformed"},
      {"truncated slot", {0x01, 0x00, 0x80}, "Malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto reply = decode_sfu_reply(c.body);
    std::string got;
    if (!reply) {
      got = records::to_string(reply.error());
    } else if (const auto* id = std::get_if<records::sfu_reply::Id>(&reply->v)) {
      got = "welcome " + std::to_string(id->id);
    } else {
      got = "refused " + std::to_string(static_cast<uint32_t>(
                             std::get<records::sfu_reply::Media>(reply->v).media));
    }
    EXPECT_EQ(got, c.want);
  }
}

transport::quic::Sockaddr v4(const char* ip, uint16_t port) {
  transport::quic::Sockaddr s;
  auto* sin = reinterpret_cast<sockaddr_in*>(&s.storage);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin->sin_addr);
  s.len = sizeof(sockaddr_in);
  return s;
}

transport::quic::Sockaddr v6(const char* ip, uint16_t port, uint32_t scope = 0) {
  transport::quic::Sockaddr s;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_scope_id = scope;
  inet_pton(AF_INET6, ip, &sin6->sin6_addr);
  s.len = sizeof(sockaddr_in6);
  return s;
}

// Writes a scope only when it is not 0, and IPv6 addresses without brackets, so the text serves
// for comparing and is not input for split_host_port.
std::string show(const std::vector<transport::quic::Sockaddr>& list) {
  std::string out;
  for (const auto& a : list) {
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    uint32_t scope = 0;
    if (a.family() == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&a.storage);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      port = ntohs(sin->sin_port);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      port = ntohs(sin6->sin6_port);
      scope = sin6->sin6_scope_id;
    }
    if (!out.empty()) out += ", ";
    out += std::string(text) + ":" + std::to_string(port);
    if (scope != 0) out += "%" + std::to_string(scope);
  }
  return out;
}

TEST(SfuAddresses, OrderPutsIpv4FirstStablyAndDropsAdjacentRepeats) {
  struct Case {
    const char* why;
    std::vector<transport::quic::Sockaddr> in;
    std::string want;
  };
  // In "repeats meet once sorted" the equal IPv4 entries are apart in the input and become
  // neighbours only when the IPv6 one moves behind them, so the case fails if duplicates are
  // dropped before sorting.
  const Case cases[] = {
      {"v6 before v4 is swapped", {v6("::1", 5), v4("127.0.0.1", 5)}, "127.0.0.1:5, ::1:5"},
      {"order kept within a family",
       {v6("::2", 1), v4("10.0.0.2", 1), v6("::1", 1), v4("10.0.0.1", 1)},
       "10.0.0.2:1, 10.0.0.1:1, ::2:1, ::1:1"},
      {"a repeat right after is dropped", {v4("127.0.0.1", 5), v4("127.0.0.1", 5)}, "127.0.0.1:5"},
      {"another port is another address",
       {v4("127.0.0.1", 5), v4("127.0.0.1", 6)},
       "127.0.0.1:5, 127.0.0.1:6"},
      {"another scope is another address",
       {v6("fe80::1", 5, 1), v6("fe80::1", 5, 2)},
       "fe80::1:5%1, fe80::1:5%2"},
      {"repeats meet once sorted",
       {v4("127.0.0.1", 5), v6("::1", 5), v4("127.0.0.1", 5)},
       "127.0.0.1:5, ::1:5"},
      {"nothing stays nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(show(order_sfu_addresses(c.in)), c.want);
  }
}

TEST(SfuAddresses, SplitHostPort) {
  struct Case {
    const char* text;
    std::string want;  // "host|port" or "none"
  };
  // The ports 65535, 65536 and 0 sit on either side of the allowed range. "host:44a" makes sure a
  // number followed by other text is not accepted as 44.
  const Case cases[] = {
      {"sfu.example:4433", "sfu.example|4433"},
      {"127.0.0.1:1", "127.0.0.1|1"},
      {"[::1]:65535", "::1|65535"},
      {"::1:4433", "none"},  // brackets needed
      {"host", "none"},
      {"host:", "none"},
      {":4433", "none"},
      {"host:0", "none"},
      {"host:65536", "none"},
      {"host:44a", "none"},
      {"[::1]4433", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = split_host_port(c.text);
    EXPECT_EQ(got ? got->first + "|" + std::to_string(got->second) : "none", c.want);
  }
}

TEST(SfuErrors, OnlyARefusalIsNotPermitted) {
  // One error of each kind. A kind added to SfuError has to be added here by hand, since nothing
  // ties this list to the enum.
  const SfuError all[] = {SfuError::tls("x"),
                          SfuError::io("x"),
                          SfuError::connect(),
                          SfuError::connection(),
                          SfuError::frame_error(FrameError::too_large(1)),
                          SfuError::record_error(records::RecordError::empty()),
                          SfuError::refused(1),
                          SfuError::timed_out()};
  for (const SfuError& e : all) {
    SCOPED_TRACE(to_string(e));
    EXPECT_EQ(engine_error_from_media(e), e.kind == SfuError::Kind::kRefused
                                              ? records::EngineError::not_permitted()
                                              : records::EngineError::relay_unreachable());
  }
}

}  // namespace
}  // namespace orv::calls
