// A two-member group conversation between real engines over an in-memory
// stub of the relay's group stream, for the engine-level fuzz targets: A
// made the group and added B, both hold it at one epoch. The stub numbers
// items with one counter, takes a commit only at the epoch it has counted
// (Conflict otherwise), and serves a page of at most kPageItems items after
// a cursor; a test can arm one page it answers instead, once.
//
// Used from one thread; each call takes the member's session lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/engine/engine.h"
#include "core/engine/testing/unserved_relay.h"
#include "core/records/names.h"

namespace orv::fuzz_engine {

using records::Id16;
using records::Key32;

class StubGroupRelay final : public engine::testing::UnservedRelay {
 public:
  static constexpr size_t kPageItems = 100;

  relay::RelayResult<relay::GroupPostReceipt> post_group_message(std::stop_token, const Id16& group, relay::KeyRef,
                                                                 ByteView message) override;
  relay::RelayResult<relay::GroupPostReceipt> post_group_commit(std::stop_token, const Id16& group, relay::KeyRef,
                                                                const relay::GroupCommit& commit) override;
  relay::RelayResult<std::vector<relay::GroupStreamItem>> get_group_messages(std::stop_token, const Id16& group,
                                                                             relay::KeyRef,
                                                                             uint64_t after) override;

  // stored is every item of the group's stream, in order.
  const std::vector<relay::GroupStreamItem>& stored() const { return items_; }
  // arm_page makes the next read answer `page` instead of the stream.
  void arm_page(std::vector<relay::GroupStreamItem> page) { armed_ = std::move(page); }
  // skip_numbers leaves n numbers unused, as other groups' items would.
  void skip_numbers(uint64_t n) { next_ += n; }

 private:
  std::vector<relay::GroupStreamItem> items_;
  std::optional<std::vector<relay::GroupStreamItem>> armed_;
  uint64_t next_ = 1;
  uint64_t epoch_ = 0;
};

struct Member {
  std::string dir;
  std::shared_ptr<engine::Engine> engine;
  Key32 identity{};
  Id16 device{};
};

// World: A and B in one group conversation, `room`.
class World {
 public:
  // make builds the world; none when any step of it fails.
  static std::unique_ptr<World> make();
  ~World();

  // catch_up runs the engine's own catch-up of m's room; its result is
  // ignored (a hostile page may fail it).
  void catch_up(Member& m);
  // post seals text as an m's message, stores it and posts it.
  bool post(Member& m, const std::string& text);
  // commit has m commit an update through the engine's commit routine.
  bool commit(Member& m);
  // shown counts the messages with this text m's store holds for the room.
  size_t shown(Member& m, const std::string& text);
  // epoch is m's group epoch (none without a group).
  std::optional<uint64_t> epoch(Member& m);
  // cursor is m's group record's cursor.
  uint64_t cursor(Member& m);

  std::shared_ptr<StubGroupRelay> relay = std::make_shared<StubGroupRelay>();
  Member a;
  Member b;
  Id16 room{};

 private:
  World() = default;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

}  // namespace orv::fuzz_engine
