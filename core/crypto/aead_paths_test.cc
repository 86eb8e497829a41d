// Both ChaCha20-Poly1305 constructions give the same bytes at every length,
// in particular on either side of the length where the public functions
// switch from one to the other, and each refuses what the other sealed once
// a byte changes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/aead.h"
#include "core/crypto/aead_many.h"
#include "core/crypto/internal/aead_paths.h"

namespace orv::crypto {
namespace {

using internal::kOpensslChachaMinBytes;
using internal::kOpensslChachaMinBytesAvx512;

AeadKey test_key() {
  AeadKey k;
  for (size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TEST(AeadPathsTest, XChaChaConstructionsAgreeAcrossTheSwitch) {
  using Seal = std::function<Bytes(const AeadKey&, const XNonce&, ByteView, ByteView)>;
  using Open = std::function<Result<Bytes, Error>(const AeadKey&, const XNonce&, ByteView, ByteView)>;
  const struct {
    const char* name;
    Seal seal;
    Open open;
  } paths[] = {
      {"public", xchacha20poly1305_seal, xchacha20poly1305_open},
      {"sodium", xchacha20poly1305_seal_sodium, xchacha20poly1305_open_sodium},
      {"openssl", internal::xchacha20poly1305_seal_openssl, internal::xchacha20poly1305_open_openssl},
  };
  const AeadKey key = test_key();
  XNonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  const Bytes aad = to_bytes("row header");
  // Both switch lengths, whichever this CPU uses, and 512/513, where
  // OpenSSL's AVX-512 code changes its own path.
  const size_t sizes[] = {0,
                          1,
                          64,
                          512,
                          513,
                          kOpensslChachaMinBytesAvx512 - 1,
                          kOpensslChachaMinBytesAvx512,
                          kOpensslChachaMinBytesAvx512 + 1,
                          kOpensslChachaMinBytes - 1,
                          kOpensslChachaMinBytes,
                          kOpensslChachaMinBytes + 1,
                          70001};
  for (size_t n : sizes) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes pt = pattern(n);
    const Bytes expected = xchacha20poly1305_seal_sodium(key, nonce, aad, pt);
    for (const auto& by : paths) {
      SCOPED_TRACE(std::string("sealed by ") + by.name);
      const Bytes ct = by.seal(key, nonce, aad, pt);
      EXPECT_EQ(hex_encode(ct), hex_encode(expected));
      for (const auto& reader : paths) {
        SCOPED_TRACE(std::string("opened by ") + reader.name);
        auto opened = reader.open(key, nonce, aad, ct);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, pt);
        Bytes body_flipped = ct;
        body_flipped.front() ^= 1;  // the first ciphertext byte, or the tag when n == 0
        EXPECT_FALSE(reader.open(key, nonce, aad, body_flipped));
        Bytes tag_flipped = ct;
        tag_flipped.back() ^= 0x80;
        EXPECT_FALSE(reader.open(key, nonce, aad, tag_flipped));
        EXPECT_FALSE(reader.open(key, nonce, to_bytes("other header"), ct));
        auto short_input = reader.open(key, nonce, aad, ByteView(ct).first(kAeadTagSize - 1));
        ASSERT_FALSE(short_input);
        EXPECT_EQ(short_input.error(), Error::kOpenFailed);
      }
    }
  }
}

// Opening into a caller's buffer gives the bytes the allocating open gives,
// on both paths, and refuses what it refuses, leaving no plaintext behind.
TEST(AeadPathsTest, OpenIntoABufferAgreesWithOpen) {
  const AeadKey key = test_key();
  XNonce nonce{};
  nonce[5] = 0x55;
  const Bytes aad = pattern(11);
  for (size_t n : {size_t{0}, size_t{1}, size_t{200}, kOpensslChachaMinBytesAvx512 - 1, kOpensslChachaMinBytesAvx512,
                   kOpensslChachaMinBytes - 1, kOpensslChachaMinBytes, kOpensslChachaMinBytes + 300}) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n);
    const Bytes sealed = xchacha20poly1305_seal(key, nonce, aad, plain);
    Bytes out(n + 5, 0xEE);
    auto opened = xchacha20poly1305_open_to(key, nonce, aad, sealed, out);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)), plain);
    EXPECT_EQ(out[n], 0xEE);

    Bytes tampered = sealed;
    tampered.back() ^= 1;
    Bytes refused(n, 0xEE);
    EXPECT_FALSE(xchacha20poly1305_open_to(key, nonce, aad, tampered, refused));
    EXPECT_NE(refused, plain.empty() ? Bytes{1} : plain);
    if (n > 0) {
      Bytes short_out(n - 1);
      EXPECT_FALSE(xchacha20poly1305_open_to(key, nonce, aad, sealed, short_out));
    }
  }
  Bytes out(4);
  EXPECT_FALSE(xchacha20poly1305_open_to(key, nonce, aad, Bytes(15), out));
}

