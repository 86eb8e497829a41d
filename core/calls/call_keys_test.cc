/*
 * Checks the call key functions against fixed known answers and against keys rebuilt through the
 * same derivation, then covers participant changes, rekeying, listing and wiping. The inputs are
 * patterned bytes: secret_at makes a CallSecret for an epoch, Peers holds distinct identities and
 * devices, and receive_key_for rebuilds the key an MLS-room entry should hold. Because
 * receive_key_for runs the code under test, it is the known answers that pin the derivation
 * itself. The wiping test clears the free watches both before and after it uses them.
 */
#include "core/calls/call_keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/crypto/random.h"
#include "testing/free_probe.h"
#include "testing/testdata.h"

namespace orv::calls {
namespace {

using orv::testing::unhex;

// Gives successive values, so counting<16>(0x40) runs from 0x40 to 0x4f. Neighbouring bytes
// differ, so a shifted or reordered field changes the hash input, which equal bytes from filled
// would not show within a field.
template <size_t N>
std::array<uint8_t, N> counting(uint8_t from) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(from + i);
  return out;
}

template <size_t N>
std::array<uint8_t, N> filled(uint8_t b) {
  std::array<uint8_t, N> out;
  out.fill(b);
  return out;
}

SecretArray<32> secret32(const std::array<uint8_t, 32>& bytes) {
  return SecretArray<32>(std::span<const uint8_t, 32>(bytes));
}

// The default secret runs from 0xa0 to 0xbf. Another start value changes the secret but not the
// epoch, so a test can vary the two separately.
CallSecret secret_at(uint64_t epoch, uint8_t from = 0xa0) {
  const auto bytes = counting<32>(from);
  return CallSecret{secret32(bytes), epoch};
}

std::string hex(ByteView v) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : v) {
    // The high digit comes first, so 0x9a gives "9" and then "a", matching the order of the
    // expected strings.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The expected values were computed outside this code base, with Debian's
// b3sum: `b3sum --derive-key orvane/v1/sframe-key-id` over M (the key id is
// the first 8 output bytes read little-endian), and `b3sum --keyed` with the
// secret on standard input over "orvane/v1/sframe-sender" ‖ M.
TEST(DeriveSframeIdsTest, KnownAnswersAndEveryInputCounts) {
  const RoomId room = counting<16>(0x00);
  const IdentityKey identity = counting<32>(0x20);
  const DeviceId device = counting<16>(0x40);
  DeviceId second_device = device;
  // The device counts up to 0x4f, so just this last byte differs between the two devices.
  second_device[15] = 0x50;  // a second device of the same identity

  struct Case {
    const char* why;
    uint64_t epoch;
    DeviceId device;
    uint64_t slot;
    uint64_t key_id;
    const char* base_key;
  };
  const Case cases[] = {
      {"base", 7, device, 3, 0x7a539e9cfd80e470,
       "9a7de3f69376da51cfb2e7b48e311bb489a6f948cb14c3c5e0ebbadb4a71c364"},
      {"another device of the identity", 7, second_device, 3, 0x58081db3e367e3d6,
       "f09ed6e8220f1c3d6e7d9a8dfaa03f2984b8011af676d052d961a1949c2373cf"},
      {"another slot", 7, device, 4, 0x77e790940359ab08,
       "ba5806114d473378cb8482581903c2a8cd5db251502f49d1576fa6adbbf985a6"},
      {"another epoch", 8, device, 3, 0xb2e4c180e5647a91,
       "f45196ea47eca5d73c04913699cdd8f2d9d28ca811794d7737cfe32f45484be4"},
  };
  // Has the same inputs as the first case. Each other case changes one input, so an id or key
  // equal to this one would mean that input was not hashed.
  const SframeIds base = derive_sframe_ids(secret_at(7), room, identity, device, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const SframeIds ids = derive_sframe_ids(secret_at(c.epoch), room, identity, c.device, c.slot);
    EXPECT_EQ(ids.key_id, c.key_id);
    EXPECT_EQ(hex(ids.base_key), c.base_key);
    // The base case would be compared with itself here and has to be left out.
    if (std::string(c.why) != "base") {
      EXPECT_NE(ids.key_id, base.key_id);
      EXPECT_FALSE(ids.base_key == base.base_key);
    }
  }
  // The secret keys the base key only; the key id is public.
  const SframeIds other_secret = derive_sframe_ids(secret_at(7, 0x01), room, identity, device, 3);
  // Epoch, room, identity, device and slot are the same as in base, so M is the same and the key
  // id must be too.
  EXPECT_EQ(other_secret.key_id, base.key_id);
  EXPECT_FALSE(other_secret.base_key == base.base_key);
}

TEST(SframeSenderKeyTest, IsTheSuiteFiveSchedule) {
  const auto bytes = counting<32>(0x10);
  SecretArray<32> base = secret32(bytes);
  // The direct schedule has to run first: moving base into sframe_sender_key wipes it, and a later
  // schedule would work on zeros.
  auto direct = sframe_key_schedule(kSuiteAes256GcmSha512, base, 99);
  auto sender = sframe_sender_key(std::move(base), 99);
  ASSERT_TRUE(direct.has_value());
  ASSERT_TRUE(sender.has_value());
  EXPECT_TRUE(*sender == *direct);
  EXPECT_EQ(sender->suite(), kSuiteAes256GcmSha512);
  EXPECT_EQ(sender->key().size(), 32u);
}

// receive_key_for is what a participant's entry should hold in an MLS-room
// call: the schedule over the ids derived for that device and slot.
SframeKey receive_key_for(const CallSecret& secret, const RoomId& room, const IdentityKey& identity,
                          const DeviceId& device, uint64_t slot) {
  SframeIds ids = derive_sframe_ids(secret, room, identity, device, slot);
  // Dereferencing a failed Result aborts, so a schedule failure here stops the whole test program
  // instead of failing one expectation.
  return *sframe_sender_key(std::move(ids.base_key), ids.key_id);
}

// Each identity and device has its own fill byte, which makes the map order easy to read: ann
// (0x10) sorts before bob (0x20), and bob_device (0x21) before bob_second (0x22).
struct Peers {
  RoomId room = filled<16>(0x77);
  IdentityKey me = filled<32>(0x01);
  DeviceId my_device = filled<16>(0x02);
  IdentityKey ann = filled<32>(0x10);
  DeviceId ann_device = filled<16>(0x11);
  IdentityKey bob = filled<32>(0x20);
  DeviceId bob_device = filled<16>(0x21);
  DeviceId bob_second = filled<16>(0x22);
};

TEST(CallKeyStateTest, DerivedParticipantsFollowTheirSlot) {
  const Peers p;
  auto state = derived_call_keys(secret_at(4), p.room, p.me, p.my_device, 9);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->sender == receive_key_for(secret_at(4), p.room, p.me, p.my_device, 9));

  ASSERT_TRUE(install_participant_key(*state, p.ann, p.ann_device, 5));
  const auto& ann = state->participants.at(participant_id(p.ann, p.ann_device));
  ASSERT_TRUE(ann.receive.has_value());
  EXPECT_TRUE(*ann.receive == receive_key_for(secret_at(4), p.room, p.ann, p.ann_device, 5));
  // Copied out because the move to slot 6 further down erases the entry that ann refers to.
  const uint64_t first_kid = ann.receive->key_id();

  // The same slot again: nothing changes.
  EXPECT_FALSE(install_participant_key(*state, p.ann, p.ann_device, 5));
  EXPECT_EQ(state->participants.at(participant_id(p.ann, p.ann_device)).receive->key_id(),
            first_kid);

  // A key update means nothing in an MLS-room call.
  const auto bytes = filled<32>(0x99);
  set_participant_key(*state, p.ann, p.ann_device, 1234, secret32(bytes));
  EXPECT_EQ(state->participants.at(participant_id(p.ann, p.ann_device)).receive->key_id(),
            first_kid);

  // Another slot: a new key for the new slot.
  EXPECT_TRUE(install_participant_key(*state, p.ann, p.ann_device, 6));
  const auto& moved = state->participants.at(participant_id(p.ann, p.ann_device));
  EXPECT_EQ(moved.slot, 6u);
  EXPECT_TRUE(*moved.receive == receive_key_for(secret_at(4), p.room, p.ann, p.ann_device, 6));
  EXPECT_NE(moved.receive->key_id(), first_kid);
  // The map key is identity and device without the slot, so the move replaced the entry and did
  // not add a second one.
  EXPECT_EQ(state->participants.size(), 1u);
}

