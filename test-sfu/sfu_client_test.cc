// The call-server client against the test call server on loopback.
#include "core/calls/sfu_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/crypto/ed25519.h"
#include "core/records/signed.h"
#include "test-sfu/test_sfu.h"

namespace orv::test_sfu {
namespace {

using calls::SfuError;
using calls::SfuLimits;
using transport::quic::Sockaddr;
using namespace std::chrono_literals;

// Every byte of the seed is fill, so a given fill yields the same key pair on each run: 7 gives
// the relay key of the fixture, 8 a stranger's key.
crypto::Ed25519KeyPair key_pair(uint8_t fill) {
  crypto::Ed25519Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.data()[i] = fill;
  return crypto::Ed25519KeyPair::from_seed(seed);
}

// Server clock and token expiries are both set from this fixed instant, so whether a token has
// expired never depends on the real time.
constexpr uint64_t kNowMs = 1'700'000'000'000;

// FixedResolver answers with the addresses it was given.
class FixedResolver final : public calls::Resolver {
 public:
  explicit FixedResolver(std::vector<Sockaddr> a) : a_(std::move(a)) {}
  // The address text is ignored, which is why tests can pass "x:1". Order, repeats and an empty
  // list reach connect_sfu exactly as the test gave them.
  Result<std::vector<Sockaddr>, SfuError> resolve(std::string_view) const override { return a_; }

 private:
  std::vector<Sockaddr> a_;
};

// Needs text that stands for exactly one address, such as the loopback address a test server
// reports.
Sockaddr resolve_one(const std::string& addr) {
  auto got = calls::system_resolver().resolve(addr);
  EXPECT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  return got->front();
}

// SilentPort is a UDP socket on 127.0.0.1 that nobody reads: a server
// that never answers.
class SilentPort {
 public:
  SilentPort() {
    // The socket stays open for the object's lifetime. With no socket on the port, the system
    // could report it unreachable and the client might fail at once instead of waiting.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // The port in sin was left 0, so bind picked a free one. getsockname writes it back into sin,
    // and only then is sin worth copying to addr_.
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    std::memcpy(&addr_.storage, &sin, sizeof sin);
    addr_.len = sizeof sin;
  }
  ~SilentPort() { ::close(fd_); }
  const Sockaddr& addr() const { return addr_; }

 private:
  int fd_ = -1;
  Sockaddr addr_;
};

// Each test gets a fresh server that accepts tokens signed by relay_ and reads its time from
// clock_. Tests needing a second server start it with start_sfu, which gives it the same relay id
// and clock but a different certificate.
class SfuClientTest : public ::testing::Test {
 protected:
  void SetUp() override { sfu_ = start_sfu(); }

  std::unique_ptr<TestSfu> start_sfu(std::string alpn = "orvane-sfu/1") {
    Options o;
    o.relay_id = relay_.public_key();
    o.clock = &clock_;
    o.alpn = std::move(alpn);
    auto s = TestSfu::start(o);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return std::move(*s);
  }

  // A null signer means relay_. With another signer the token still names relay_ as its relay, so
  // the signature is the only thing wrong with it. The default expiry is one minute after the
  // clock's time.
  records::SignedRoomToken token(uint64_t slot, uint64_t expiry = kNowMs + 60'000,
                                 const crypto::Ed25519KeyPair* signer = nullptr) {
    records::RoomToken t;
    t.relay_id = relay_.public_key();
    t.room = room_;
    t.slot = slot;
    t.value_1 = 0xA1B2C3D4;
    t.value_5 = expiry;
    return records::sign_record(records::label::kRoomToken, t,
                                signer != nullptr ? *signer : relay_);
  }

  // The returned handle owns the connection: a caller that drops it closes the connection and so
  // gives up the slot.
  Result<std::shared_ptr<calls::SfuClient>, SfuError> connect(const TestSfu& sfu,
                                                              const records::SignedRoomToken& t,
                                                              SfuLimits limits = {}) {
    return calls::connect_sfu(sfu.addr(), sfu.cert_der(), t, {}, limits);
  }

  // Flattens success and failure into one text so that case tables can compare both: slot 11 gives
  // "Welcome(11)", a refusal for reason 1 gives "Refused(1)".
  static std::string outcome(const Result<std::shared_ptr<calls::SfuClient>, SfuError>& r) {
    return r ? "Welcome(" + std::to_string((*r)->slot()) + ")" : calls::to_string(r.error());
  }

