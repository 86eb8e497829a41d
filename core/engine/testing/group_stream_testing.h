// What the group stream tests share: posting and reading a room as one
// member, a bounded run of passes, and a page the relay serves once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/mls/codec.h"
#include "core/mls/messages.h"
#include "core/relay/records_groups.h"

namespace orv::engine::stream_testing {

using test_relay::FaultMode;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

inline constexpr uint64_t kFarAhead = uint64_t{1} << 62;
// A member that recovers does so in its next pass or the one after; a few
// more are allowed, never an open-ended number.
inline constexpr int kPassBound = 3;

inline size_t count_of(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

inline bool shows(GroupMember& m, const Id16& room, const std::string& text) { return count_of(m, room, text) == 1; }

// befriended_room publishes every device's keys and befriends everyone,
// has creator make a room called name with members, then runs each
// reader's mailbox pass, which brings it in. Empty, the failure recorded,
// when the room could not be made.
inline std::optional<Id16> befriended_room(ConversationWorld& w, GroupMember& creator,
                                           const std::vector<GroupMember*>& members, const std::string& name,
                                           const std::vector<GroupMember*>& readers) {
  w.publish_all();
  w.befriend_all();
  std::vector<Key32> identities;
  for (GroupMember* m : members) identities.push_back(m->identity);
  auto made = create_group(*creator.engine, std::move(identities), name);
  EXPECT_TRUE(made.has_value()) << (made ? "" : std::string(made.error().code()));
  if (!made) return std::nullopt;
  for (GroupMember* m : readers) w.mailbox_pass(*m);
  return *made;
}

// seal_at_held_epoch seals a message from m at the epoch m's stored group
// is at, without reading the stream first, the way a member that has not
// seen a commit yet would; the ratchet's move and the clock are stored.
// With plaintext, that is sealed in place of a post of text.
inline Bytes seal_at_held_epoch(GroupMember& m, const Id16& room, const std::string& text,
                                const std::optional<Bytes>& plaintext = std::nullopt) {
  auto sealed = m.with_session([&](UnlockedSession& s) -> EngineResult<Bytes> {
    GroupHandle h = ORV_TRY(open_group(*m.engine, s, room));
    records::HlcState clock = ORV_TRY(load_hlc(s));
    const records::RoomOp op = testing::text_op(s, room, text, m.engine->now_ms(), clock);
    auto bytes = h.group.encrypt_application(h.context.device.signer, plaintext ? *plaintext : op.to_versioned());
    if (!bytes) return Err(EngineError::crypto());
    storage::WriteBatch batch;
    if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    ORV_TRY(save_mls_state(*m.engine, h.context, batch));
    put_hlc(batch, clock);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return std::move(bytes).value();
  });
  EXPECT_TRUE(sealed.has_value());
  return sealed ? *sealed : Bytes{};
}

// post posts text to room through the engine's own post path.
inline void post(GroupMember& m, const Id16& room, const std::string& text) {
  auto posted = post_message(*m.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {});
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
}

// passes_until runs m's mailbox pass (which catches its groups up) until
// done holds, at most kPassBound times.
template <typename Done>
bool passes_until(ConversationWorld& w, GroupMember& m, Done done) {
  for (int i = 0; i < kPassBound; ++i) {
    w.mailbox_pass(m);
    if (done()) return true;
  }
  return false;
}

// everyone_in runs the passes that put every device of the world in room,
// which creator made: creating a room adds the members' devices and the
// creator's other devices it could claim a key package for, and any other
// device of the creator comes in by its own-device upkeep, which its
// mailbox pass runs. So the creator's pass comes first, then each other
// device's, which joins from its Welcome or merges the addition. Whatever
// was posted before a device was added is not for it to read.
inline bool everyone_in(ConversationWorld& w, GroupMember& creator, const Id16& room) {
  w.mailbox_pass(creator);
  bool all = true;
  for (auto& d : w.devices) {
    if (d.get() == &creator) continue;
    GroupMember& m = *d;
    all = passes_until(w, m, [&] { return GroupWorld::record(m, room).has_value(); }) && all;
  }
  return all;
}

// unread_items reads, as m, the room's stream after m's cursor without
// working it.
inline std::vector<relay::GroupStreamItem> unread_items(GroupMember& m, const Id16& room) {
  auto page = locked(m, [&](Engine& e, UnlockedSession& s) -> EngineResult<std::vector<relay::GroupStreamItem>> {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(e, s, room));
    if (!record) return Err(EngineError::invalid_input("room"));
    MlsContext context = ORV_TRY(load_mls_context(e, s));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());
    auto read = e.relay().get_group_messages({}, record->relay_group, keys->read.span(), record->cursor);
    if (!read) return Err(engine_error_from_relay(read.error()));
    return std::move(read).value();
  });
  EXPECT_TRUE(page.has_value());
  return page ? *page : std::vector<relay::GroupStreamItem>{};
}

// page_once has the relay serve items as the next page read, once.
inline FaultMode page_once(std::vector<relay::GroupStreamItem> items) {
  return FaultMode::raw_body(relay::GroupStreamPage{std::move(items)}.to_versioned()).for_times(1);
}

// missing_told lists, as "count from sender" with the sender's index in
// `people`, each MessagesMissing among events for room.
inline std::vector<std::string> missing_told(const std::vector<EngineEvent>& events, const Id16& room,
                                             const std::vector<GroupMember*>& people) {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) {
    const auto* missing = std::get_if<event::MessagesMissing>(&e);
    if (missing == nullptr || missing->room != room) continue;
    std::string who = "someone else";
    for (size_t i = 0; i < people.size(); ++i) {
      if (people[i]->identity == missing->sender) who = "member " + std::to_string(i);
    }
    out.push_back(std::to_string(missing->count) + " from " + who);
  }
  return out;
}

// listed is how m's group list shows room: "active", "unreadable" (with
// "but active" when it still shows it as active or with members), "left"
// or "absent".
inline std::string listed(GroupMember& m, const Id16& room) {
  auto list = list_groups(*m.engine);
  if (!list) return "error " + std::string(list.error().code());
  for (const GroupListEntry& g : *list) {
    if (g.room != room) continue;
    if (g.unreadable) return g.active || !g.members.empty() ? "unreadable but active" : "unreadable";
    return g.active ? "active" : "left";
  }
  return "absent";
}

inline uint64_t epoch_of(GroupMember& m, const Id16& room) {
  std::optional<mls::Group> g = GroupWorld::group(m, room);
  EXPECT_TRUE(g.has_value());
  return g ? g->epoch() : 0;
}

// label_ahead is an item framed, in the clear, for room's group `ahead`
// epochs after m's, that opens for nobody: what any member or the relay
// can post.
inline Bytes label_ahead(GroupMember& m, const Id16& room, uint8_t n, uint64_t ahead = 1) {
  std::optional<mls::Group> group = GroupWorld::group(m, room);
  EXPECT_TRUE(group.has_value());
  if (!group) return {};
  mls::PrivateMessage junk;
  junk.group_id = group->group_id();
  junk.epoch = group->epoch() + ahead;
  junk.content_type = mls::ContentType::kApplication;
  junk.encrypted_sender_data = Bytes(40, n);
  junk.ciphertext = Bytes(80, n);
  mls::MlsMessage message;
  message.body = junk;
  auto bytes = mls::encode_one(message);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

}  // namespace orv::engine::stream_testing
