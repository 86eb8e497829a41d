// Concurrent first starts of one hub bind once.
#include <gtest/gtest.h>

#include <thread>

#include "core/engine/testing/fake_peer_transport.h"
#include "core/transport/hub/transport_hub.h"

namespace orv::transport {
namespace {

TEST(TransportHubConcurrency, ConcurrentFirstStartsBindOnce) {
  auto binder = std::make_shared<engine::testing::FakeBinder>();
  TransportHub hub(binder);
  records::Key32 seed{};
  seed.fill(7);
  binder->hold();
  Result<PeerAddress, records::EngineError> a = Err(records::EngineError::internal());
  Result<PeerAddress, records::EngineError> b = Err(records::EngineError::internal());
  std::thread first([&] { a = hub.ensure_started(SecretArray<32>::from(seed)); });
  binder->wait_for_binds(1);
  // The second caller finds the bind in progress and waits for its outcome.
  std::thread second([&] { b = hub.ensure_started(SecretArray<32>::from(seed)); });
  binder->release();
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(binder->binds(), 1);
  EXPECT_EQ(a->endpoint_key, b->endpoint_key);
}

}  // namespace
}  // namespace orv::transport