TEST(CallKeyStateTest, RandomParticipantsKeepTheirAnnouncedKey) {
  const Peers p;
  auto keys = random_call_keys(p.me, p.my_device, 9);
  ASSERT_TRUE(keys.has_value());
  // The announcement is exactly the own key's source.
  const auto& source = std::get<RandomKeys>(keys->state.source);
  EXPECT_EQ(source.key_id, keys->update.key_id);
  EXPECT_TRUE(source.base_key == keys->update.base_key);
  // Plays the receiver's part: the schedule over the announced id and base key must give the very
  // key the sender protects with.
  auto from_update = sframe_sender_key(keys->update.base_key.clone(), keys->update.key_id);
  ASSERT_TRUE(from_update.has_value());
  EXPECT_TRUE(*from_update == keys->state.sender);
  CallKeyState& state = keys->state;

  const auto ann_bytes = filled<32>(0x55);
  // A key update before the participant joined is dropped.
  set_participant_key(state, p.ann, p.ann_device, 42, secret32(ann_bytes));
  EXPECT_TRUE(state.participants.empty());

  ASSERT_TRUE(install_participant_key(state, p.ann, p.ann_device, 5));
  // Joining alone gives no key in a direct-room call, since there is no shared secret to derive
  // one from and no earlier entry to take it from.
  EXPECT_FALSE(state.participants.at(participant_id(p.ann, p.ann_device)).receive.has_value());
  set_participant_key(state, p.ann, p.ann_device, 42, secret32(ann_bytes));
  // Built straight from the key schedule, so the expected key does not pass through the functions
  // that fill the entry.
  const SframeKey want = *sframe_key_schedule(kSuiteAes256GcmSha512, ann_bytes, 42);
  ASSERT_TRUE(state.participants.at(participant_id(p.ann, p.ann_device)).receive.has_value());
  EXPECT_TRUE(*state.participants.at(participant_id(p.ann, p.ann_device)).receive == want);
  EXPECT_EQ(state.participants.at(participant_id(p.ann, p.ann_device)).slot, 5u);

  // Joining again from another slot keeps the announced key.
  EXPECT_TRUE(install_participant_key(state, p.ann, p.ann_device, 8));
  const auto& moved = state.participants.at(participant_id(p.ann, p.ann_device));
  EXPECT_EQ(moved.slot, 8u);
  ASSERT_TRUE(moved.receive.has_value());
  EXPECT_TRUE(*moved.receive == want);

  // A direct-room call has no group epochs: re-keying leaves it alone.
  const SframeKey sender_before = state.sender.clone();
  // The empty member set would remove ann if this call were treated as an MLS-room one, so the
  // size check below shows that the state was left alone.
  auto removed = rekey_call(state, secret_at(1), {});
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(state.sender == sender_before);
  EXPECT_EQ(state.participants.size(), 1u);
}