// Sealing into a caller's buffer, apart from the text or over it, gives the
// bytes the allocating seal gives on either side of the switch, and writes
// nothing when the buffer is too short or overlaps the text elsewhere than
// at its start.
TEST(AeadPathsTest, SealIntoABufferAgreesWithSeal) {
  const AeadKey key = test_key();
  XNonce nonce{};
  nonce[7] = 0x77;
  const Bytes aad = pattern(9);
  for (size_t n : {size_t{0}, size_t{1}, size_t{200}, kOpensslChachaMinBytesAvx512 - 1, kOpensslChachaMinBytesAvx512,
                   kOpensslChachaMinBytes - 1, kOpensslChachaMinBytes, size_t{70001}}) {
    SCOPED_TRACE(n);
    const Bytes plain = pattern(n);
    const Bytes expected = xchacha20poly1305_seal(key, nonce, aad, plain);

    Bytes apart(n + kAeadTagSize + 3, 0xEE);
    auto sealed = xchacha20poly1305_seal_to(key, nonce, aad, plain, apart);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, n + kAeadTagSize);
    EXPECT_EQ(Bytes(apart.begin(), apart.begin() + static_cast<ptrdiff_t>(*sealed)), expected);
    EXPECT_EQ(Bytes(apart.end() - 3, apart.end()), Bytes(3, 0xEE));

    Bytes in_place = plain;
    in_place.resize(n + kAeadTagSize, 0xEE);
    ASSERT_TRUE(xchacha20poly1305_seal_to(key, nonce, aad, ByteView(in_place).first(n), in_place));
    EXPECT_EQ(in_place, expected);
    auto opened = xchacha20poly1305_open(key, nonce, aad, in_place);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);

    // Refused: one byte short, and outputs starting inside the text or
    // running into it from before.
    Bytes buffer = plain;
    buffer.resize(n + kAeadTagSize + 8, 0xEE);
    const Bytes untouched = buffer;
    const std::span<uint8_t> all(buffer);
    struct Refused {
      ByteView text;
      std::span<uint8_t> out;
      const char* why;
    } refused[] = {
        {ByteView(buffer).first(n), all.first(n + kAeadTagSize - 1), "one byte short"},
        {ByteView(buffer).first(n), all.subspan(1, n + kAeadTagSize), "output one byte into the text"},
        {ByteView(buffer).subspan(8, n), all.first(n + kAeadTagSize), "output running into the text"},
    };
    for (const Refused& r : refused) {
      // An empty text overlaps nothing; a one-byte text ends where the
      // output one byte in begins.
      if (r.out.size() >= r.text.size() + kAeadTagSize && n < 2) continue;
      SCOPED_TRACE(r.why);
      auto no = xchacha20poly1305_seal_to(key, nonce, aad, r.text, r.out);
      ASSERT_FALSE(no);
      EXPECT_EQ(no.error(), Error::kBadLength);
      EXPECT_EQ(buffer, untouched);
    }
  }
}

