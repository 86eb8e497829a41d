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
#include "core/engine/hub/events.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_state.h"
#include "core/records/versioned.h"
#include "core/servers/replay.h"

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
  ORV_FIELDS(held_at_ms, seq, sender, device, head, op);
  ORV_RECORD(HeldChannelPost);
};

Bytes held_channel_post_key(const records::Id16& room, uint64_t seq);

enum class PostJudgement : uint8_t { kAllow = 0, kUndecided = 1, kRefuse = 2 };

// ChannelPostJudge judges posts of one server's channels against `current`
// (which must outlive it). A post at the current head is judged in it; at
// any other head the stored log holds, in the state replayed to that head,
// so every member judges a post alike however far its own state has moved
// on since; at a head the log does not hold, it is undecided. The author
// must be the sender, the stamp's device the sender's device, the room the
// channel, and the limits must hold, else refused; so is an author the
// stored log leaves kicked at the post's head (kicked and not admitted
// again by the entries that took effect up to it), as a banned one is by
// the state there.
//
// States come from one forward replay of the stored log (loaded once), so
// a judge never costs more than one pass over the log, whatever heads its
// posts name: a head the replay has already passed is answered from the
// states kept on the way (at most kKeptStates of them) or, failing that,
// left undecided, for prepare() to take in log order on the next look.
// Who is kicked at each head comes from the same replay; at the current
// head, from one walk over the log by hashing alone.
class ChannelPostJudge {
 public:
  // States of earlier heads kept for posts that name them again.
  static constexpr size_t kKeptStates = 256;

  ChannelPostJudge(storage::Store& store, const records::ServerState& current) : store_(store), current_(current) {}
  PostJudgement judge(const records::Id16& room, const records::Key32& sender, const records::Id16& device,
                      const records::Key32& head, const records::RoomOp& op);
  // prepare replays, in log order, to each of `heads` the log holds and
  // keeps the states there (up to kKeptStates), so that posts judged next in
  // stream order find them whatever order their heads come in.
  void prepare(const std::vector<records::Key32>& heads);
  // entries_replayed counts the log entries the judge's replay has checked,
  // across every post it judged.
  size_t entries_replayed() const { return cursor_ ? cursor_->entries_replayed() : 0; }

 private:
  const std::vector<records::ServerLogEntry>* log();
  std::optional<size_t> index_of(const records::Key32& head);
  // AtHead is the state at a head and who is kicked there; both null when
  // the judge cannot give them. It points into the judge, valid until the
  // next call.
  struct AtHead {
    const records::ServerState* state = nullptr;
    const std::set<records::Key32>* kicked = nullptr;
  };
  AtHead state_at(const records::Key32& head);
  // kicked_now is who the stored log leaves kicked at the current head.
  const std::set<records::Key32>& kicked_now();

  storage::Store& store_;
  const records::ServerState& current_;
  bool log_read_ = false;
  std::optional<std::vector<records::ServerLogEntry>> log_;
  std::optional<servers::ServerLogCursor> cursor_;
  struct Kept {
    records::ServerState state;
    std::set<records::Key32> kicked;
  };
  std::map<records::Key32, Kept> kept_;
  std::optional<std::set<records::Key32>> kicked_now_;
  // The heads the stored log leads through, by hashing alone, with the
  // index of the entry that produced each.
  std::optional<std::map<records::Key32, size_t>> chain_;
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
// operations are appended to `events`. No group record is written. The
// second form reads the room's record first (none: nothing is done).
Result<void, records::EngineError> apply_channel_posts(Engine& engine, UnlockedSession& session,
                                                       const GroupRecord& record,
                                                       std::vector<EngineEvent>& events);
Result<void, records::EngineError> apply_channel_posts(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, std::vector<EngineEvent>& events);

}  // namespace orv::engine
