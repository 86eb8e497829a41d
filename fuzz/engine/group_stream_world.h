// A two-member group conversation between real engines over an in-memory
// stub of the relay's group streams, for the engine-level fuzz targets: A
// made the group and added B, both hold it at one epoch. The stub numbers
// items with one counter over every stream, takes a commit only at the
// epoch it has counted for that stream (Conflict otherwise), and serves a
// page of at most kPageItems items after a cursor; a test can arm one page
// it answers instead, once. A target can add members and more groups.
//
// Used from one thread; each call takes the member's session lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/engine/hub/engine.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/testing/unserved_relay.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/room_op.h"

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
  // post_group opens a new stream, under any session.
  relay::RelayResult<Id16> post_group(std::stop_token, relay::SessionRef, const relay::GroupTokens&) override;

  // stored is every item of the group's stream, in order.
  const std::vector<relay::GroupStreamItem>& stored(const Id16& group) { return streams_[group].items; }
  // arm_page makes the next read answer `page` instead of the stream.
  void arm_page(std::vector<relay::GroupStreamItem> page) { armed_ = std::move(page); }
  // skip_numbers leaves n numbers unused, as other groups' items would.
  void skip_numbers(uint64_t n) { next_ += n; }

 private:
  struct Stream {
    std::vector<relay::GroupStreamItem> items;
    uint64_t epoch = 0;
  };
  std::map<Id16, Stream> streams_;
  std::optional<std::vector<relay::GroupStreamItem>> armed_;
  uint64_t next_ = 1;
  uint64_t groups_ = 0;
};

struct Member {
  std::string dir;
  std::shared_ptr<engine::Engine> engine;
  Key32 identity{};
  Id16 device{};
};

// World: A and B in one group conversation, `room` on the stream
// `relay_group`. Every call naming no room is about `room`.
class World {
 public:
  // make builds the world; none when any step of it fails.
  static std::unique_ptr<World> make();
  ~World();

  // catch_up runs the engine's own catch-up of m's room; its result is
  // ignored (a hostile page may fail it).
  void catch_up(Member& m) { catch_up(m, room); }
  void catch_up(Member& m, const Id16& r);
  // post seals text as an m's message, stores it and posts it.
  bool post(Member& m, const std::string& text) { return post(m, room, text); }
  bool post(Member& m, const Id16& r, const std::string& text);
  // post_op seals op (stamped by the caller) in m's group of r and posts it,
  // storing it on m's side unless it is a call signal.
  bool post_op(Member& m, const Id16& r, const records::RoomOp& op);
  // post_plain seals any plaintext in m's group of r and posts it.
  bool post_plain(Member& m, const Id16& r, ByteView plaintext);
  // stamp is m's next stamp, at the engine clock.
  records::Stamp stamp(Member& m);
  // commit has m commit an update through the engine's commit routine.
  bool commit(Member& m);
  // shown counts the messages with this text m's store holds for the room.
  size_t shown(Member& m, const std::string& text) { return shown(m, room, text); }
  size_t shown(Member& m, const Id16& r, const std::string& text);
  // epoch is m's group epoch (none without an active group).
  std::optional<uint64_t> epoch(Member& m) { return epoch(m, room); }
  std::optional<uint64_t> epoch(Member& m, const Id16& r);
  // authenticator is m's group's epoch authenticator (empty without one).
  Bytes authenticator(Member& m, const Id16& r);
  // cursor is m's group record's cursor.
  uint64_t cursor(Member& m);
  // record is m's group record of r, if any.
  std::optional<engine::GroupRecord> record(Member& m, const Id16& r);

  // add_member makes one more engine, a friend of every member so far.
  Member* add_member();
  // new_group has `by` make a group conversation r on stream relay_group and
  // add `to` with a fresh key package of its own, and answers the Welcome
  // `by` sent `to` (taken out of by's outbox); none when a step fails.
  std::optional<records::OutboxItem> new_group(Member& by, Member& to, const Id16& r, const Id16& relay_group);
  // add_to_group has `by` add `to` to its group r with a fresh key package
  // of to's and answers the Welcome it sent `to`.
  std::optional<records::OutboxItem> add_to_group(Member& by, Member& to, const Id16& r);
  // seed_relay_session gives m a relay session, so that its account-scoped
  // requests (creating a stream) go out.
  void seed_relay_session(Member& m);
  // with runs f(session) under m's session lock.
  template <typename F>
  auto with(Member& m, F&& f) {
    engine::SessionGuard guard = m.engine->lock_session();
    return f(**m.engine->unlocked_session(guard));
  }
  // welcome hands one Welcome to m's join step, as the mailbox pass does
  // after checking the envelope's sender; answers whether it was handled.
  bool welcome(Member& m, const Key32& sender, const Id16& sender_device, const records::OutboxItem& item);

  std::shared_ptr<StubGroupRelay> relay = std::make_shared<StubGroupRelay>();
  Member a;
  Member b;
  std::vector<std::unique_ptr<Member>> more;
  Id16 room{};
  Id16 relay_group{};

 private:
  World() = default;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
};

}  // namespace orv::fuzz_engine
