// A leaf's binding is checked once and then recognised, between real engines
// over the test relay on 127.0.0.1: the checks that already passed for the
// members never let another leaf through, whether it comes in with a commit
// that adds it or takes a member's place with a commit of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/testing/group_driver.h"
#include "core/mls/key_package.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

using testing::GroupMember;
using testing::GroupWorld;

// package_with has m make a key package under its own (stored) MLS signer
// that carries `credential` as its leaf credential. The adder never needs
// the private parts, so they stay in a throwaway storage.
Bytes package_with(GroupMember& m, const Bytes& credential) {
  auto made = m.with_session([&](UnlockedSession& s) -> EngineResult<Bytes> {
    MlsContext ctx = ORV_TRY(load_mls_context(*m.engine, s));
    mls::Storage scratch;
    auto kp = mls::create_key_package(scratch, ctx.device.signer, mls::Credential::basic(credential),
                                      creator_leaf_lifetime(m.engine->now_ms() / 1000));
    if (!kp) return Err(EngineError::crypto());
    return std::move(kp).value();
  });
  EXPECT_TRUE(made.has_value());
  return made ? std::move(made).value() : Bytes{};
}

Bytes device_credential(GroupMember& m) {
  auto ctx = m.with_session([&](UnlockedSession& s) { return load_mls_context(*m.engine, s); });
  EXPECT_TRUE(ctx.has_value());
  return ctx ? ctx->device.credential.identity : Bytes{};
}

// rebound is m's own signed binding of its MLS signature key to `device`:
// a credential as good as its real one, naming another device.
Bytes rebound(GroupMember& m, const Id16& device) {
  auto made = m.with_session([&](UnlockedSession& s) -> EngineResult<Bytes> {
    MlsContext ctx = ORV_TRY(load_mls_context(*m.engine, s));
    records::MlsLeafBinding binding;
    binding.identity_key = s.identity().keys.identity_key();
    binding.device_id = device;
    binding.mls_signature_key = ctx.device.public_key;
    return encode_leaf_credential(records::sign_mls_leaf_binding(binding, s.identity().keys.signing()));
  });
  EXPECT_TRUE(made.has_value());
  return made ? std::move(made).value() : Bytes{};
}

Bytes flipped_last(Bytes b) {
  b.back() ^= 1;
  return b;
}

std::optional<storage::LeafBinding> binding_of(GroupMember& viewer, const Id16& room, const Key32& identity) {
  std::optional<mls::Group> g = GroupWorld::group(viewer, room);
  EXPECT_TRUE(g.has_value());
  if (!g) return std::nullopt;
  for (const MemberLeaf& m : member_leaves(*g)) {
    if (m.binding.identity == identity) return m.binding;
  }
  return std::nullopt;
}

// The members' bindings have all been checked (and remembered) by the time
// each bad package is offered; each is still refused, nothing is sent, and
// the same newcomer's good package goes in afterwards.
TEST(LeafChecks, AnAddedLeafWithABadBindingIsRefusedOnceTheMembersAreKnown) {
  GroupWorld w(4);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& d = w[3];
  const Id16 room = w.create_group(a, "checked");
  ASSERT_TRUE(w.add(a, room, {&b, &c}).has_value());
  for (const WelcomeOutcome& o : w.deliver_outbox(a)) ASSERT_EQ(o.kind, WelcomeOutcome::Kind::kHandled);
  const std::vector<Key32> members = GroupWorld::members(a, room);
  ASSERT_EQ(members.size(), 3u);
  const uint64_t epoch = GroupWorld::record(a, room)->commit_count;
  // d's MLS device becomes permanent with its first stored key package.
  ASSERT_FALSE(GroupWorld::key_package(d).key_package.empty());

  const struct {
    const char* why;
    GroupMember& maker;  // whose MLS signer signs the package
    Bytes credential;
    Key32 claimed;  // the identity the package is handed out for
  } cases[] = {
      {"a newcomer's binding with a broken signature", d, flipped_last(device_credential(d)), d.identity},
      {"a member's binding, known good, under a newcomer's signature key", d, device_credential(c), c.identity},
      {"a member's signature key under its own binding one bit off", b, flipped_last(device_credential(b)),
       b.identity},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.why);
    const ClaimedPackage offered{c_.claimed, package_with(c_.maker, c_.credential)};
    EXPECT_FALSE(w.add_packages(a, room, {offered}, {c_.claimed}).has_value());
    EXPECT_EQ(GroupWorld::members(a, room), members);
    EXPECT_EQ(GroupWorld::record(a, room)->commit_count, epoch) << "no commit left the device";
  }

  // The same way of making a package, with the newcomer's real credential.
  ASSERT_TRUE(w.add_packages(a, room, {ClaimedPackage{d.identity, package_with(d, device_credential(d))}},
                             {d.identity})
                  .has_value());
  EXPECT_EQ(binding_of(a, room, d.identity), (storage::LeafBinding{d.identity, d.device}));
}

