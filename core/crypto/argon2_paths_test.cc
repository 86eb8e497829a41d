// crypto::argon2id runs libsodium for the one-lane, 16-byte-salt calls that
// every product caller makes and libargon2 for the rest. Each case here is
// computed by both libraries directly and by the layer; all three must give
// the same bytes, and the path counters show which library the layer used.
#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "core/crypto/argon2.h"
#include "core/crypto/internal/argon2_paths.h"

namespace orv::crypto {
namespace {

using internal::argon2id_libargon2_runs;
using internal::argon2id_sodium_runs;

Bytes pattern(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// The two libraries called directly, the way their own documentation shows.
Bytes raw_libargon2(ByteView password, ByteView salt, const Argon2Params& p, size_t out_len) {
  Bytes out(out_len);
  EXPECT_EQ(argon2id_hash_raw(p.passes, p.memory_kib, p.lanes, password.data(), password.size(), salt.data(),
                              salt.size(), out.data(), out.size()),
            ARGON2_OK);
  return out;
}

Bytes raw_sodium(ByteView password, ByteView salt, const Argon2Params& p, size_t out_len) {
  EXPECT_EQ(sodium_init() < 0, false);
  EXPECT_EQ(salt.size(), crypto_pwhash_argon2id_SALTBYTES);
  Bytes out(out_len);
  // The password pointer is declared non-null, even for no bytes.
  const char none = 0;
  const char* pwd = password.empty() ? &none : reinterpret_cast<const char*>(password.data());
  EXPECT_EQ(crypto_pwhash_argon2id(out.data(), out.size(), pwd, password.size(), salt.data(), p.passes, size_t{p.memory_kib} * 1024,
                                   crypto_pwhash_argon2id_ALG_ARGON2ID13),
            0);
  return out;
}

struct Runs {
  uint64_t total, here, sodium, libargon2;
  static Runs now() {
    return {argon2id_run_count(), argon2id_runs_on_this_thread(), argon2id_sodium_runs(),
            argon2id_libargon2_runs()};
  }
  // since renders the counts of one call as "total here sodium libargon2".
  std::string since(const Runs& before) const {
    return std::to_string(total - before.total) + " " + std::to_string(here - before.here) + " " +
           std::to_string(sodium - before.sodium) + " " + std::to_string(libargon2 - before.libargon2);
  }
};

constexpr char kOnSodium[] = "1 1 1 0";
constexpr char kOnLibargon2[] = "1 1 0 1";

TEST(Argon2PathsTest, OneLaneCasesGiveTheSameBytesFromBothLibraries) {
  struct Case {
    const char* why;
    Bytes password;
    Bytes salt;
    Argon2Params params;
    size_t out_len;
  };
  const Case cases[] = {
      {"product costs, the OPAQUE stretching shape", pattern(64), Bytes(16, 0), {65536, 3, 1}, 64},
      {"product costs, the vault shape", to_bytes("correct horse battery staple"), pattern(16, 0x40),
       {65536, 3, 1}, 32},
      {"smallest memory one lane allows", to_bytes("password"), Bytes(16, 0x02), {8, 1, 1}, 32},
      {"one pass", to_bytes("password"), Bytes(16, 0x03), {1024, 1, 1}, 32},
      {"ten passes", to_bytes("password"), Bytes(16, 0x04), {1024, 10, 1}, 32},
      {"16-byte output, libsodium's shortest", to_bytes("password"), Bytes(16, 0x05), {256, 2, 1}, 16},
      {"64-byte output", to_bytes("password"), Bytes(16, 0x05), {256, 2, 1}, 64},
      {"empty password", Bytes{}, Bytes(16, 0x06), {256, 2, 1}, 32},
      {"1,000-byte password", pattern(1000, 0x61), Bytes(16, 0x07), {256, 2, 1}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes by_libargon2 = raw_libargon2(c.password, c.salt, c.params, c.out_len);
    const Bytes by_sodium = raw_sodium(c.password, c.salt, c.params, c.out_len);
    EXPECT_EQ(hex_encode(by_sodium), hex_encode(by_libargon2));

    Bytes out(c.out_len);
    const Runs before = Runs::now();
    ASSERT_TRUE(argon2id(c.password, c.salt, c.params, out).has_value());
    EXPECT_EQ(Runs::now().since(before), kOnSodium);
    EXPECT_EQ(hex_encode(out), hex_encode(by_libargon2));
  }
}

// The OPAQUE stretching output is part of every stored registration record;
// this is the value pinned beside the OPAQUE code, reached through the layer.
TEST(Argon2PathsTest, ProductCostKnownAnswerStillMatches) {
  Bytes out(64);
  ASSERT_TRUE(argon2id(pattern(64), Bytes(16, 0), Argon2Params{65536, 3, 1}, out).has_value());
  EXPECT_EQ(hex_encode(out),
            "97076ac1d2e29b8f16f2af338d9f0e63a0d078c2b3cce12024bc7ecdd3cbc2d4"
            "b4dcb53de561c257004dc2d756cd8abcac4efc7b764b385fd8f624d7aa447a22");
}

TEST(Argon2PathsTest, CallsLibsodiumCannotMatchRunOnLibargon2) {
  struct Case {
    const char* why;
    Bytes salt;
    Argon2Params params;
    size_t out_len;
    Bytes secret;
    Bytes associated;
  };
  const Case cases[] = {
      {"two lanes", Bytes(16, 0x11), {256, 2, 2}, 32, {}, {}},
      {"8-byte salt", Bytes(8, 0x12), {256, 2, 1}, 32, {}, {}},
      {"32-byte salt", Bytes(32, 0x13), {256, 2, 1}, 32, {}, {}},
      {"12-byte output, below libsodium's shortest", Bytes(16, 0x14), {256, 2, 1}, 12, {}, {}},
      {"a secret", Bytes(16, 0x15), {256, 2, 1}, 32, Bytes(8, 0x03), {}},
      {"associated data", Bytes(16, 0x16), {256, 2, 1}, 32, {}, Bytes(12, 0x04)},
  };
  const Bytes password = to_bytes("password");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes out(c.out_len);
    const Runs before = Runs::now();
    ASSERT_TRUE(argon2id(password, c.salt, c.params, out, c.secret, c.associated).has_value());
    EXPECT_EQ(Runs::now().since(before), kOnLibargon2);
    if (c.secret.empty() && c.associated.empty()) {
      EXPECT_EQ(hex_encode(out), hex_encode(raw_libargon2(password, c.salt, c.params, c.out_len)));
    }
  }
}

// libsodium clears its output before it reads the password, so an output
// that shares memory with the inputs must not go to it: the result must be
// what separate buffers give.
TEST(Argon2PathsTest, OutputSharingThePasswordsMemoryGivesTheSeparateResult) {
  const Bytes salt(16, 0x21);
  const Argon2Params params{256, 2, 1};
  Bytes buffer = pattern(32, 0x30);
  const Bytes expected = raw_libargon2(buffer, salt, params, 32);

  const Runs before = Runs::now();
  ASSERT_TRUE(argon2id(buffer, salt, params, buffer).has_value());
  EXPECT_EQ(Runs::now().since(before), kOnLibargon2);
  EXPECT_EQ(hex_encode(buffer), hex_encode(expected));
}

// Costs out of range give the same error kind whatever the call's shape
// would otherwise pick, and nothing of a failed output is left behind.
TEST(Argon2PathsTest, RefusedCostsAreBadLength) {
  struct Case {
    const char* why;
    Argon2Params params;
    size_t out_len;
  };
  const Case cases[] = {
      {"7 KiB, below one lane's 8", {7, 1, 1}, 32},
      {"no passes", {256, 0, 1}, 32},
      {"two lanes in 8 KiB", {8, 1, 2}, 32},
      {"3-byte output", {256, 1, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes out(c.out_len, 0xee);
    auto r = argon2id(to_bytes("password"), Bytes(16, 0x31), c.params, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::kBadLength);
    EXPECT_EQ(out, Bytes(c.out_len, c.out_len < 4 ? 0xee : 0x00)) << "a refused output is wiped";
  }
}

}  // namespace
}  // namespace orv::crypto
