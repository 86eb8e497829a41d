// The hub over in-memory transports: the start-once cell, the allowed set
// and the link list.
#include "core/transport/hub/transport_hub.h"

#include <gtest/gtest.h>

#include "core/engine/testing/fake_peer_transport.h"

namespace orv::transport {
namespace {

using engine::testing::FakeBinder;
using engine::testing::FakePeerLink;

// Fills all 32 bytes with `b`, so different arguments give different keys and equal arguments give
// equal ones.
records::Key32 key_of(uint8_t b) {
  records::Key32 k{};
  k.fill(b);
  return k;
}
// Reuses the byte pattern of key_of as a secret. The endpoint key is derived from this seed, so
// secret_of(1) does not give an endpoint whose key is key_of(1).
SecretArray<32> secret_of(uint8_t b) { return SecretArray<32>::from(key_of(b)); }

TEST(TransportHub, StartsOnceAndAFailedBindLetsTheNextCallerBind) {
  auto binder = std::make_shared<FakeBinder>();
  TransportHub hub(binder);
  EXPECT_FALSE(hub.transport_started());
  binder->fail_next(1);
  auto failed = hub.ensure_started(secret_of(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), records::EngineError::internal());
  // The failed bind must leave the cell empty, or the next call would have no reason to bind
  // again.
  EXPECT_FALSE(hub.transport_started());

  auto first = hub.ensure_started(secret_of(1));
  // This call has to be answered from the cell: a third bind would break the count below.
  auto second = hub.ensure_started(secret_of(1));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(binder->binds(), 2);  // the failed one and the one that stayed
  EXPECT_EQ(first->endpoint_key, second->endpoint_key);
  EXPECT_EQ(first->endpoint_key, crypto::Ed25519KeyPair::from_seed(secret_of(1)).public_key());
}

TEST(TransportHub, StopClosesLinksAndTheEndpointWhichStaysStarted) {
  auto binder = std::make_shared<FakeBinder>();
  TransportHub hub(binder);
  ASSERT_TRUE(hub.ensure_started(secret_of(1)).has_value());
  auto link = std::make_shared<FakePeerLink>(key_of(9));
  // The link's key is allowed here, so its closing below can only come from stop, not from a key
  // the set does not cover.
  hub.replace_allowed({key_of(9)});
  hub.register_link(link);
  hub.stop();
  EXPECT_TRUE(hub.transport_started());
  EXPECT_TRUE(binder->last()->closed());
  EXPECT_EQ(link->close_reason(), "trust revoked");
  EXPECT_TRUE(hub.links().empty());
  EXPECT_FALSE(hub.is_allowed(key_of(9)));
}

// Unlike stop, this leaves the endpoint alone, and it must work with no endpoint bound at all.
TEST(TransportHub, CloseAllLinksOnAnUnstartedHub) {
  TransportHub hub(std::make_shared<FakeBinder>());
  auto link = std::make_shared<FakePeerLink>(key_of(9));
  hub.replace_allowed({key_of(9)});
  hub.register_link(link);
  hub.close_all_links();
  EXPECT_FALSE(hub.transport_started());
  EXPECT_TRUE(hub.links().empty());
  EXPECT_FALSE(hub.is_allowed(key_of(9)));
  EXPECT_EQ(link->close_reason(), "trust revoked");
}

TEST(TransportHub, LinkListPrunesClosedAndKeepsDuplicates) {
  TransportHub hub(std::make_shared<FakeBinder>());
  hub.replace_allowed({key_of(1), key_of(2)});
  auto gone = std::make_shared<FakePeerLink>(key_of(1));
  auto open = std::make_shared<FakePeerLink>(key_of(2));
  hub.register_link(gone);
  hub.register_link(open);
  // The far side closes the link, which stays in the hub's list until the next registration prunes
  // it.
  gone->peer_closes();
  auto twin = std::make_shared<FakePeerLink>(key_of(2));
  // Registering prunes first and appends second: [gone, open] becomes [open], then [open, twin].
  // The twin has the same remote key as `open`, and both stay.
  hub.register_link(twin);
  auto links = hub.links();
  ASSERT_EQ(links.size(), 2u);
  // Shared pointers compare by identity, so this tells `open` from `twin` although their keys are
  // equal.
  EXPECT_EQ(links[0], open);
  EXPECT_EQ(links[1], twin);
  EXPECT_EQ(gone->close_reason(), std::nullopt);  // pruned, not closed by us
}

TEST(TransportHub, ReplacingTheSetClosesWhatItNoLongerCovers) {
  TransportHub hub(std::make_shared<FakeBinder>());
  hub.replace_allowed({key_of(1), key_of(2)});
  auto kept = std::make_shared<FakePeerLink>(key_of(1));
  auto revoked = std::make_shared<FakePeerLink>(key_of(2));
  hub.register_link(kept);
  hub.register_link(revoked);
  // Going from {1, 2} to {1, 3} closes the link of key 2, leaves that of key 1 untouched and
  // allows key 3, which has no link yet.
  hub.replace_allowed({key_of(1), key_of(3)});
  EXPECT_EQ(hub.links(), (LinkList{kept}));
  EXPECT_EQ(revoked->close_reason(), "trust revoked");
  EXPECT_EQ(kept->close_reason(), std::nullopt);
  EXPECT_TRUE(hub.is_allowed(key_of(3)));
  EXPECT_FALSE(hub.is_allowed(key_of(2)));
}

}  // namespace
}  // namespace orv::transport
