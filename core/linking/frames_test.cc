/*
 * Checks the frame codec against fixed bytes, then the cutting and joining of bundles, alone and
 * end to end. Most tests are tables whose expected outcome is a short string: describe renders one
 * decoded frame and feed renders the answers of one assembly to a run of frames. A row can so
 * state a success, an error or a whole sequence in the same way.
 */
#include "core/linking/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::linking {
namespace {

Bytes bytes_of(const SecretBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

// The bytes differ between pieces at the same offset: byte 0 is 0, byte 16,000 is 191 and byte
// 32,000 is 127. With i * 7 alone the pattern would repeat every 256 bytes, pieces 32,000 apart
// would be identical, and swapping them would go unnoticed.
Bytes bundle_of(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Gives the data's length but not its content, so {0x01, 2, 5, 9, 9} becomes "chunk 2/5 of 2". An
// error becomes its name.
std::string describe(const Result<LinkFrame, LinkError>& r) {
  if (!r.has_value()) return link_error_name(r.error());
  switch (r->kind) {
    case LinkFrameKind::kChunk:
      return "chunk " + std::to_string(r->index) + "/" + std::to_string(r->total) + " of " +
             std::to_string(r->data.size());
    case LinkFrameKind::kProofs: return "proofs of " + std::to_string(r->data.size());
    case LinkFrameKind::kDone: return "done";
    case LinkFrameKind::kFailed: return "failed";
  }
  return "?";
}

// Rows sit on both sides of each length rule: a chunk needs three bytes, while done and failed
// take exactly one. Decoding does not compare index with total; that is left to the assembly,
// whose refusals have their own table below.
TEST(LinkFrame, DecodeTable) {
  struct Case {
    const char* why;
    Bytes bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "Malformed"},
      {"tag 0", {0x00}, "Malformed"},
      {"tag 5", {0x05}, "Malformed"},
      {"tag 255", {0xFF, 0, 0}, "Malformed"},
      {"chunk of two bytes", {0x01, 0}, "Malformed"},
      {"chunk with no bytes", {0x01, 0, 1}, "chunk 0/1 of 0"},
      {"chunk", {0x01, 2, 5, 9, 9}, "chunk 2/5 of 2"},
      {"proofs with an empty payload", {0x02}, "proofs of 0"},
      {"proofs", {0x02, 1, 0}, "proofs of 2"},
      {"done", {0x03}, "done"},
      {"done of two bytes", {0x03, 0}, "Malformed"},
      {"failed", {0x04}, "failed"},
      {"failed of two bytes", {0x04, 0x04}, "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(describe(decode_link_frame(c.bytes)), c.want);
  }
}

// Literal bytes catch a change of layout made in both encoder and decoder, which a round trip
// would let through. In "010103aabb" the tag is 01, the index 01, the total 03, and the piece
// follows.
TEST(LinkFrame, EncodeKnownBytes) {
  const Bytes piece = {0xAA, 0xBB};
  EXPECT_EQ(hex_encode(bytes_of(encode_link_frame(LinkFrame::chunk(1, 3, piece)))), "010103aabb");
  EXPECT_EQ(hex_encode(bytes_of(encode_link_frame(LinkFrame::proofs(piece)))), "02aabb");
  EXPECT_EQ(hex_encode(bytes_of(encode_link_frame(LinkFrame::done()))), "03");
  EXPECT_EQ(hex_encode(bytes_of(encode_link_frame(LinkFrame::failed()))), "04");
}

// The sizes surround the points where the piece count changes: 16,000 must not yield an empty
// second piece, and 16,001 must yield one of a single byte. Joining the pieces again shows that no
// byte is lost, doubled or moved.
TEST(LinkBundleChunks, Sizes) {
  struct Case {
    size_t bundle;
    std::string want;  // the pieces' sizes, or the error
  };
  const std::vector<Case> cases = {
      {1, "1"},
      {16'000, "16000"},
      {16'001, "16000,1"},
      {32'000, "16000,16000"},
      {80'000, "16000,16000,16000,16000,16000"},
      {80'001, "TooLarge"},
      {1'000'000, "TooLarge"},
      {0, "Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    Bytes bundle = bundle_of(c.bundle);
    auto r = take_link_bundle_chunks(bundle);
    if (!r.has_value()) {
      EXPECT_EQ(link_error_name(r.error()), c.want);
      continue;
    }
    std::string sizes;
    Bytes joined;
    for (size_t i = 0; i < r->size(); ++i) {
      auto f = decode_link_frame((*r)[i]);
      ASSERT_TRUE(f.has_value());
      ASSERT_EQ(f->kind, LinkFrameKind::kChunk);
      EXPECT_EQ(f->index, i);
      EXPECT_EQ(f->total, r->size());
      if (!sizes.empty()) sizes += ",";
      sizes += std::to_string(f->data.size());
      append(joined, f->data);
    }
    EXPECT_EQ(sizes, c.want);
    EXPECT_EQ(joined, bundle);
  }
  EXPECT_EQ(link_engine_error(LinkError::kTooLarge).display(),
            "the identities to link carry more than a device link can transfer");
}

// feed runs frames through a fresh assembly and renders each answer.
std::string feed(std::vector<Bytes> frames, Bytes* whole = nullptr) {
  // One assembly serves the whole run and a refusal does not end it, so a row can show what
  // happens after an error. The frames are taken by value because a refused one is wiped in place,
  // which would otherwise destroy the caller's bytes.
  LinkChunkAssembly a;
  std::string out;
  for (auto& f : frames) {
    if (!out.empty()) out += " ";
    auto r = add_link_bundle_chunk(a, f);
    if (!r.has_value()) {
      out += link_error_name(r.error());
      continue;
    }
    if (!r->has_value()) {
      out += "more";
      continue;
    }
    out += "whole(" + std::to_string((*r)->size()) + ")";
    if (whole) *whole = Bytes((*r)->data(), (*r)->data() + (*r)->size());
  }
  return out;
}

// Nothing here or in the encoder checks index against total, which lets the tables build
// impossible chunks such as 0 of 0. The default of 3 bytes is why two joined chunks read
// "whole(6)".
Bytes chunk(uint8_t index, uint8_t total, size_t n = 3) {
  Bytes piece(n, static_cast<uint8_t>(0x40 + index));
  return bytes_of(encode_link_frame(LinkFrame::chunk(index, total, piece)));
}

TEST(LinkChunkAssembly, ReassemblesWhatWasCut) {
  for (size_t n : {size_t{1}, size_t{16'000}, size_t{16'001}, size_t{79'999}, size_t{80'000}}) {
    SCOPED_TRACE(n);
    Bytes bundle = bundle_of(n);
    auto frames = take_link_bundle_chunks(bundle).value();
    std::vector<Bytes> plain;
    for (const auto& f : frames) plain.push_back(bytes_of(f));
    Bytes whole;
    std::string trail = feed(plain, &whole);
    // Compares the last answer only. With a single frame there is no space, rfind gives npos, and
    // npos + 1 wraps to 0, so the whole string is taken.
    EXPECT_EQ(trail.substr(trail.rfind(' ') + 1), "whole(" + std::to_string(n) + ")");
    EXPECT_EQ(whole, bundle);
  }
}

// In the row with a chunk after the whole bundle, index 1 is the next one expected and total 1
// matches, so only the rule that the index is below the total refuses it.
TEST(LinkChunkAssembly, RefusalTable) {
  struct Case {
    const char* why;
    std::vector<Bytes> frames;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a single chunk of total 1 completes at once", {chunk(0, 1)}, "whole(3)"},
      {"first chunk with index 1", {chunk(1, 2)}, "Malformed"},
      {"a repeated index", {chunk(0, 3), chunk(0, 3)}, "more Malformed"},
      {"a skipped index", {chunk(0, 3), chunk(2, 3)}, "more Malformed"},
      {"a total that differs from the first chunk's", {chunk(0, 3), chunk(1, 4)},
       "more Malformed"},
      {"total 0", {chunk(0, 0)}, "Malformed"},
      {"total 6", {chunk(0, 6)}, "Malformed"},
      {"a chunk of 16,000 bytes", {chunk(0, 1, 16'000)}, "whole(16000)"},
      {"a chunk of 16,001 bytes", {chunk(0, 1, 16'001)}, "Malformed"},
      {"a proofs frame", {bytes_of(encode_link_frame(LinkFrame::proofs(Bytes{1})))}, "Malformed"},
      {"a done frame", {Bytes{0x03}}, "Malformed"},
      {"a failed frame", {Bytes{0x04}}, "Malformed"},
      {"a frame that does not decode", {Bytes{0x01, 0x00}}, "Malformed"},
      {"a chunk after the bundle was whole", {chunk(0, 1), chunk(1, 1)}, "whole(3) Malformed"},
      {"a chunk whose index is its total", {chunk(0, 2), chunk(1, 2), chunk(2, 2)},
       "more whole(6) Malformed"},
      {"the good chunk after a refused one still fits", {chunk(0, 2), chunk(2, 2), chunk(1, 2)},
       "more Malformed whole(6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(feed(c.frames), c.want);
  }
}

// The frame decodes well and is refused for its order alone, since a fresh assembly expects index
// 0. All 11 bytes, header included, must be zero afterwards.
TEST(LinkChunkAssembly, RefusedFramesAreWiped) {
  LinkChunkAssembly a;
  Bytes frame = chunk(1, 2, 8);
  ASSERT_FALSE(add_link_bundle_chunk(a, frame).has_value());
  EXPECT_EQ(frame, Bytes(frame.size(), 0));
  EXPECT_FALSE(a.started());
}

}  // namespace
}  // namespace orv::linking