TEST(CallKeyStateTest, RandomKeysNeedTheRandomSource) {
  const Peers p;
  // Must be in place before random_call_keys makes its first draw.
  crypto::ScopedRandomFailure failing;
  auto keys = random_call_keys(p.me, p.my_device, 1);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error(), crypto::Error::kRandomFailed);
}

TEST(CallKeyStateTest, RekeyMovesEveryKeyAndDropsFormerMembers) {
  const Peers p;
  auto state = derived_call_keys(secret_at(4), p.room, p.me, p.my_device, 9);
  ASSERT_TRUE(state.has_value());
  // The joins are deliberately out of map order: bob_second takes slot 7 first and bob_device
  // takes slot 6 last. The removed list must still give 6 before 7, which tells map order from
  // join order.
  ASSERT_TRUE(install_participant_key(*state, p.bob, p.bob_second, 7));
  ASSERT_TRUE(install_participant_key(*state, p.ann, p.ann_device, 5));
  ASSERT_TRUE(install_participant_key(*state, p.bob, p.bob_device, 6));
  const SframeKey sender_before = state->sender.clone();
  const uint64_t ann_kid_before =
      state->participants.at(participant_id(p.ann, p.ann_device)).receive->key_id();

  // Bob left the group; Ann stays.
  auto removed = rekey_call(*state, secret_at(5, 0x30), {p.me, p.ann});
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (std::vector<RemovedParticipant>{{p.bob, 6}, {p.bob, 7}})) << "map order";
  EXPECT_EQ(std::get<DerivedKeys>(state->source).secret.epoch, 5u);

  EXPECT_NE(state->sender.key_id(), sender_before.key_id());
  EXPECT_FALSE(state->sender.material() == sender_before.material());
  // Ties the sender key to the new secret. The epoch going from 4 to 5 would by itself change the
  // key id and the material, so the two checks above cannot show that.
  EXPECT_TRUE(state->sender == receive_key_for(secret_at(5, 0x30), p.room, p.me, p.my_device, 9));
  ASSERT_EQ(state->participants.size(), 1u);
  const auto& ann = state->participants.at(participant_id(p.ann, p.ann_device));
  ASSERT_TRUE(ann.receive.has_value());
  EXPECT_NE(ann.receive->key_id(), ann_kid_before);
  // The slot is still 5: a rekey changes the secret and epoch behind a remaining participant's
  // key, not where it joined.
  EXPECT_TRUE(*ann.receive == receive_key_for(secret_at(5, 0x30), p.room, p.ann, p.ann_device, 5));
}

