// One damaged row among those that hold a device's MLS signer and what
// names it, between real engines over the test relay on 127.0.0.1: Bob
// makes two group conversations with Alice, who has two devices, one byte
// of one of her first device's rows changes on disk, and that device starts
// again. The damage is counted and told as damage. Direct messages and her
// other device go on. A record lost alone is made again from the signer and
// nothing else is lost. A signer lost is replaced by a new one bound to her
// identity and device: her rooms read as damaged until Bob takes her out and
// brings her in again, the packages the relay holds for that device are
// replaced, and the Welcome opens with one of the new ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/mls/storage.h"

namespace orv::engine {
namespace {

using namespace stream_testing;

// MlsDeviceCase is the row, or rows, of Alice's first device that change.
struct MlsDeviceCase {
  const char* name;
  bool signer;  // the signer's own entry of her MLS state
  bool record;  // "mls"/"device": the signer's public key and credential
  bool tag;     // "mls"/"tag": the save tag
  // Her signer is gone: a new one stands in, and her rooms wait for Bob.
  bool renewed;
};

class DamagedMlsDeviceTest : public ::testing::TestWithParam<MlsDeviceCase> {
 protected:
  DamagedMlsDeviceTest() : w_(2), a_(w_[0]), b_(w_[1]), a2_(w_.add_device("person_a", &w_[0])) {
    w_.publish_all();
    w_.befriend_all();
  }

  // pass runs m's pass and says whether it told m, in an event, that its
  // store is damaged.
  bool pass(GroupMember& m) {
    bool told = false;
    for (const EngineEvent& e : w_.mailbox_pass(m)) {
      if (const auto* n = std::get_if<event::AccountNotice>(&e)) told |= n->notice == AccountNotice::kStoreDamaged;
    }
    return told;
  }
  AccountNotice notice(GroupMember& m) {
    return m.with_session([](UnlockedSession& s) { return session_info(s).notice; });
  }
  void damage(GroupMember& m, std::string_view ns, const Bytes& key) {
    const storage::Index row = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(ns, key); });
    testing::damage_kv_row(ConversationWorld::store_path(m), row);
  }
  // device_of is m's MLS signer's public key and credential, as a group
  // operation loads them.
  std::pair<Bytes, Bytes> device_of(GroupMember& m) {
    auto ctx = m.with_session([&](UnlockedSession& s) { return load_mls_context(*m.engine, s); });
    EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : std::string(ctx.error().code()));
    if (!ctx) return {};
    return {ctx->device.public_key, ctx->device.credential.identity};
  }
  // reaches posts text from `from` and has every one of `to` show it.
  void reaches(GroupMember& from, const Id16& room, const std::string& text, std::vector<GroupMember*> to) {
    post(from, room, text);
    for (GroupMember* m : to) EXPECT_TRUE(passes_until(w_, *m, [&] { return shows(*m, room, text); })) << text;
  }

  ConversationWorld w_;
  GroupMember& a_;
  GroupMember& b_;
  GroupMember& a2_;
};

