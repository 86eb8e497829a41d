// Known-answer bytes for the account state records as they are stored (the
// versioned AccountState inside the relay's sealed copy, the versioned
// LocalAccountState in the identity's state file): a value with every field
// set, its exact bytes, and the check that those bytes read back to it; and
// bytes that must not read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/identity/account_state.h"
#include "testing/stored_layouts.h"

namespace orv::identity {
namespace {

using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

// Sets every optional field, so the expected bytes cover the value of each one and not just its
// tag. The local state below embeds the same value.
AccountState full_state() {
  AccountState s;
  s.username = *records::Username::parse("alice");
  s.display_name = "Alice A.";
  s.avatar = Key32{0xa1};
  s.banner = Key32{0xb2};
  // The first colour is in mixed case on purpose: the expected bytes hold its letters in upper
  // case.
  s.theme = std::vector<records::HexColour>{*records::HexColour::parse("#12abEF"),
                                            *records::HexColour::parse("#000000")};
  s.font = *records::FontId::check("serif");
  // The keys 0 and 300 cover both a one-byte and a two-byte varint; 300 is stored as ac 02.
  s.identities = {{0, *records::Username::parse("alice")},
                  {300, *records::Username::parse("carol")}};
  return s;
}

// Wraps full_state() with values that need more than one varint byte: 70000 takes three, f0 a2 04.
// The active and revoked lists have different lengths, so swapping them would change the bytes.
LocalAccountState full_local() {
  LocalAccountState l;
  l.relay_version = 70000;
  l.changed = true;
  l.state = full_state();
  records::DeviceList devices;
  devices.identity_key = Key32{9};
  devices.version = 300;
  devices.active = {records::Id16{1}, records::Id16{3}};
  devices.revoked = {records::Id16{2}};
  l.own_devices = devices;
  // The ull suffix matters, since shifting a 32-bit int by 40 is undefined.
  l.seal_counter = 1ull << 40;
  return l;
}

TEST(AccountStateLayouts, EveryRecord) {
  // Equal to full_local() except for the counter, which makes it the expected result of reading
  // the shortened file further down.
  LocalAccountState before_counter = full_local();
  before_counter.seal_counter = 0;
  const std::vector<StoredLayout> rows = {
      versioned_layout("AccountState, every field set", full_state(),
                       "010105616c69636508416c69636520412e01a100000000000000000000000000"
                       "00000000000000000000000000000000000001b2000000000000000000000000"
                       "0000000000000000000000000000000000000001020723313241424546072330"
                       "303030303001057365726966020005616c696365ac02056361726f6c"),
      versioned_layout("AccountState, nothing set", AccountState{}, "0100000000000000"),
      versioned_layout("LocalAccountState, every field set", full_local(),
                       "01f0a204010105616c69636508416c69636520412e01a1000000000000000000"
                       "0000000000000000000000000000000000000000000001b20000000000000000"
                       "0000000000000000000000000000000000000000000000010207233132414245"
                       "46072330303030303001057365726966020005616c696365ac02056361726f6c"
                       "0109000000000000000000000000000000000000000000000000000000000000"
                       "00ac020201000000000000000000000000000000030000000000000000000000"
                       "000000000102000000000000000000000000000000808080808020"),
  };
  check_rows(rows);

  // A state file written before the seal counter existed ends after
  // own_devices and reads as counter 0.
  Bytes old_file = full_local().to_versioned();
  // The counter is the last field, so this cut leaves all the earlier ones whole. 2^40 needs 41
  // bits, and at 7 bits a byte that is six bytes; a different counter in full_local() would need a
  // different cut.
  old_file.resize(old_file.size() - 6);  // the counter 2^40 takes six varint bytes
  auto read = LocalAccountState::from_versioned(old_file);
  ASSERT_TRUE(read.has_value());
  // full_local() has a counter other than 0, so equality here shows that the missing field was
  // read as 0.
  EXPECT_EQ(*read, before_counter);
}

// Each row spoils valid bytes in one place, and reading them must fail outright, not return a
// partly filled value.
TEST(AccountStateLayouts, Refused) {
  const Bytes state = full_state().to_versioned();
  const Bytes local = full_local().to_versioned();
  struct Case {
    const char* why;
    Bytes bytes;
    // Each row carries its own reader, which lets one table cover both record types.
    std::function<bool(ByteView)> reads;
  };
  auto state_reads = [](ByteView b) { return AccountState::from_versioned(b).has_value(); };
  auto local_reads = [](ByteView b) { return LocalAccountState::from_versioned(b).has_value(); };
  // The 20 bytes are the version (1), relay_version (3), changed (1), the username with its tag
  // and length (7), and 8 of the 9 bytes of the display name. The cut thus falls one letter short
  // of its end.
  const std::vector<Case> cases = {
      {"an account state cut inside its identities map", Bytes(state.begin(), state.end() - 1),
       state_reads},
      {"an account state whose option tag is 2",
       [&] {
         Bytes b = state;
         // Byte 0 is the version. The tag is 0 for an unset option and 1 for a set one, so 2 is
         // neither.
         b[1] = 2;  // username's tag
         return b;
       }(),
       state_reads},
      {"a local state cut inside its account state", Bytes(local.begin(), local.begin() + 20),
       local_reads},
      {"a local state with a byte after the counter",
       [&] {
         Bytes b = local;
         // A missing counter is accepted as an old file, but extra bytes are not.
         b.push_back(0);
         return b;
       }(),
       local_reads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(c.reads(c.bytes));
  }
}

}  // namespace
}  // namespace orv::identity
