/*
 * Checks the mailbox helpers and the error mapping against tables of literal inputs and results.
 * Times and cursors are passed in as plain numbers, so no test sleeps, reads a clock or talks to a
 * relay.
 */
#include "core/linking/mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::linking {
namespace {

TEST(LinkMessages, NextAboveTheCursor) {
  auto m = [](std::vector<uint64_t> seqs) {
    std::vector<relay::LinkMessage> out;
    // The second field gets one byte derived from the number; the assertions below look only at
    // the number.
    for (auto s : seqs) out.push_back({s, {static_cast<uint8_t>(s)}});
    return out;
  };
  struct Case {
    const char* why;
    std::vector<relay::LinkMessage> msgs;
    uint64_t cursor;
    std::optional<uint64_t> want;  // the chosen message's number
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0, std::nullopt},
      {"only at or below the cursor", m({1, 2}), 2, std::nullopt},
      {"4 and 3 above 2: 3 first", m({4, 3}), 2, 3},
      {"old ones mixed in", m({1, 5, 2, 7}), 2, 5},
      {"the first read", m({1}), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto i = next_link_message(c.msgs, c.cursor);
    // This must be an ASSERT: once both sides agree on having a value, the dereference of want
    // below is valid whenever i is set.
    ASSERT_EQ(i.has_value(), c.want.has_value());
    if (i) {
      EXPECT_EQ(c.msgs[*i].sequence, *c.want);
    }
  }
}

TEST(LinkWait, ExpiryAndGivingUp) {
  struct Case {
    const char* why;
    uint64_t now, created, began;
    LinkWaitOutcome want;
  };
  const uint64_t t = 1'700'000'000'000;
  // Both limits are strict, so each is tried at the exact value and one millisecond beyond. The
  // rows on giving up set created to t + 100,000, which keeps the code's age near 50,000 ms and
  // leaves only the waiting limit to decide. At t + 200,000 both limits are passed, and expiry is
  // tested first.
  const std::vector<Case> cases = {
      {"fresh", t + 10, t, t, LinkWaitOutcome::kKeepWaiting},
      {"exactly 120,000 ms old", t + 120'000, t, t, LinkWaitOutcome::kKeepWaiting},
      {"120,001 ms old", t + 120'001, t, t, LinkWaitOutcome::kExpired},
      {"expiry wins over giving up", t + 200'000, t, t, LinkWaitOutcome::kExpired},
      {"waited exactly 150,000 ms", t + 150'000, t + 100'000, t, LinkWaitOutcome::kKeepWaiting},
      {"waited 150,001 ms on a young code", t + 150'001, t + 100'000, t, LinkWaitOutcome::kGaveUp},
      {"clock behind both", t - 5, t, t, LinkWaitOutcome::kKeepWaiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(link_wait_outcome(c.now, c.created, c.began), c.want);
  }
  std::vector<uint32_t> delays = {kFirstLinkReadDelayMs};
  // Six steps from 20 reach the cap and stay there: 160 is below 200 and doubles to 320, while 320
  // is not and becomes 400.
  for (int i = 0; i < 6; ++i) delays.push_back(next_link_read_delay(delays.back()));
  EXPECT_EQ(delays, (std::vector<uint32_t>{20, 40, 80, 160, 320, 400, 400}));
  EXPECT_EQ(link_role_letter(LinkRole::kA), "a");
  EXPECT_EQ(link_role_letter(LinkRole::kB), "b");
}

TEST(LinkPossession, MessageLayout) {
  LinkHandshakeHash h;
  // Each hash byte equals its index, so a shifted or reordered copy shows up in the hex below.
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
  Bytes msg = link_possession_message(h, Bytes{0xC0, 0xDE});
  EXPECT_EQ(msg.size(), 25u + 32u + 1u + 2u);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 25), "orvane/v1/link-possession");
  EXPECT_EQ(hex_encode(ByteView(msg).subspan(25)),
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f" "01" "c0de");
}

TEST(LinkError, EngineErrors) {
  struct Case {
    LinkError e;
    const char* code;
  };
  const std::vector<Case> cases = {
      {LinkError::kBadCode, "invalid_input"},  {LinkError::kRng, "crypto"},
      {LinkError::kHandshake, "link_failed"},  {LinkError::kTransport, "link_failed"},
      {LinkError::kBadAnnouncement, "link_failed"}, {LinkError::kMalformed, "link_failed"},
      {LinkError::kTooLarge, "link_bundle_too_large"}, {LinkError::kBadProof, "link_failed"},
  };
  for (const auto& c : cases) {
    // Naming the kind in the trace also runs link_error_name for every enumerator, though its
    // result is not compared.
    SCOPED_TRACE(link_error_name(c.e));
    EXPECT_EQ(link_engine_error(c.e).code(), c.code);
  }
  EXPECT_EQ(link_engine_error(LinkError::kBadCode).field(), "pairing code");
  // Pins the last enumerator's number, so inserting a kind before it without explicit values would
  // be noticed.
  EXPECT_EQ(static_cast<int>(LinkError::kBadProof), 7);
}

}  // namespace
}  // namespace orv::linking
