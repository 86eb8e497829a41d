// The rooms area of the engine: the identity's clock record, reading a
// room's history through the fold, looking one message up, and resolving
// the page's custom-emoji picks against the servers this device holds.
//
// Thread contract: the functions that take an UnlockedSession run inside
// their caller's hold of the engine's session lock; load_room_messages and
// resolve_emoji_pick take that lock themselves. A RoomFoldCache belongs to
// one pass on one thread and lives no longer than the pass.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/room_logic/message_view.h"
#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/fold.h"
#include "core/engine/hub/seams/server_rooms.h"
#include "core/records/room_op.h"
#include "core/records/stamp.h"
#include "core/storage/store.h"

namespace orv::engine {

// The clock record's place in the store.
inline constexpr std::string_view kDmMetaNamespace = "dm-meta";
inline constexpr std::string_view kHlcKey = "hlc";

// load_hlc is the active identity's clock, or {this device, 0, 0} when none
// was ever saved. A failed read is Storage. A record the file's damage made
// unreadable (it does not open, or is not a whole version-1 clock record)
// must not silently restart at 0, which would reissue stamps already spent:
// it is worked out again from every stored operation (whose stamps are the
// ones spent), saved over the damaged one, and counted as the store's
// damage.
EngineResult<records::HlcState> load_hlc(UnlockedSession& session);
// save_hlc writes the clock at once; a failed write is Storage.
EngineResult<void> save_hlc(UnlockedSession& session, const records::HlcState& clock);
// put_hlc adds the clock to a batch, for paths that land it together with
// the operations it stamped or merged.
void put_hlc(storage::WriteBatch& batch, const records::HlcState& clock);

// Every read here leaves out the room's removed operations (pending_posts.h).
//
// read_room_fold reads every stored operation of the room and folds it. A
// damaged row is left out (storage::Store::ops_for_room) without a word: the
// receive passes that use it show no history. A store failure is Storage
// (StoreDamaged when the file is damaged); nothing is returned in part.
EngineResult<rooms::RoomFold> read_room_fold(storage::Store& store, const Id16& room);

// RoomFoldMemory is what find_room_message, load_room_messages and
// load_room_heads fold in: one fold, emptied after each read but keeping
// the memory of its index, tables and links (rooms::release_ops), so
// reading a room again, or one of about its size, allocates none of them
// and touches no fresh page. The rows are a store's, one per stamp, so the
// fold is made without its set of stamps (rooms::refold_stored_ops). Per
// operation of the largest room read it keeps 4 bytes of links, 24 of
// message entries and 8 of Message positions (RoomFold::posts; both
// reserved for the worst case, a read touches one per message), and 16 to
// 32 bytes of message index per two operations, and 96 bytes per message
// for the ids of the last read and the next (RoomFold::ids): about 11 MB
// for 100,000 operations, six in ten of them messages. The ids are hashes
// of the messages' public stamps, so keeping them keeps nothing a room's
// rows do not already show to anyone who holds them. A read of less than a quarter of the operations the memory
// was sized for starts from fresh memory, so a large room's memory goes
// once a small room is read; the session holds it
// (UnlockedSession::room_fold_memory), so locking frees it, and like the
// session it is touched only under the session lock.
//
// unreadable_told holds the rooms whose damaged rows the session has told
// the page of (load_room_messages), so each room is told once a session.
struct RoomFoldMemory {
  rooms::RoomFold fold;
  std::set<Id16> unreadable_told;
};

// find_room_message folds the room once and answers the message with this
// id (what the room's whole list would hold for it), nothing when no such
// message is shown (a damaged row is left out, and told by the page's own
// read), or Storage.
EngineResult<std::optional<RoomMessage>> find_room_message(UnlockedSession& session, const Id16& room,
                                                           const Id16& id);

// load_room_messages takes the session lock, reads and folds the room and
// builds its list, oldest first, before releasing the lock, so the list
// never mixes two states of the room. A room with no operations, or an id
// that names no room, gives an empty list. A damaged row is left out and
// the rest of the room listed; the first such read of the room in the
// session raises one RoomChanged for it after the lock is released, so the
// page hears once that part of the history did not read (and reads the room
// again). Locked or NoVault without a session; Storage when the read fails
// (StoreDamaged when it fails on the file's damage).
EngineResult<std::vector<RoomMessage>> load_room_messages(Engine& engine, const Id16& room);

// load_room_message_list is load_room_messages with the messages in one
// flat list (rooms::room_message_list), under the same single hold of the
// session lock, with the same errors and the same one RoomChanged for
// damaged rows: the form a whole room's read takes on its way to the page.
// It also says which of this device's messages the relay has not confirmed
// (MessageList::deliveries, pending_posts.h), and how many damaged rows it
// left out (MessageList::unreadable), on every read, so the page can say so
// for as long as the rows stay.
EngineResult<MessageList> load_room_message_list(Engine& engine, const Id16& room);

// load_room_heads is load_room_messages with each message's head in place
// of its view (rooms::message_heads_by_stamp), under the same single hold
// of the session lock, with the same errors and the same one RoomChanged
// for damaged rows; the operations read are freed after the lock is
// released.
EngineResult<std::vector<rooms::MessageHead>> load_room_heads(Engine& engine, const Id16& room);

// RoomFoldCache keeps, for one receive pass, the fold of each room the pass
// has looked a message up in. Without it a pass that stores k messages
// into a room of n operations would read and fold the room k times (k·n
// work); with it the room is read once and every operation the pass stores
// into it is applied to the kept fold. The fold does not depend on the
// order of operations, so the answers are those of a fresh read.
//
// A pass must report every operation it stores into a cached room through
// stored(), and must not outlive its session lock hold.
class RoomFoldCache {
 public:
  // find is find_room_message through the cache: the first lookup in a
  // room reads it; later ones use the kept fold.
  EngineResult<std::optional<RoomMessage>> find(storage::Store& store, const Id16& room, const Id16& id);
  // fold is the room's kept fold, read now if it is not kept yet.
  EngineResult<const rooms::RoomFold*> fold(storage::Store& store, const Id16& room);
  // stored applies an operation the pass has just stored to its room's
  // kept fold; a room not kept is left to its first read.
  void stored(const records::RoomOp& op);

 private:
  std::map<Id16, rooms::RoomFold> folds_;
};

// EmojiPick is the page's custom emoji by where it is from: a server id in
// hex (either case) and the shortcode there.
struct EmojiPick {
  std::string server;
  std::string shortcode;
};

// resolve_emoji_pick turns picks into the emoji uses an operation carries,
// one per pick and in order. Each distinct server's registry is read once
// per call, under its own hold of the session lock; the shortcode must equal
// a registry name byte for byte (the first in id order wins). A bad server
// id, or a server the device does not hold, is InvalidInput "server"; no
// such name is InvalidInput "emoji"; the session's own errors and Storage
// end the call too. The first failure drops everything resolved before it.
// No picks: an empty list, without touching the engine.
EngineResult<std::vector<records::EmojiUse>> resolve_emoji_pick(Engine& engine, std::span<const EmojiPick> picks,
                                                                ServerEmojiSource& servers);

}  // namespace orv::engine