TEST(CallKeyStateTest, ParticipantListsAreOrderedAndSlotsCountOnce) {
  const Peers p;
  auto state = derived_call_keys(secret_at(1), p.room, p.me, p.my_device, 1);
  ASSERT_TRUE(state.has_value());
  // The own device holds slot 1, yet the list is empty because it is built from the participants
  // alone.
  EXPECT_TRUE(call_participant_list(*state).empty());
  EXPECT_FALSE(install_participant_key(*state, p.me, p.my_device, 4))
      << "the own device is no participant";
  ASSERT_TRUE(install_participant_key(*state, p.bob, p.bob_device, 5));
  ASSERT_TRUE(install_participant_key(*state, p.ann, p.ann_device, 2));
  ASSERT_TRUE(install_participant_key(*state, p.bob, p.bob_second, 5));
  // Three participants hold two distinct slots, as both of bob's devices joined with 5; the
  // entries below still list each device.
  EXPECT_EQ(call_participant_list(*state), (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(call_participant_entries(*state),
            (std::vector<ParticipantEntry>{
                {p.ann, p.ann_device, 2}, {p.bob, p.bob_device, 5}, {p.bob, p.bob_second, 5}}));
}

TEST(CallKeyStateTest, DroppingTheStateWipesEveryKey) {
  const Peers p;
  // Held by pointer so that reset can destroy the state in the middle of the test, while the
  // watches are still there to be read.
  auto state = std::make_unique<CallKeyState>(
      *derived_call_keys(secret_at(3), p.room, p.me, p.my_device, 1));
  ASSERT_TRUE(install_participant_key(*state, p.ann, p.ann_device, 2));
  ASSERT_TRUE(install_participant_key(*state, p.bob, p.bob_device, 3));
  orv::testing::clear_free_watches();
  std::vector<orv::testing::FreeWatch*> watches;
  auto watch = [&](const SframeKey& k) {
    // Watches the storage that holds the key material itself, so the result tells what those bytes
    // were at the moment they were freed.
    watches.push_back(&orv::testing::watch_free(k.material().data(), k.material().size()));
  };
  watch(state->sender);
  for (const auto& [id, entry] : state->participants) watch(*entry.receive);
  // The exported secret lies inside the state's own block; where the
  // layout puts it first, that block is watched too.
  const auto* secret_bytes = std::get<DerivedKeys>(state->source).secret.secret.data();
  if (static_cast<const void*>(secret_bytes) == static_cast<const void*>(state.get())) {
    // The 32 bytes cover the exported secret alone; the rest of the state's block need not be zero
    // when it is freed.
    watches.push_back(&orv::testing::watch_free(state.get(), 32));
  }
  // The sender, ann and bob give three watches, and the state's own block may add a fourth.
  ASSERT_GE(watches.size(), 3u);
  state.reset();
  for (size_t i = 0; i < watches.size(); ++i) {
    SCOPED_TRACE(i);
    // Checked along with the zero test, which means something only if the storage was really
    // freed.
    EXPECT_TRUE(watches[i]->freed.load());
    EXPECT_TRUE(watches[i]->zero_when_freed.load()) << "key material wiped before release";
  }
  orv::testing::clear_free_watches();
}

}  // namespace
}  // namespace orv::calls