// The short open, put together from libsodium's stream and MAC, agrees with
// libsodium's own AEAD at every length it takes (the public functions give
// it 1 to 448 bytes; it also opens an empty text) and past its bound, under associated data that does and does not fill a MAC block:
// it opens what the AEAD sealed, refuses a change of one byte anywhere
// (text, tag, associated data) without writing to the output, and refuses
// lengths it does not take.
TEST(AeadPathsTest, TheShortOpenAgreesWithTheAeadAtEveryLength) {
  const AeadKey key = test_key();
  XNonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0x30 + 3 * i);
  // Associated data of up to 64 bytes goes to the MAC in one call, longer
  // in parts: 64 and 65 are the two sides of that switch.
  for (size_t aad_len :
       {size_t{0}, size_t{13}, size_t{16}, size_t{59}, size_t{64}, size_t{65}, size_t{100}}) {
    const Bytes aad = pattern(aad_len + 3);
    const ByteView ad = ByteView(aad).first(aad_len);
    for (size_t n = 0; n <= internal::kShortOpenMaxBytes + 70; ++n) {
      SCOPED_TRACE("aad " + std::to_string(aad_len) + ", length " + std::to_string(n));
      const Bytes plain = pattern(n);
      const Bytes sealed = xchacha20poly1305_seal_sodium(key, nonce, ad, plain);
      Bytes out(n + 1, 0xEE);
      auto opened = internal::xchacha20poly1305_open_short(key, nonce, ad, sealed, out);
      if (n > internal::kShortOpenMaxBytes) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), Error::kOpenFailed);
        EXPECT_EQ(out, Bytes(n + 1, 0xEE));
        continue;
      }
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, n);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)), plain);
      EXPECT_EQ(out[n], 0xEE);
      // One byte changed at each end of the text and of the tag, and in
      // the associated data.
      std::vector<size_t> changes = {n, sealed.size() - 1};
      if (n > 0) changes.insert(changes.end(), {0, n - 1});
      for (size_t at : changes) {
        Bytes changed = sealed;
        changed[at] ^= 0x01;
        Bytes refused(n, 0xEE);
        EXPECT_FALSE(internal::xchacha20poly1305_open_short(key, nonce, ad, changed, refused)) << at;
        EXPECT_EQ(refused, Bytes(n, 0xEE)) << at;
      }
      if (aad_len > 0) {
        Bytes other = Bytes(ad.begin(), ad.end());
        other.back() ^= 0x80;
        EXPECT_FALSE(internal::xchacha20poly1305_open_short(key, nonce, other, sealed, out));
      }
      XNonce other_nonce = nonce;
      other_nonce[20] ^= 1;  // a byte of the inner nonce, not of the subkey's
      EXPECT_FALSE(internal::xchacha20poly1305_open_short(key, other_nonce, ad, sealed, out));
      if (n > 0) {
        Bytes short_out(n - 1);
        EXPECT_FALSE(internal::xchacha20poly1305_open_short(key, nonce, ad, sealed, short_out));
      }
    }
  }
}