  crypto::Ed25519KeyPair relay_ = key_pair(7);
  TestClock clock_{kNowMs};
  records::Id16 room_{0x42, 0x01};
  // Declared last so that it is destroyed first: the server holds a pointer to clock_, which must
  // still exist while the server shuts down.
  std::unique_ptr<TestSfu> sfu_;
};

Bytes wire(const records::SignedRoomToken& t) {
  records::CompactWriter w;
  t.encode(w);
  return std::move(w).take();
}

TEST_F(SfuClientTest, WelcomeCarriesTheTokenSlotAndTheServerGetsTheTokenWhole) {
  std::vector<std::string> addrs = {sfu_->addr()};
  if (sfu_->addr_v6()) {
    addrs.push_back(*sfu_->addr_v6());
  } else {
    std::cout << "::1 did not bind here; the IPv6 case is skipped\n";
  }
  // The client of one round is dropped as the round ends, but the server may notice later. A new
  // slot per address (11, then 12) keeps the second join from being refused as already held.
  uint64_t slot = 11;
  for (const std::string& addr : addrs) {
    SCOPED_TRACE(addr);
    const auto t = token(slot);
    auto client = calls::connect_sfu(addr, sfu_->cert_der(), t, {});
    ASSERT_EQ(outcome(client), "Welcome(" + std::to_string(slot) + ")");
    ASSERT_FALSE(sfu_->tokens().empty());
    EXPECT_EQ(sfu_->tokens().back(), wire(t));
    EXPECT_EQ(sfu_->live_slots(room_).count(slot), 1u);
    ++slot;
  }
}

TEST_F(SfuClientTest, SubscriptionsReachTheServerInOrder) {
  auto client = connect(*sfu_, token(3));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->subscribe(9, records::MediaKind::kKind0));
  ASSERT_TRUE((*client)->subscribe(9, records::MediaKind::kKind2));
  ASSERT_TRUE((*client)->subscribe(10, records::MediaKind::kKind1));
  ASSERT_TRUE((*client)->unsubscribe(9, records::MediaKind::kKind0));
  // A send can return before the server has handled it, so wait for all five entries, the join and
  // four requests, before comparing.
  ASSERT_TRUE(sfu_->wait_for([](const TestSfu& s) { return s.log().size() == 5; }));
  EXPECT_EQ(sfu_->log(), (std::vector<std::string>{"join 3", "subscribe 9 0 0", "subscribe 9 2 0",
                                                   "subscribe 10 1 0", "unsubscribe 9 0"}));
  EXPECT_EQ(
      sfu_->subscriptions(room_, 3),
      (std::set<Subscription>{{9, records::MediaKind::kKind2}, {10, records::MediaKind::kKind1}}));
}

TEST_F(SfuClientTest, RefusalsCarryTheServersReason) {
  const auto other = key_pair(8);
  // Keeps slot 5 occupied while the table runs; the second case depends on it.
  auto holder = connect(*sfu_, token(5));
  ASSERT_TRUE(holder);
  struct Case {
    const char* why;
    records::SignedRoomToken token;
    std::string want;
  };
  // The expiry cases pin the boundary: kNowMs - 1 is refused and kNowMs is admitted, so a token is
  // valid through its expiry millisecond. Slot 6 can be reused because the earlier cases with it
  // are refused and never occupy it.
  const Case cases[] = {
      {"signed by another key", token(6, kNowMs + 1000, &other), "Refused(0)"},
      {"slot held by a live connection", token(5), "Refused(1)"},
      {"expired", token(6, kNowMs - 1), "Refused(2)"},
      {"expiring right now is still valid", token(6, kNowMs), "Welcome(6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(connect(*sfu_, c.token)), c.want);
  }
  // Closing the holder frees its slot.
  holder->reset();
  // The server learns of the close asynchronously. Joining again before it has freed slot 5 would
  // give "Refused(1)".
  ASSERT_TRUE(sfu_->wait_for([&](const TestSfu& s) { return s.live_slots(room_).count(5) == 0; }));
  EXPECT_EQ(outcome(connect(*sfu_, token(5))), "Welcome(5)");
}

TEST_F(SfuClientTest, RawRepliesAreDecodedStrictly) {
  // Builds a frame: the body length in four bytes, lowest first, then the body. The body 01 00 05
  // becomes 03 00 00 00 01 00 05.
  auto framed = [](Bytes body) {
    Bytes out = {static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8),
                 static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // 65,536 bytes is the largest body allowed. Reaching the "Malformed" verdict proves the length
  // check let it through, whereas 65,537 (01 00 01 00) must be rejected from the length alone,
  // since no body follows.
  Bytes whole(65'536, 0);
  whole[0] = 0x01;  // a versioned Welcome of slot 0, then bytes over
  struct Case {
    const char* why;
    Bytes raw;
    std::string want;
  };
  const Case cases[] = {
      {"length over the cap, no body", {0x01, 0x00, 0x01, 0x00}, "Frame TooLarge(65537)"},
      {"a body of exactly the cap is read whole", framed(whole), "Record Malformed"},
      {"empty body", framed({}), "Record Empty"},
      {"version 2", framed({0x02, 0x00, 0x05}), "Record UnsupportedVersion(2)"},
      {"Welcome plus one byte", framed({0x01, 0x00, 0x05, 0x00}), "Record Malformed"},
      {"Refused with reason 3", framed({0x01, 0x01, 0x03}), "Record Malformed"},
  };
  uint64_t slot = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fault f;
    f.kind = Fault::Kind::kRawReply;
    f.raw = c.raw;
    // Armed before connecting and for one connection only, so each case gets its own reply.
    sfu_->fault_next(1, f);
    EXPECT_EQ(outcome(connect(*sfu_, token(slot++))), c.want);
  }
}

TEST_F(SfuClientTest, PinnedCertificateMustMatchEveryByte) {
  const Bytes& der = sfu_->cert_der();
  // The server's certificate names "sfu.test", not the "localhost" the
  // client asks for: only the pin counts.
  const std::string cn = "sfu.test";
  EXPECT_NE(std::search(der.begin(), der.end(), cn.begin(), cn.end()), der.end());
  struct Case {
    const char* why;
    Bytes pin;
    std::string want;
  };
  // One flipped bit keeps the length equal, while the longer pin contains the whole certificate as
  // a prefix. Together they catch a comparison that skips bytes or stops at the shorter length.
  Bytes flipped = der;
  flipped[flipped.size() / 2] ^= 0x01;
  Bytes longer = der;
  longer.push_back(0);
  const Case cases[] = {
      {"one byte off", flipped, "Connection"},
      {"one byte longer", longer, "Connection"},
      {"the same bytes", der, "Welcome(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(outcome(calls::connect_sfu(sfu_->addr(), c.pin, token(1), {})), c.want);
  }
}

TEST_F(SfuClientTest, AServerOfAnotherProtocolIsRefused) {
  // The pin and token are both right for this server, so the protocol name is the only mismatch.
  // It fails the handshake, before a join could be answered.
  auto other = start_sfu("orvane-sfu/2");
  EXPECT_EQ(outcome(connect(*other, token(1))), "Connection");
  EXPECT_EQ(other->connection_count(), 0u);
}

TEST_F(SfuClientTest, ARefusalEndsTheAddressListAtOnce) {
  auto second = start_sfu();
  Fault refuse;
  refuse.kind = Fault::Kind::kRefuse;
  refuse.reason = 1;
  sfu_->fault_next(1, refuse);
  FixedResolver resolver({resolve_one(sfu_->addr()), resolve_one(second->addr())});
  // A refusal is the server's final answer, unlike a connection failure, so the client must return
  // it without trying the second address.
  auto got = calls::connect_sfu("sfu.test:1", sfu_->cert_der(), token(1), {}, {}, resolver);
  EXPECT_EQ(outcome(got), "Refused(1)");
  EXPECT_EQ(second->connection_count(), 0u);
}

TEST_F(SfuClientTest, OtherFailuresMoveOnToTheNextAddress) {
  // The two servers hold different certificates; the first address fails
  // the pin and the second answers.
  auto second = start_sfu();
  FixedResolver resolver({resolve_one(sfu_->addr()), resolve_one(second->addr())});
  auto got = calls::connect_sfu("sfu.test:1", second->cert_der(), token(4), {}, {}, resolver);
  EXPECT_EQ(outcome(got), "Welcome(4)");
}

TEST_F(SfuClientTest, IPv4IsTriedBeforeIPv6) {
  if (!sfu_->addr_v6()) GTEST_SKIP() << "::1 did not bind here";
  // One server on both families, the IPv6 address listed first.
  FixedResolver resolver({resolve_one(*sfu_->addr_v6()), resolve_one(sfu_->addr())});
  EXPECT_EQ(outcome(calls::connect_sfu("x:1", sfu_->cert_der(), token(1), {}, {}, resolver)),
            "Welcome(1)");
  // A single entry shows that the IPv6 address was not connected to first, although the resolver
  // listed it first.
  EXPECT_EQ(sfu_->connection_families(), std::vector<int>{AF_INET});
}

TEST_F(SfuClientTest, ARepeatedAddressIsTriedOnce) {
  Fault garbage;
  garbage.kind = Fault::Kind::kRawReply;
  // A frame of length 1 whose body is the unsupported version 2. This is not a refusal, so the
  // client would go on to a further address if it saw one.
  garbage.raw = {0x01, 0x00, 0x00, 0x00, 0x02};
  // Armed for two connections though one is expected: a second attempt would get the same reply,
  // and the count below would expose it.
  sfu_->fault_next(2, garbage);
  const Sockaddr a = resolve_one(sfu_->addr());
  FixedResolver resolver({a, a});
  EXPECT_EQ(outcome(calls::connect_sfu("x:1", sfu_->cert_der(), token(1), {}, {}, resolver)),
            "Record UnsupportedVersion(2)");
  EXPECT_EQ(sfu_->connection_count(), 1u);
}

TEST_F(SfuClientTest, NoAddressIsTheResolvedToNothingError) {
  FixedResolver resolver({});
  EXPECT_EQ(outcome(calls::connect_sfu("x:1", sfu_->cert_der(), token(1), {}, {}, resolver)),
            "Io(the SFU address resolved to nothing)");
}

TEST_F(SfuClientTest, ASilentFirstAddressIsAbandonedAtTheAttemptLimit) {
  SilentPort silent;
  FixedResolver resolver({silent.addr(), resolve_one(sfu_->addr())});
  SfuLimits limits;
  // Limits the time spent on one address, so the client still gets to the working server behind
  // the silent one.
  limits.attempt = 300ms;
  EXPECT_EQ(outcome(calls::connect_sfu("x:1", sfu_->cert_der(), token(2), {}, limits, resolver)),
            "Welcome(2)");
}

TEST_F(SfuClientTest, ASingleSilentAddressTimesOutAtTheHandshakeLimit) {
  SilentPort silent;
  FixedResolver resolver({silent.addr()});
  SfuLimits limits;
  limits.handshake = 300ms;
  EXPECT_EQ(outcome(calls::connect_sfu("x:1", sfu_->cert_der(), token(2), {}, limits, resolver)),
            "TimedOut");
}

TEST_F(SfuClientTest, AnUnansweredJoinTimesOutAtTheReplyLimit) {
  Fault silent;
  silent.kind = Fault::Kind::kSilent;
  sfu_->fault_next(1, silent);
  SfuLimits limits;
  limits.reply = 300ms;
  EXPECT_EQ(outcome(connect(*sfu_, token(2), limits)), "TimedOut");
  // Released only after the outcome is checked, so the server stays silent for the whole wait.
  sfu_->release();
}

TEST_F(SfuClientTest, DroppingTheLastHandleClosesTheServersConnection) {
  auto client = connect(*sfu_, token(8));
  ASSERT_TRUE(client);
  std::shared_ptr<calls::SfuClient> second_handle = *client;
  client->reset();
  // One of two handles is gone, yet the connection must remain; it closes only with the last one.
  EXPECT_EQ(sfu_->live_count(), 1u);
  second_handle.reset();
  EXPECT_TRUE(sfu_->wait_for([](const TestSfu& s) { return s.live_count() == 0; }));
}

TEST_F(SfuClientTest, AServerThatClosesAfterWelcomeFiresClosedAndLaterSendsFail) {
  Fault close;
  close.kind = Fault::Kind::kCloseAfterWelcome;
  sfu_->fault_next(1, close);
  auto client = connect(*sfu_, token(8));
  ASSERT_TRUE(client);
  // The observer is taken before the flag is read, so a close that lands between the read and the
  // wait is still noticed. The 120 seconds only bound a hang.
  auto observer = (*client)->closed().observe();
  if (!(*client)->closed().get()) {
    auto changed = observer.wait_changed(conc::deadline_after(120s));
    ASSERT_TRUE(changed);
  }
  EXPECT_TRUE((*client)->closed().get());
  // Sending twice shows that the failure is lasting and stays the same kind of error.
  for (int i = 0; i < 2; ++i) {
    auto sent = (*client)->subscribe(1, records::MediaKind::kKind0);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, SfuError::Kind::kFrame);
    EXPECT_EQ(sent.error().frame.kind, calls::FrameError::Kind::kIo);
  }
}

TEST_F(SfuClientTest, AStalledServerCannotHoldASendForEver) {
  Fault stall;
  stall.kind = Fault::Kind::kStallAfterWelcome;
  sfu_->fault_next(1, stall);
  SfuLimits limits;
  limits.write = 300ms;
  auto client = connect(*sfu_, token(8), limits);
  ASSERT_TRUE(client);
  // Nothing is read, so the server's window and the client's send buffer
  // fill up (a few megabytes at most), and then a send gives up.
  std::optional<SfuError> first;
  // The bound only ends the loop if no send ever fails; the check after it then reports that.
  for (uint64_t i = 0; i < 2'000'000 && !first; ++i) {
    auto sent = (*client)->subscribe(i, records::MediaKind::kKind0);
    if (!sent) first = sent.error();
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(calls::to_string(*first), "TimedOut");
  // A timed-out send ends the client as a whole. Later sends therefore fail with a frame error,
  // not with another timeout.
  EXPECT_TRUE((*client)->closed().get());
  auto later = (*client)->subscribe(1, records::MediaKind::kKind0);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, SfuError::Kind::kFrame);
  sfu_->release();
}

}  // namespace
}  // namespace orv::test_sfu