// A member commits with its leaf carrying another credential under the same
// signature key. The others knew that key with its old binding; the new one
// is checked for itself: a good binding is read as what it names, a broken
// one leaves the member out of the list.
TEST(LeafChecks, AMembersLeafWithANewCredentialIsCheckedAgain) {
  const struct {
    const char* why;
    bool good;
  } cases[] = {
      {"rebound to another device of the member", true},
      {"the member's binding one bit off", false},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.why);
    GroupWorld w(2);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    const Id16 room = w.create_group(a, "checked");
    ASSERT_TRUE(w.add(a, room, {&b}).has_value());
    for (const WelcomeOutcome& o : w.deliver_outbox(a)) ASSERT_EQ(o.kind, WelcomeOutcome::Kind::kHandled);
    ASSERT_EQ(binding_of(a, room, b.identity), (storage::LeafBinding{b.identity, b.device}));

    const Id16 other_device{0x77};
    const Bytes old_credential = device_credential(b);
    const Bytes new_credential = c_.good ? rebound(b, other_device) : flipped_last(old_credential);
    ASSERT_EQ(new_credential.size(), old_credential.size());
    // b's own copy of the group has its leaf's credential swapped, so the
    // path of its next commit carries the new one, signed by the same key.
    auto committed = b.with_session([&](UnlockedSession& s) {
      return run_group_commit(*b.engine, s, room, {}, [&](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
        auto saved = h.group.serialize();
        if (!saved) return Err(CommitError::kFailed);
        Bytes state = std::move(saved).value();
        auto at = std::search(state.begin(), state.end(), old_credential.begin(), old_credential.end());
        if (at == state.end()) return Err(CommitError::kFailed);
        std::copy(new_credential.begin(), new_credential.end(), at);
        auto swapped = mls::Group::deserialize(state);
        if (!swapped) return Err(CommitError::kFailed);
        h.group = std::move(swapped).value();
        return commit_pending_changes(h.group, h.context.device);
      });
    });
    ASSERT_TRUE(committed.has_value());
    ASSERT_TRUE(GroupWorld::catch_up(a, room).has_value());
    ASSERT_EQ(GroupWorld::record(a, room)->commit_count, 2u) << "a merged b's commit";

    if (c_.good) {
      EXPECT_EQ(binding_of(a, room, b.identity), (storage::LeafBinding{b.identity, other_device}));
      EXPECT_EQ(GroupWorld::members(a, room), (std::vector<Key32>{std::min(a.identity, b.identity),
                                                                  std::max(a.identity, b.identity)}));
    } else {
      EXPECT_EQ(binding_of(a, room, b.identity), std::nullopt);
      EXPECT_EQ(GroupWorld::members(a, room), std::vector<Key32>{a.identity});
    }
  }
}

}  // namespace
}  // namespace orv::engine
