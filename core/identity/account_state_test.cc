// The account state: its record rules, the padded sealed copy for the relay
// and what opening refuses, and the merge of a fetched copy.
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/aead.h"
#include "core/crypto/random.h"
#include "core/identity/account_state.h"
#include "core/identity/key_chain.h"

namespace orv::identity {
namespace {

using records::HexColour;
using records::Username;

// The parse result is dereferenced unchecked, so callers must pass a string that meets the
// username rule; "ab", for one, is refused in RecordRules below.
Username name(std::string_view s) { return *Username::parse(s); }

// state_with_record_size finds the display name length that makes the
// versioned record exactly `size` bytes.
AccountState state_with_record_size(size_t size) {
  AccountState s;
  // Tries each length in turn instead of computing it. An empty state already takes 8 bytes (the
  // version byte and seven one-byte empty fields), so a smaller size ends in the failure below.
  for (size_t k = 0; k < size; ++k) {
    s.display_name = std::string(k, 'x');
    if (encode_account_state(s).size() == size) return s;
  }
  ADD_FAILURE() << "no display name gives " << size;
  return s;
}

// Each instance draws its own random key and identity, so a second Keys serves as a wrong key or a
// wrong identity without further setup.
struct Keys {
  SecretArray<32> key = *crypto::random_secret<32>();
  Key32 identity = *crypto::random_array<32>();
};

Bytes aad_for(const Key32& identity) {
  // The string is spelled out instead of taken from kAccountStateAad, so a change to that constant
  // shows up as hand-sealed copies that no longer open.
  Bytes aad = to_bytes("orvane/v1/account-state");
  append(aad, identity);
  return aad;
}

// seal_plaintext seals arbitrary padded plaintext the way the relay copy is
// sealed, to build copies whose inside is wrong while the tag is right.
Bytes seal_plaintext(const Keys& k, ByteView plaintext) {
  return *crypto::xchacha20poly1305_seal_random(k.key, aad_for(k.identity), plaintext);
}

// Uses the overload without a counter, so everything after the record is zero, and returns plain
// Bytes that a test can corrupt before sealing them.
Bytes padded_of(ByteView record) {
  auto p = pad_account_state_record(record);
  return Bytes(p->span().begin(), p->span().end());
}

TEST(AccountStateTest, PaddingToWholeKilobytes) {
  const Keys k;
  struct Case {
    const char* why;
    size_t record;
    size_t padded;
  };
  // The sizes sit on both sides of a block edge once the 4-byte length is added: 1,020 + 4 = 1,024
  // fills one block, 1,021 + 4 = 1,025 spills into a second, and 2,044 + 4 = 2,048 fills two.
  const Case cases[] = {
      {"a new state", encode_account_state(AccountState{}).size(), 1024},
      {"1,020 bytes fill one block exactly", 1020, 1024},
      {"1,021 bytes need a second block", 1021, 2048},
      {"2,044 bytes fill two blocks", 2044, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const AccountState s = state_with_record_size(c.record);
    const Bytes record = encode_account_state(s);
    ASSERT_EQ(record.size(), c.record);
    EXPECT_EQ(account_state_padded_size(c.record), c.padded);
    auto padded = pad_account_state_record(record);
    ASSERT_TRUE(padded.has_value());
    ASSERT_EQ(padded->size(), c.padded);
    // L little-endian, the record, then zeros.
    const uint8_t* p = padded->data();
    EXPECT_EQ(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24, static_cast<int>(c.record));
    EXPECT_TRUE(std::equal(record.begin(), record.end(), p + 4));
    // For the records that fill their blocks exactly this loop has no bytes to visit.
    for (size_t i = 4 + c.record; i < c.padded; ++i) ASSERT_EQ(p[i], 0) << i;

    auto sealed = seal_account_state(s, k.key, k.identity);
    ASSERT_TRUE(sealed.has_value());
    // Nonce, padded plaintext and tag: 24 + 1,024 + 16 = 1,064 bytes for one block. An empty state
    // and a 1,020-byte record therefore seal to the same size.
    EXPECT_EQ(sealed->size(), 24 + c.padded + 16);
    auto opened = open_account_state(k.key, k.identity, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, s);
  }
}

TEST(AccountStateTest, SealingTwiceDiffersAndBothOpen) {
  const Keys k;
  AccountState s;
  s.username = name("alice");
  s.display_name = "Alice";
  s.theme = std::vector<HexColour>{*HexColour::parse("#a0b1c2")};
  s.identities = {{0, name("alice")}, {2, name("burner2")}};
  auto a = seal_account_state(s, k.key, k.identity);
  auto b = seal_account_state(s, k.key, k.identity);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The inputs are identical, so the difference comes from the fresh random nonce. A fixed or
  // repeated nonce would make the two copies equal.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*open_account_state(k.key, k.identity, *a), s);
  EXPECT_EQ(*open_account_state(k.key, k.identity, *b), s);
}

TEST(AccountStateTest, BadCopiesAreUntrusted) {
  const Keys k;
  AccountState s;
  s.username = name("alice");
  const Bytes good = *seal_account_state(s, k.key, k.identity);
  const Bytes record = encode_account_state(s);

  Bytes flipped = good;
  // Byte 40 lies past the 24-byte nonce, at offset 16 of the ciphertext, so it is the tag check
  // that has to catch the change.
  flipped[40] ^= 0x01;
  const Keys other;
  Keys other_identity;
  // Taking over k's key leaves the identity key as the only difference, so the refusal can come
  // only from the associated data.
  other_identity.key = k.key.clone();
  const Bytes under_other_identity = *seal_account_state(s, k.key, other_identity.identity);
  const Bytes under_other_key = *seal_account_state(s, other.key, k.identity);

  Bytes zero_length = padded_of(record);
  zero_length[0] = zero_length[1] = zero_length[2] = zero_length[3] = 0;
  Bytes oversize_length = padded_of(record);
  oversize_length[0] = 0xfd;  // 1,021 > 1,024 - 4
  oversize_length[1] = 0x03;
  Bytes wrong_version = padded_of(record);
  // Index 4 is the first byte of the record, right after the length prefix.
  wrong_version[4] = 2;
  Bytes short_body = padded_of(record);
  // The record is 14 bytes: version, option flag, name length, "alice" and six empty fields. A
  // length of 13 cuts off the map count, so decoding runs out of input. Changing one length byte
  // is enough while the record is shorter than 256 bytes.
  short_body[0] = static_cast<uint8_t>(record.size() - 1);  // the body no longer decodes whole

  struct Case {
    const char* why;
    Bytes sealed;
  };
  // The cases follow the order of the checks in opening: the nonce length, then four that fail
  // authentication, then plaintexts with a valid tag that fail on the length field or in decoding.
  const std::vector<Case> cases = {
      {"23 bytes", Bytes(good.begin(), good.begin() + 23)},
      {"nonce and a tag's worth only", Bytes(good.begin(), good.begin() + 40)},
      {"one flipped bit", flipped},
      {"sealed for another identity key", under_other_identity},
      {"sealed under another key", under_other_key},
      {"a plaintext shorter than its length field", seal_plaintext(k, Bytes{1, 0, 0})},
      {"L = 0", seal_plaintext(k, zero_length)},
      {"L past the plaintext", seal_plaintext(k, oversize_length)},
      {"a first record byte other than 1", seal_plaintext(k, wrong_version)},
      {"a body that does not use exactly L - 1 bytes", seal_plaintext(k, short_body)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto opened = open_account_state(k.key, k.identity, c.sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), EngineError::relay_untrusted());
  }

  // Non-zero padding is not examined.
  Bytes dirty_padding = padded_of(record);
  // This is the last byte of the block. The byte right after the record would not do for this
  // check, since a 0x01 there is read as the counter marker.
  dirty_padding.back() = 0xff;
  auto opened = open_account_state(k.key, k.identity, seal_plaintext(k, dirty_padding));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, s);
}

TEST(AccountStateTest, TheSealCounterRidesInWhatWasPadding) {
  const Keys k;
  AccountState s;
  s.username = name("alice");
  s.display_name = "Alice";
  const Bytes record = encode_account_state(s);
  auto with_marker = [&](ByteView tail) {
    Bytes plain = padded_of(record);
    // Overwrites the padding from the first byte after the record, where opening looks for the
    // marker. The tail must fit in the padding that is left.
    std::copy(tail.begin(), tail.end(), plain.begin() + 4 + static_cast<std::ptrdiff_t>(record.size()));
    return plain;
  };
  // A record that leaves fewer than nine bytes of its last block: the
  // counter takes the copy into the next block.
  const AccountState tight = state_with_record_size(1020 - 8);
  struct Case {
    const char* why;
    Bytes sealed;
    std::optional<uint64_t> counter;  // none: refused
  };
  // UINT64_MAX sets all eight counter bytes, so a lost or misplaced byte would show. In the 0x02
  // case the 9 behind it must not be read as a counter, because only 0x01 announces one.
  const Case cases[] = {
      {"sealed with a counter", *seal_account_state(s, k.key, k.identity, 7), 7},
      {"the largest counter", *seal_account_state(s, k.key, k.identity, UINT64_MAX), UINT64_MAX},
      {"sealed before the counter existed", *seal_account_state(s, k.key, k.identity), 0},
      {"a counter that needs a second block", *seal_account_state(tight, k.key, k.identity, 3), 3},
      {"another byte where the marker goes", seal_plaintext(k, with_marker(Bytes{0x02, 9})), 0},
      {"a marker with no room for the counter",
       seal_plaintext(k, [&] {
         Bytes p = padded_of(record);
         // Keeps five bytes after the record, the marker and four more, where nine are needed.
         // Opening does not require a multiple of 1,024, so the refusal comes from the missing
         // room.
         p.resize(4 + record.size() + 5);
         p[4 + record.size()] = 0x01;
         return p;
       }()),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto opened = open_counted_account_state(k.key, k.identity, c.sealed);
    ASSERT_EQ(opened.has_value(), c.counter.has_value());
    if (!c.counter) {
      EXPECT_EQ(opened.error(), EngineError::relay_untrusted());
      // A refused copy holds no value, so the checks below must not dereference it.
      continue;
    }
    EXPECT_EQ(opened->counter, *c.counter);
    // Readers that know nothing of the counter open every such copy.
    EXPECT_TRUE(open_account_state(k.key, k.identity, c.sealed).has_value());
  }
  // The counter, little-endian after the marker, inside the sealed copy.
  auto padded = pad_account_state_record(record, 0x0102030405060708ULL);
  ASSERT_TRUE(padded.has_value());
  const uint8_t* p = padded->data() + 4 + record.size();
  // Eight different byte values make a wrong byte order visible, which a small counter such as 7
  // would show less fully.
  EXPECT_EQ(Bytes(p, p + 9), (Bytes{0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(padded->size(), 1024u);
  // The tight record is 1,012 bytes: 4 + 1,012 + 9 = 1,025, one byte more than a block holds.
  EXPECT_EQ(pad_account_state_record(encode_account_state(tight), 3)->size(), 2048u);
}

TEST(AccountStateTest, MergeAddsOnlyMissingIdentities) {
  AccountState held;
  held.username = name("alicia");
  held.display_name = "Held";
  held.identities = {{0, name("alicia")}};
  AccountState fetched;
  fetched.username = name("alice");
  fetched.display_name = "Fetched";
  fetched.avatar = Key32{1};
  fetched.banner = Key32{2};
  fetched.theme = std::vector<HexColour>{*HexColour::parse("#000000")};
  fetched.font = *records::FontId::check("mono");
  // Index 0 is on both sides with different names and index 2 only here, so one merge covers both
  // the conflict and the addition. The other fields differ from held as well, so any that were
  // copied over would break the comparison.
  fetched.identities = {{0, name("alice")}, {2, name("carol")}};

  // Copied before the merge, because merge_account_state changes held in place.
  AccountState want = held;
  want.identities[2] = name("carol");
  merge_account_state(held, fetched);
  EXPECT_EQ(held, want);
}

TEST(AccountStateTest, RecordRules) {
  AccountState s;
  s.identities = {{0, name("alice")}};
  Bytes good = encode_account_state(s);
  // body: username none, "" , avatar none, banner none, theme none, font none,
  //       map count 1, key 0, "alice"
  ASSERT_EQ(hex_encode(good), "0100000000000001000561" "6c696365");

  // The same index twice keeps the later username.
  const Bytes twice = {1, 0, 0, 0, 0, 0, 0, 2, 0, 3, 'b', 'o', 'b', 0, 5, 'c', 'a', 'r', 'o', 'l'};
  auto decoded = decode_account_state(twice);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->identities.at(0), name("carol"));
  // Both entries use key 0, so the map ends up with one element although the encoded count is 2.
  EXPECT_EQ(decoded->identities.size(), 1u);

  struct Case {
    const char* why;
    Bytes bytes;
  };
  // Apart from its one fault each input is well formed, so a refusal points at the rule named. The
  // last is the 8-byte empty state with one extra zero, which shows that decoding must consume the
  // whole input.
  const std::vector<Case> refused = {
      {"a two-character username", {1, 1, 2, 'a', 'b', 0, 0, 0, 0, 0, 0}},
      {"a colour with a non-hex digit",
       {1, 0, 0, 0, 0, 1, 1, 7, '#', '1', '2', '3', '4', '5', 'G', 0, 0}},
      {"a font id with an upper-case letter", {1, 0, 0, 0, 0, 0, 1, 1, 'A', 0}},
      {"a map username that breaks the rule", {1, 0, 0, 0, 0, 0, 0, 1, 0, 2, 'a', 'b'}},
      {"bytes left over", {1, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(decode_account_state(c.bytes).has_value());
  }
}

TEST(AccountStateTest, LocalRecordRoundTripAndBoolRule) {
  LocalAccountState l;
  // 300 does not fit in one byte, so the round trip also covers a longer encoding than the single
  // byte that version 0 takes below.
  l.relay_version = 300;
  l.changed = true;
  l.state.username = name("alice");
  records::DeviceList devices;
  devices.identity_key = Key32{9};
  devices.version = 4;
  devices.active = {records::Id16{1}};
  devices.revoked = {records::Id16{2}};
  l.own_devices = devices;
  const Bytes b = encode_local_account_state(l);
  auto back = decode_local_account_state(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, l);

  Bytes bad_bool = encode_local_account_state(LocalAccountState{});
  // Stops the test if the layout has moved, so that the edit below cannot land in another field
  // and be refused for a different reason.
  ASSERT_EQ(bad_bool[2], 0);  // 0x01, relay_version 0, changed
  bad_bool[2] = 2;
  EXPECT_FALSE(decode_local_account_state(bad_bool).has_value());
}

TEST(AccountStateTest, OwnUsername) {
  AccountState s;
  // A state without a username gives an error, not an empty name.
  EXPECT_EQ(own_username(s).error(), EngineError::internal());
  s.username = name("alice");
  EXPECT_EQ(own_username(s)->str(), "alice");
}

}  // namespace
}  // namespace orv::identity