// Texts opened together, however many and of whatever lengths, open
// exactly as each does alone: the same plaintext, the same refusals, and
// nothing written for a text refused. Where the processor has AVX-512F the
// short ones share their rounds sixteen lanes at a time, so the batches
// run across that count and mix short texts with the ones outside the
// lanes (empty, longer than 448 bytes, an output buffer too short).
TEST(AeadPathsTest, OpeningManyAtOnceAgreesWithOpeningEachAlone) {
  const AeadKey key = test_key();
  struct Text {
    size_t length;
    size_t aad;
    // change: which byte of the sealed text is changed (SIZE_MAX: none);
    // short_out: the output buffer is one byte short.
    size_t change = SIZE_MAX;
    bool short_out = false;
  };
  const std::vector<Text> mix = {
      {140, 51},  {1, 51},   {63, 51},  {64, 0},   {65, 13},  {448, 51}, {449, 51},  {0, 51},
      {200, 100}, {128, 64}, {127, 65}, {300, 51}, {150, 51, 0}, {150, 51, 165}, {150, 51, SIZE_MAX, true},
      {3000, 51}, {191, 51}, {192, 51}, {193, 51}, {256, 16},
  };
  struct Case {
    const char* why;
    size_t count;
  };
  const Case cases[] = {
      {"one text", 1},
      {"one short of a full set of lanes", 15},
      {"a full set of lanes", 16},
      {"one over", 17},
      {"two sets and one over", 33},
      {"every kind of text, three times", 3 * mix.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<XNonce> nonces(c.count);
    std::vector<Bytes> aads(c.count), sealed(c.count), plains(c.count), outs(c.count);
    std::vector<OpenJob> jobs(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      const Text& t = mix[i % mix.size()];
      for (size_t b = 0; b < nonces[i].size(); ++b) nonces[i][b] = static_cast<uint8_t>(i * 7 + b);
      aads[i] = pattern(t.aad);
      plains[i] = pattern(t.length + i);
      plains[i].resize(t.length);
      sealed[i] = xchacha20poly1305_seal_sodium(key, nonces[i], aads[i], plains[i]);
      if (t.change != SIZE_MAX) sealed[i][t.change] ^= 0x04;
      outs[i] = Bytes(t.length + (t.short_out ? 0 : 1), 0xEE);
      if (t.short_out) outs[i].resize(t.length - 1);
      jobs[i] = OpenJob{&nonces[i], aads[i], sealed[i], outs[i]};
    }
    std::vector<std::optional<size_t>> opened(c.count, size_t{12345});
    xchacha20poly1305_open_many(key, jobs, opened);
    for (size_t i = 0; i < c.count; ++i) {
      const Text& t = mix[i % mix.size()];
      SCOPED_TRACE("text " + std::to_string(i) + ", length " + std::to_string(t.length));
      Bytes alone_out(outs[i].size(), 0xEE);
      auto alone = xchacha20poly1305_open_to(key, nonces[i], aads[i], sealed[i], alone_out);
      ASSERT_EQ(opened[i].has_value(), alone.has_value());
      EXPECT_EQ(outs[i], alone_out);
      const bool sound = t.change == SIZE_MAX && !t.short_out;
      EXPECT_EQ(opened[i].has_value(), sound);
      if (!sound) {
        EXPECT_EQ(outs[i], Bytes(outs[i].size(), 0xEE));
        continue;
      }
      EXPECT_EQ(*opened[i], t.length);
      EXPECT_EQ(Bytes(outs[i].begin(), outs[i].begin() + static_cast<ptrdiff_t>(t.length)), plains[i]);
    }
  }
}

TEST(AeadPathsTest, ChaChaConstructionsAgreeAcrossTheSwitch) {
  const AeadKey key = test_key();
  IetfNonce nonce;
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
  const Bytes aad = to_bytes("chunk 7");
  for (size_t n : {size_t{0}, size_t{513}, kOpensslChachaMinBytesAvx512 - 1, kOpensslChachaMinBytesAvx512,
                   kOpensslChachaMinBytes - 1, kOpensslChachaMinBytes, size_t{70001}}) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Bytes pt = pattern(n);
    const Bytes a = internal::chacha20poly1305_seal_sodium(key, nonce, aad, pt);
    const Bytes b = internal::chacha20poly1305_seal_openssl(key, nonce, aad, pt);
    EXPECT_EQ(hex_encode(a), hex_encode(b));
    EXPECT_EQ(hex_encode(chacha20poly1305_seal(key, nonce, aad, pt)), hex_encode(a));
    auto by_openssl = internal::chacha20poly1305_open_openssl(key, nonce, aad, a);
    auto by_sodium = internal::chacha20poly1305_open_sodium(key, nonce, aad, b);
    ASSERT_TRUE(by_openssl);
    ASSERT_TRUE(by_sodium);
    EXPECT_EQ(*by_openssl, pt);
    EXPECT_EQ(*by_sodium, pt);
    Bytes flipped = a;
    flipped.back() ^= 1;
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad, flipped));
    EXPECT_FALSE(internal::chacha20poly1305_open_openssl(key, nonce, aad, flipped));
  }
}

}  // namespace
}  // namespace orv::crypto
