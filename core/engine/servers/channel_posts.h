// Posts in a private channel's own group: each names the server log head
// its author had, and is judged by the author's rights at that head. Posts
// that cannot be judged yet are held in kv "channel-post-held" for a day
// and judged again at the start of every catch-up of the channel room.
//
// Everything here runs with the engine's session lock held by its caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/events.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_state.h"
#include "core/records/versioned.h"

namespace orv::storage { class Store; }

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kChannelPostHeldNamespace = "channel-post-held";
// A held post is dropped once it has been held longer than this.
inline constexpr uint64_t kHeldChannelPostLifetimeMs = 86'400'000;

// HeldChannelPost, the value of kv "channel-post-held"[room | seq u64be]
// (versioned): held_at_ms u64 | seq u64 | sender [32] | device [16]
// | head [32] | op RoomOp (its emoji uses already trimmed)
struct HeldChannelPost {
  uint64_t held_at_ms = 0;
  uint64_t seq = 0;
  records::Key32 sender{};
  records::Id16 device{};
  records::Key32 head{};
  records::RoomOp op;
  ORV_RECORD(HeldChannelPost);
};

Bytes held_channel_post_key(const records::Id16& room, uint64_t seq);

enum class PostJudgement : uint8_t { kAllow = 0, kUndecided = 1, kRefuse = 2 };

// ChannelPostJudge judges posts of one server's channels against `current`
// (which must outlive it). A post at the current head is judged in it; at
// another recent head, in the state replayed to that head (each head
// replayed once, the log loaded once); at a head that is not recent, it is
// refused when the stored log's head chain holds the head and undecided
// otherwise, with no replay. The author must be the sender, the stamp's
// device the sender's device, the room the channel, and the limits must
// hold, else refused; so is an author the stored log leaves kicked at the
// post's head (kicked_identities), as a banned one is by the state there.
class ChannelPostJudge {
 public:
  ChannelPostJudge(storage::Store& store, const records::ServerState& current) : store_(store), current_(current) {}
  PostJudgement judge(const records::Id16& room, const records::Key32& sender, const records::Id16& device,
                      const records::Key32& head, const records::RoomOp& op);
  // replays is how many replays the judge ran (each distinct head once).
  size_t replays() const { return replays_; }

 private:
  const std::vector<records::ServerLogEntry>* log();
  const records::ServerState* state_at(const records::Key32& head);
  bool chain_holds(const records::Key32& head);
  // kicked_at is who the stored log leaves kicked at `head`.
  bool kicked_at(const records::Key32& head, const records::Key32& who);

  storage::Store& store_;
  const records::ServerState& current_;
  bool log_read_ = false;
  std::optional<std::vector<records::ServerLogEntry>> log_;
  std::map<records::Key32, std::optional<records::ServerState>> at_head_;
  std::optional<std::set<records::Key32>> chain_;
  std::map<records::Key32, std::set<records::Key32>> kicked_;
  size_t replays_ = 0;
};

// ChannelPagePosts is what one page of a channel room's stream does with
// its posts: the server's state (when held), the judge over it, and the
// states of other servers the posts' custom emoji name.
class ChannelPagePosts {
 public:
  ChannelPagePosts(UnlockedSession& session, const records::Id16& server);
  // take decodes one post, trims its custom emoji, and judges it: an allowed
  // one is applied (or put for later when its stamp is more than 300,000 ms
  // ahead of `now`, past which it could only be dropped), an undecided one
  // held, a refused one dropped. A plaintext that is not one whole post is
  // dropped.
  void take(ByteView plaintext, const records::Id16& room, uint64_t seq, const records::Key32& sender,
            const records::Id16& device, uint64_t now, records::HlcState& clock,
            std::vector<records::RoomOp>& room_ops, std::vector<std::pair<uint64_t, records::RoomOp>>& later,
            std::vector<HeldChannelPost>& held);

 private:
  const records::ServerState* state_of(const records::Id16& server);

  UnlockedSession& session_;
  records::Id16 server_{};
  std::optional<records::ServerState> state_;
  std::optional<ChannelPostJudge> judge_;
  std::map<records::Id16, std::optional<records::ServerState>> others_;
};

// apply_channel_posts judges the room's held posts again, in stream order:
// allowed ones whose time has come are stored (with the clock), and their
// rows deleted with those of refused ones and of those held over a day, in
// one batch; the rest stay.
// A held value of the room that does not decode is deleted and the call
// goes on. Nothing is done for a room that is not a private channel, or
// while the server's state is not held. Events of the newly stored
// operations are appended to `events`.
Result<void, records::EngineError> apply_channel_posts(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, std::vector<EngineEvent>& events);

}  // namespace orv::engine