TEST_P(DamagedMlsDeviceTest, CostsOnlyWhatNeedsTheSigner) {
  const MlsDeviceCase& c = GetParam();
  auto made = create_group(*b_.engine, {a_.identity}, "room");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  auto made_other = create_group(*b_.engine, {a_.identity}, "other");
  ASSERT_TRUE(made_other.has_value()) << made_other.error().code();
  const Id16 other = *made_other;
  const Id16 dm = rooms::dm_room_id(a_.identity, b_.identity);
  for (GroupMember* m : {&a_, &a2_}) {
    pass(*m);
    ASSERT_EQ(listed(*m, room), "active");
    ASSERT_EQ(listed(*m, other), "active");
  }
  reaches(b_, room, "before", {&a_, &a2_});
  reaches(a_, dm, "a direct message before", {&b_});
  EXPECT_EQ(notice(a_), AccountNotice::kNone);

  const auto [old_key, old_credential] = device_of(a_);
  if (c.signer) damage(a_, kMlsStateNs, mls::storage_key(mls::StorageKind::kSignatureKey, old_key));
  if (c.record) damage(a_, kMlsNs, to_bytes(kMlsDeviceKey));
  if (c.tag) damage(a_, kMlsNs, to_bytes(kMlsTagKey));
  w_.restart(a_);
  EXPECT_TRUE(pass(a_)) << "told once, by the pass that met it";
  EXPECT_EQ(notice(a_), AccountNotice::kStoreDamaged) << "and by every session answer after it";
  EXPECT_FALSE(pass(a_)) << "the event is raised once";

  // Whatever signer she holds now is bound to her identity and this device
  // the way the first one was: by her identity's signature over the key.
  const auto [key, credential] = device_of(a_);
  const std::optional<storage::LeafBinding> bound =
      check_leaf_credential(mls::Credential::basic(credential), key);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->identity, a_.identity);
  EXPECT_EQ(bound->device, a_.device);
  if (c.renewed) {
    EXPECT_NE(key, old_key);
  } else {
    EXPECT_EQ(key, old_key);
    EXPECT_EQ(credential, old_credential) << "the same credential, byte for byte";
  }

  // Direct messages and her other device never needed the signer.
  reaches(a_, dm, "a direct message from alice", {&b_});
  reaches(b_, dm, "a direct message from bob", {&a_});
  reaches(a2_, room, "from her other device", {&b_});
  reaches(b_, room, "while the signer was lost", {&a2_});

  if (c.renewed) {
    for (const Id16& r : {room, other}) {
      EXPECT_EQ(listed(a_, r), "unreadable");
      auto refused = post_message(*a_.engine, r, to_bytes("into a lost room"), std::nullopt, {});
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), EngineError::store_damaged()) << "never the disk-space text";
    }
    pass(a_);
    EXPECT_EQ(count_of(a_, room, "while the signer was lost"), 0u);
    // Bob brings her in again, with the packages her device published
    // under the new signer in place of the old ones: nothing uploads any
    // here but her own passes.
    ASSERT_TRUE(remove_from_group(*b_.engine, room, {a_.identity}).has_value());
    // Her other device reads its removal before the Welcome that brings it
    // back: a Welcome into a room it still holds, from a friend, is not
    // taken.
    EXPECT_TRUE(passes_until(w_, a2_, [&] { return listed(a2_, room) == "left"; }));
    ASSERT_TRUE(add_to_group(*b_.engine, room, {a_.identity}).has_value());
    EXPECT_TRUE(passes_until(w_, a_, [&] { return listed(a_, room) == "active"; }));
    EXPECT_EQ(epoch_of(a_, room), epoch_of(b_, room));
    EXPECT_TRUE(passes_until(w_, a2_, [&] { return epoch_of(a2_, room) == epoch_of(b_, room); }));
    EXPECT_EQ(listed(a_, other), "unreadable") << "until its members bring her in again too";
    std::optional<mls::Group> held = GroupWorld::group(a_, room);
    ASSERT_TRUE(held.has_value());
    const mls::LeafNode* own = held->tree().leaf(held->own_leaf());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->signature_key, key) << "her leaf is the new signer's";
  } else {
    EXPECT_TRUE(passes_until(w_, a_, [&] { return shows(a_, room, "while the signer was lost"); }));
    EXPECT_EQ(listed(a_, other), "active");
  }

  for (const char* when : {"now", "after a restart"}) {
    SCOPED_TRACE(when);
    reaches(a_, room, std::string("from alice, ") + when, {&b_, &a2_});
    reaches(b_, room, std::string("from bob, ") + when, {&a_, &a2_});
    reaches(a2_, room, std::string("from her other device, ") + when, {&a_, &b_});
    reaches(b_, dm, std::string("a direct message, ") + when, {&a_});
    w_.restart(a_);
    EXPECT_FALSE(pass(a_)) << "nothing damaged is met again";
  }
  EXPECT_EQ(notice(a_), AccountNotice::kNone);
  EXPECT_EQ(device_of(a_).first, key) << "the signer made is kept";
}

INSTANTIATE_TEST_SUITE_P(
    OneRowOfAlice, DamagedMlsDeviceTest,
    ::testing::Values(
        // The signer's own entry: the record names a key nobody holds.
        MlsDeviceCase{"Signer", true, false, false, true},
        // The record alone: the one signer stored is hers, and signing its
        // binding again gives the credential she had.
        MlsDeviceCase{"Record", false, true, false, false},
        // Both: nothing is left to make the record from.
        MlsDeviceCase{"SignerAndRecord", true, true, false, true},
        // The save tag: read as none, so the entries are read and the next
        // save writes it anew.
        MlsDeviceCase{"Tag", false, false, true, false}),
    [](const ::testing::TestParamInfo<MlsDeviceCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orv::engine
