// Group streams, blobs, device-link mailboxes, the GIF proxy and the owner's
// administration.
#include <nlohmann/json.hpp>

#include "core/records/group.h"
#include "core/records/names.h"
#include "core/relay/gif.h"
#include "core/relay/records_groups.h"
#include "core/relay/records_info.h"
#include "test-relay/internal/handler_util.h"

namespace orv::test_relay {
namespace {

constexpr size_t kChunkCap = relay::kMaxBlobChunkBytes;
constexpr uint64_t kBlobCap = relay::kMaxBlobBytes;
// Bounds posted group messages and commits alike: post_group_message and post_group_commit check
// the same number.
constexpr size_t kGroupMessageCap = relay::kMaxGroupMessageBytes;
constexpr size_t kLinkMessageCap = relay::kMaxLinkMessageBytes;
// Counted per side and not per link, so one link holds up to 2000 messages, 1000 in each lane.
constexpr size_t kLinkSideCap = 1000;
constexpr const char* kRelayVersion = "orvane-test-relay 1";

// ---------------------------------------------------------------- groups --

struct GroupEpoch {
  uint64_t current = 0;
};

// Also serves as the existence check: the group handlers call it before looking at tokens, so an
// unknown group answers not found and not unauthorized.
Result<GroupEpoch, Refusal> group_epoch(RelayState& st, const Id16& group) {
  auto q = TRY_SQL(st.db.query("SELECT epoch FROM groups WHERE group_id = ?", group));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kNotFound, "unknown group");
  return GroupEpoch{q.u64(0)};
}

// epoch_of_token finds the epoch whose post (or read) token is `token`.
Result<std::optional<uint64_t>, Refusal> epoch_of_token(RelayState& st, const Id16& group,
                                                        const Key32& token, bool post) {
  // The flag picks the column, so a read token presented for posting finds nothing. If a token was
  // registered for several epochs, say 3 and 5, the newest wins and 5 is returned.
  auto q = TRY_SQL(st.db.query(post ? "SELECT epoch FROM group_tokens WHERE group_id = ? AND "
                                      "post_token = ? ORDER BY epoch DESC LIMIT 1"
                                    : "SELECT epoch FROM group_tokens WHERE group_id = ? AND "
                                      "read_token = ? ORDER BY epoch DESC LIMIT 1",
                               group, token));
  // No match is a normal, empty answer and not a refusal; each caller chooses its own error for
  // it.
  if (!TRY_SQL(q.step())) return std::optional<uint64_t>();
  return std::optional<uint64_t>(q.u64(0));
}

// Creating a group takes a session, while posting and reading later take bearer keys. The two
// tokens are stored as sent, and later calls match them against derive_bearer_token of the
// presented key, so the creator must send tokens already in derived form.
Outcome post_group(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto tokens = ORV_TRY(decode_request<relay::GroupTokens>(call.body));
  Id16 group = ORV_TRY(fresh_id16());
  // The group row and its epoch 0 tokens go in together: a group without a token row would refuse
  // every post, commit and read.
  auto tx = TRY_SQL(Transaction::begin(st.db));
  TRY_SQL(st.db.execute("INSERT INTO groups (group_id, epoch, created_by) VALUES (?, 0, ?)",
                        group, s.identity));
  TRY_SQL(st.db.execute(
      "INSERT INTO group_tokens (group_id, epoch, post_token, read_token) VALUES (?, 0, ?, ?)",
      group, tokens.post_token, tokens.read_token));
  TRY_SQL(tx.commit());
  return record_reply(relay::GroupIdReply{group});
}

// Writes one stream item and returns its row id as the sequence number. Callers hand that to
// clients, so it has to equal the seq column that get_group_messages pages by. Row ids belong to
// the whole table, so numbers within one group rise but can skip where other groups wrote in
// between.
Result<uint64_t, Refusal> append_item(RelayState& st, const Id16& group, uint64_t epoch,
                                      bool commit, const Bytes& message) {
  TRY_SQL(st.db.execute(
      "INSERT INTO group_items (group_id, epoch, is_commit, message) VALUES (?,?,?,?)", group,
      epoch, commit, message));
  return static_cast<uint64_t>(st.db.last_insert_rowid());
}

Outcome post_group_message(RelayState& st, const Call& call) {
  Id16 group = ORV_TRY(parse_id16(call.args[0], "group id"));
  Key32 secret = ORV_TRY(presented_key(call, "Bearer"));
  if (call.body.size() > kGroupMessageCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "group message");
  }
  GroupEpoch e = ORV_TRY(group_epoch(st, group));
  auto epoch = ORV_TRY(epoch_of_token(st, group, records::derive_bearer_token(secret), true));
  // Only the current epoch's post key may post; a member behind must catch
  // up first.
  if (!epoch || *epoch != e.current) {
    return refuse(RelayErrorCode::kUnauthorized, "not the current post key");
  }
  // The item is filed under the epoch just checked. No commit can slip in between check and
  // insert, because handle_groups holds the state mutex for the whole call.
  uint64_t seq = ORV_TRY(append_item(st, group, e.current, false, call.body));
  return record_reply(relay::GroupPostReceipt{seq, e.current});
}

// Stores a commit as a stream item, registers the tokens of the next epoch and advances the group,
// all in one transaction. Example: two members at epoch 4 both commit. The first is stored under
// epoch 4, adds tokens for 5 and gets a receipt saying 5. The second still presents a known post
// key, but it maps to 4 while the group is at 5, so it is refused as stale.
Outcome post_group_commit(RelayState& st, const Call& call) {
  Id16 group = ORV_TRY(parse_id16(call.args[0], "group id"));
  Key32 secret = ORV_TRY(presented_key(call, "Bearer"));
  auto commit = ORV_TRY(decode_request<relay::GroupCommit>(call.body));
  if (commit.commit.size() > kGroupMessageCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "commit");
  }
  auto tx = TRY_SQL(Transaction::begin(st.db));
  GroupEpoch e = ORV_TRY(group_epoch(st, group));
  auto epoch = ORV_TRY(epoch_of_token(st, group, records::derive_bearer_token(secret), true));
  // An unknown key is unauthorized, while a known but outdated one falls through to the conflict
  // below. The difference tells a client whether it lacks access or merely has to catch up.
  if (!epoch) return refuse(RelayErrorCode::kUnauthorized, "unknown post key");
  // The first commit made from an epoch moves the group on; any other commit
  // from that epoch (or an older one) is stale.
  if (*epoch != e.current || commit.epoch != e.current || e.current == UINT64_MAX) {
    return refuse(RelayErrorCode::kConflict, "stale commit");
  }
  // Stored under the epoch it was made from, not the one it opens; the receipt reports the new
  // epoch.
  uint64_t seq = ORV_TRY(append_item(st, group, e.current, true, commit.commit));
  uint64_t next = e.current + 1;
  // Rows of older epochs are kept. They let readers who are behind fetch this commit, and let late
  // committers be told apart from strangers.
  TRY_SQL(st.db.execute(
      "INSERT INTO group_tokens (group_id, epoch, post_token, read_token) VALUES (?,?,?,?)",
      group, next, commit.post_token, commit.read_token));
  TRY_SQL(st.db.execute("UPDATE groups SET epoch = ? WHERE group_id = ?", next, group));
  TRY_SQL(tx.commit());
  return record_reply(relay::GroupPostReceipt{seq, next});
}

Outcome get_group_messages(RelayState& st, const Call& call) {
  Id16 group = ORV_TRY(parse_id16(call.args[0], "group id"));
  Key32 secret = ORV_TRY(presented_key(call, "Bearer"));
  std::string after_text = ORV_TRY(query_value(call, "after"));
  uint64_t after = ORV_TRY(parse_decimal(after_text, "cursor"));
  // The returned epoch is not needed here; the call is made so that a missing group is refused as
  // not found.
  ORV_TRY(group_epoch(st, group));
  // Read keys of earlier epochs stay valid, so a member one commit behind can
  // still fetch the commit that moves it on.
  auto epoch = ORV_TRY(epoch_of_token(st, group, records::derive_bearer_token(secret), false));
  if (!epoch) return refuse(RelayErrorCode::kUnauthorized, "unknown read key");
  // The matched epoch is not a filter, so a page can span several epochs. The cursor is exclusive:
  // after=7 starts at the first item above 7. Clamping to INT64_MAX before the cast matters, since
  // a larger cursor would turn negative and return the stream from its start instead of an empty
  // page.
  auto q = TRY_SQL(st.db.query(
      "SELECT seq, epoch, is_commit, message FROM group_items WHERE group_id = ? AND seq > ? "
      "ORDER BY seq LIMIT ?",
      group, static_cast<int64_t>(std::min<uint64_t>(after, INT64_MAX)),
      static_cast<int64_t>(relay::kPageItemLimit)));
  relay::GroupStreamPage page;
  PageFill fill;
  while (TRY_SQL(q.step())) {
    relay::GroupStreamItem item{q.u64(0), q.u64(1), q.i64(2) != 0, q.blob(3)};
    // Stopping at the first item that does not fit, and not skipping it, keeps the page free of
    // gaps. The client asks again with the last seq it received and gets the refused item next.
    if (!fill.admit(item)) break;
    page.items.push_back(std::move(item));
  }
  return record_reply(page);
}

// ----------------------------------------------------------------- blobs --

struct BlobRow {
  Key32 owner{};
  uint64_t size = 0;
  Key32 key_token{};
  bool finished = false;
  relay::BlobRetention retention = relay::BlobRetention::kKeep;
};

Result<BlobRow, Refusal> find_blob(RelayState& st, const Id16& blob) {
  auto q = TRY_SQL(st.db.query(
      "SELECT owner, size, key_token, finished, retention FROM blobs WHERE blob_id = ?", blob));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kNotFound, "unknown blob");
  // Retention is stored by post_blob as the enum's number, so the 1 here must stay equal to
  // kDeleteAfterRead. Any other stored value reads as keep.
  return BlobRow{q.fixed<32>(0), q.u64(1), q.fixed<32>(2), q.i64(3) != 0,
                 q.i64(4) == 1 ? relay::BlobRetention::kDeleteAfterRead : relay::BlobRetention::kKeep};
}

// The uploader's way in: a session whose identity created the blob. The comparison is by identity,
// so another identity of the same account does not count as the uploader.
Result<BlobRow, Refusal> owned_blob(RelayState& st, const Call& call, const Id16& blob) {
  Session s = ORV_TRY(require_session(st, call));
  BlobRow row = ORV_TRY(find_blob(st, blob));
  if (row.owner != s.identity) return refuse(RelayErrorCode::kUnauthorized, "not the uploader");
  return row;
}

// The reader's way in: no session, just the blob's key. The row holds the derived token, so the
// presented key is derived first and the results compared.
Result<BlobRow, Refusal> keyed_blob(RelayState& st, const Call& call, const Id16& blob) {
  Key32 key = ORV_TRY(presented_key(call, "Blob"));
  BlobRow row = ORV_TRY(find_blob(st, blob));
  if (records::derive_bearer_token(key) != row.key_token) {
    return refuse(RelayErrorCode::kUnauthorized, "wrong blob key");
  }
  return row;
}

// Adds up what has actually been uploaded, as opposed to the size announced in the blobs row.
Result<uint64_t, Refusal> stored_bytes(RelayState& st, const Id16& blob) {
  auto q = TRY_SQL(st.db.query(
      "SELECT COALESCE(SUM(LENGTH(data)), 0) FROM blob_chunks WHERE blob_id = ?", blob));
  // An aggregate without GROUP BY yields one row even when nothing matches, so the step result
  // needs no check; COALESCE turns the null sum of a blob without chunks into 0.
  TRY_SQL(q.step());
  return q.u64(0);
}

Outcome post_blob(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto req = ORV_TRY(decode_request<relay::BlobCreate>(call.body));
  if (req.size > kBlobCap) return refuse(RelayErrorCode::kPayloadTooLarge, "blob size");
  Id16 blob = ORV_TRY(fresh_id16());
  // The announced size is recorded now and binds the later steps: put_blob_chunk refuses to exceed
  // it and post_blob_finish demands it exactly.
  TRY_SQL(st.db.execute(
      "INSERT INTO blobs (blob_id, owner, size, key_token, retention) VALUES (?,?,?,?,?)", blob, s.identity,
      req.size, req.key_token, static_cast<int64_t>(req.retention)));
  // The number that comes with the id is the largest chunk the relay takes.
  return record_reply(relay::BlobCreated{blob, kChunkCap});
}

Outcome put_blob_chunk(RelayState& st, const Call& call) {
  Id16 blob = ORV_TRY(parse_id16(call.args[0], "blob id"));
  uint64_t index = ORV_TRY(parse_decimal(call.args[1], "chunk index"));
  BlobRow row = ORV_TRY(owned_blob(st, call, blob));
  // Once finished, content is fixed, so readers cannot see a chunk change between two fetches.
  if (row.finished) return refuse(RelayErrorCode::kConflict, "blob already finished");
  if (call.body.size() > kChunkCap) return refuse(RelayErrorCode::kPayloadTooLarge, "chunk");
  // The index is stored as a signed 64-bit number; a larger one would become negative in the cast.
  if (index > INT64_MAX) return refuse(RelayErrorCode::kInvalidRequest, "chunk index");
  auto tx = TRY_SQL(Transaction::begin(st.db));
  auto old = TRY_SQL(st.db.query(
      "SELECT LENGTH(data) FROM blob_chunks WHERE blob_id = ? AND idx = ?", blob,
      static_cast<int64_t>(index)));
  // A chunk may be sent again under the same index, for example after a lost reply, and then
  // replaces the old one. Its old length must therefore leave the total first.
  uint64_t replaced = TRY_SQL(old.step()) ? old.u64(0) : 0;
  // Example: 100 bytes announced, chunks of 60 and 40 stored. Resending the second with 30 bytes
  // gives 100 - 40 + 30 = 90, which passes; without the subtraction it would be 130 and refused.
  // The subtraction cannot go below zero, as the replaced chunk is part of the sum.
  uint64_t total = ORV_TRY(stored_bytes(st, blob)) - replaced + call.body.size();
  if (total > row.size) return refuse(RelayErrorCode::kPayloadTooLarge, "more than announced");
  TRY_SQL(st.db.execute(
      "INSERT OR REPLACE INTO blob_chunks (blob_id, idx, data) VALUES (?,?,?)", blob,
      static_cast<int64_t>(index), call.body));
  TRY_SQL(tx.commit());
  return empty_body_reply();
}

// Opens the blob to readers, since get_blob_chunk refuses unfinished ones. Byte totals must match
// exactly: 10 announced needs 10 stored. A blob announced with size 0 can be finished without any
// chunk, and finishing twice succeeds with no further effect.
Outcome post_blob_finish(RelayState& st, const Call& call) {
  Id16 blob = ORV_TRY(parse_id16(call.args[0], "blob id"));
  BlobRow row = ORV_TRY(owned_blob(st, call, blob));
  if (ORV_TRY(stored_bytes(st, blob)) != row.size) {
    return refuse(RelayErrorCode::kInvalidRequest, "stored size differs from announced");
  }
  TRY_SQL(st.db.execute("UPDATE blobs SET finished = 1 WHERE blob_id = ?", blob));
  return empty_body_reply();
}

// Removes chunks and row in a transaction of its own, so neither remains without the other. It
// does no permission check: delete_blob and delete_blob_by_key each do theirs before calling it.
Result<void, Refusal> remove_blob(RelayState& st, const Id16& blob) {
  auto tx = TRY_SQL(Transaction::begin(st.db));
  TRY_SQL(st.db.execute("DELETE FROM blob_chunks WHERE blob_id = ?", blob));
  TRY_SQL(st.db.execute("DELETE FROM blobs WHERE blob_id = ?", blob));
  TRY_SQL(tx.commit());
  return Ok();
}

Outcome delete_blob(RelayState& st, const Call& call) {
  Id16 blob = ORV_TRY(parse_id16(call.args[0], "blob id"));
  // Called for its refusal; the row is not needed. Finished or not makes no difference, so an
  // uploader can also drop an abandoned upload.
  ORV_TRY(owned_blob(st, call, blob));
  ORV_TRY(remove_blob(st, blob));
  return empty_body_reply();
}

// Every reader holds the read key, so it deletes only a blob its uploader
// asked to go once read; a kept one goes only by its uploader's hand.
Outcome delete_blob_by_key(RelayState& st, const Call& call) {
  Id16 blob = ORV_TRY(parse_id16(call.args[0], "blob id"));
  BlobRow row = ORV_TRY(keyed_blob(st, call, blob));
  if (row.retention != relay::BlobRetention::kDeleteAfterRead) {
    return refuse(RelayErrorCode::kUnauthorized, "kept blob: only its uploader deletes it");
  }
  ORV_TRY(remove_blob(st, blob));
  return empty_body_reply();
}

Outcome get_blob_chunk(RelayState& st, const Call& call) {
  Id16 blob = ORV_TRY(parse_id16(call.args[0], "blob id"));
  uint64_t index = ORV_TRY(parse_decimal(call.args[1], "chunk index"));
  BlobRow row = ORV_TRY(keyed_blob(st, call, blob));
  // A partial upload looks absent to a reader, even one with the right key.
  if (!row.finished) return refuse(RelayErrorCode::kNotFound, "blob not finished");
  // put_blob_chunk stores no index above INT64_MAX, so this is a missing chunk and not a malformed
  // request.
  if (index > INT64_MAX) return refuse(RelayErrorCode::kNotFound, "no such chunk");
  auto q = TRY_SQL(st.db.query("SELECT data FROM blob_chunks WHERE blob_id = ? AND idx = ?",
                               blob, static_cast<int64_t>(index)));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kNotFound, "no such chunk");
  return Reply{200, q.blob(0)};
}

// ----------------------------------------------------------------- links --

Result<std::pair<Id16, bool>, Refusal> link_side(const Call& call) {
  Id16 link = ORV_TRY(parse_id16(call.args[0], "link id"));
  if (call.args[1] != "a" && call.args[1] != "b") {
    return refuse(RelayErrorCode::kInvalidRequest, "bad link side");
  }
  return std::make_pair(link, call.args[1] == "b");
}

Outcome put_link_message(RelayState& st, const Call& call) {
  auto [link, side] = ORV_TRY(link_side(call));
  if (call.body.size() > kLinkMessageCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "link message");
  }
  // Each lane numbers its own messages 1, 2, 3 in arrival order: the first
  // message of a lane is always number 1, whatever other links hold.
  auto q = TRY_SQL(st.db.query(
      "SELECT COUNT(*), COALESCE(MAX(seq), 0) FROM link_lanes WHERE link_id = ? AND side = ?", link,
      side));
  TRY_SQL(q.step());
  // With 1000 messages stored, the next one is refused. get_link_messages deletes nothing, so
  // reading does not make room.
  if (q.u64(0) >= kLinkSideCap) return refuse(RelayErrorCode::kRateLimited, "link side full");
  const uint64_t next = q.u64(1) + 1;
  TRY_SQL(st.db.execute("INSERT INTO link_lanes (link_id, side, seq, body) VALUES (?,?,?,?)", link,
                        side, next, call.body));
  return empty_body_reply();
}

Outcome get_link_messages(RelayState& st, const Call& call) {
  auto [link, side] = ORV_TRY(link_side(call));
  std::string after_text = ORV_TRY(query_value(call, "after"));
  uint64_t after = ORV_TRY(parse_decimal(after_text, "cursor"));
  // Same paging as get_group_messages: exclusive cursor, clamped before the cast, and a page that
  // ends at the first message that does not fit.
  auto q = TRY_SQL(st.db.query(
      "SELECT seq, body FROM link_lanes WHERE link_id = ? AND side = ? AND seq > ? "
      "ORDER BY seq LIMIT ?",
      link, side, static_cast<int64_t>(std::min<uint64_t>(after, INT64_MAX)),
      static_cast<int64_t>(relay::kPageItemLimit)));
  relay::LinkPage page;
  PageFill fill;
  while (TRY_SQL(q.step())) {
    relay::LinkMessage message{q.u64(0), q.blob(1)};
    if (!fill.admit(message)) break;
    page.messages.push_back(std::move(message));
  }
  return record_reply(page);
}

// ------------------------------------------------------------------- GIFs --

// media_path is the path the search reports for a canned media id. A
// canned id that is no media id (a full address, say) is reported as it
// is, as a search service that answers some other address would.
std::string media_path(const std::string& id) {
  if (!relay::check_gif_media_id(id)) return id;
  return std::string(relay::kGifMediaPrefix) + id;
}

Outcome get_gif_search(RelayState& st, const Call& call) {
  ORV_TRY(require_session(st, call));
  std::string q = ORV_TRY(query_value(call, "q"));
  std::string limit_text = ORV_TRY(query_value(call, "limit"));
  uint64_t limit = ORV_TRY(parse_decimal(limit_text, "limit"));
  nlohmann::json results = nlohmann::json::array();
  for (const CannedGif& g : st.gifs) {
    // Tested before adding, so a limit of 0 gives an empty result list.
    if (results.size() >= limit) break;
    // An empty query matches every canned entry. Otherwise the query must occur inside the id,
    // either exactly as written or after both have been folded.
    if (!q.empty() && g.id.find(q) == std::string::npos &&
        username_fold(g.id).find(username_fold(q)) == std::string::npos) {
      continue;
    }
    // The preview gets the media prefix without a check, while the media goes through media_path
    // and may be reported unprefixed.
    results.push_back({{"id", g.id},
                       {"preview", std::string(relay::kGifMediaPrefix) + g.preview_id},
                       {"media", media_path(g.media_id)},
                       {"width", g.width},
                       {"height", g.height}});
  }
  std::string text = nlohmann::json{{"results", results}}.dump();
  return Reply{200, Bytes(text.begin(), text.end()), "application/json"};
}

Outcome get_gif_media(RelayState& st, const Call& call) {
  const std::string& id = call.args[0];
  // Malformed ids are an invalid request; well-formed ids that no entry carries are not found. An
  // entry whose media_id fails this check can thus appear in search but cannot be fetched here.
  if (!relay::check_gif_media_id(id)) return refuse(RelayErrorCode::kInvalidRequest, "media id");
  for (const CannedGif& g : st.gifs) {
    if (g.preview_id == id) return Reply{200, g.preview_bytes, "image/gif"};
    if (g.media_id == id) return Reply{200, g.media_bytes, "image/gif"};
  }
  return refuse(RelayErrorCode::kNotFound, "no such media");
}

// ------------------------------------------------------------------ admin --

}  // namespace

// Ties the configured owner name to the identity that holds it at the first successful lookup. It
// sits outside the unnamed namespace, so it has external linkage. It takes no lock itself, and
// must not: require_owner calls it while handle_groups already holds the mutex.
Result<void, Refusal> pin_owner_name(RelayState& st) {
  // A configured key identifies the owner by itself, and without a name there is nothing to pin.
  if (st.options.owner_key || !st.options.owner_username) return Ok();
  const std::string fold = username_fold(*st.options.owner_username);
  auto pinned = TRY_SQL(st.db.query("SELECT 1 FROM owner_pins WHERE username_fold = ?", fold));
  // An existing pin is left alone, so a later holder of the same name does not replace the first.
  if (TRY_SQL(pinned.step())) return Ok();
  auto holder = TRY_SQL(st.db.query("SELECT identity_key FROM identities WHERE username_fold = ?", fold));
  // Nobody holds the name yet. That is no error; the next call looks again.
  if (!TRY_SQL(holder.step())) return Ok();
  TRY_SQL(st.db.execute("INSERT INTO owner_pins (username_fold, identity_key) VALUES (?, ?)", fold,
                        holder.fixed<32>(0)));
  return Ok();
}

namespace {

// require_owner admits only the configured owner's session: the identity
// key named, or the identity pinned to the username named (a name alone
// would pass to whoever took it after the owner left it).
Result<Session, Refusal> require_owner(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  bool owner = false;
  // The key takes precedence: when both are configured, the name is ignored. With neither, owner
  // stays false and every caller is refused.
  if (st.options.owner_key) {
    owner = *st.options.owner_key == s.identity;
  } else if (st.options.owner_username) {
    // Pinning happens here too, because the name may have been registered since the last attempt.
    // If it is still unclaimed, the query below finds no row and access is refused.
    ORV_TRY(pin_owner_name(st));
    auto q = TRY_SQL(st.db.query("SELECT identity_key FROM owner_pins WHERE username_fold = ?",
                                 username_fold(*st.options.owner_username)));
    owner = TRY_SQL(q.step()) && q.fixed<32>(0) == s.identity;
  }
  // A signed-in user who is not the owner is forbidden rather than
  // unauthenticated: a fresh session would not help, so the refusal is not
  // Unauthorized, which a client answers by authenticating again.
  if (!owner) return Err(Refusal{records::kSeatLimitCode, "only the relay's owner may do this", 403});
  return s;
}

// Runs a statement that yields a single number. The argument is always bound, so each statement
// must contain one placeholder; those without a real parameter add "0 * ?", which changes nothing:
// 7 + 0 * 0 is 7. The statement must be an aggregate, because the step result is not checked for a
// missing row.
Result<uint64_t, Refusal> count(RelayState& st, const char* sql, int64_t arg = 0) {
  auto q = TRY_SQL(st.db.query(sql, arg));
  TRY_SQL(q.step());
  return q.u64(0);
}

Outcome get_admin_stats(RelayState& st, const Call& call) {
  ORV_TRY(require_owner(st, call));
  relay::AdminStats s;
  s.relay_version = kRelayVersion;
  uint64_t now = st.now();
  // If the clock was set back behind the start time, uptime reads 0 instead of wrapping to a huge
  // unsigned number.
  s.uptime_ms = now > st.started_at_ms ? now - st.started_at_ms : 0;
  s.accounts = ORV_TRY(count(st, "SELECT COUNT(*) + 0 * ? FROM accounts"));
  // Counts identities, not sessions: one identity signed in on three devices is 1. Expired rows
  // still in the table are left out.
  s.signed_in_now = ORV_TRY(count(
      st, "SELECT COUNT(DISTINCT identity_key) FROM sessions WHERE expires_at > ?",
      static_cast<int64_t>(std::min<uint64_t>(now, INT64_MAX))));
  // Accounts, as `accounts` counts them: a suspension reaches every identity
  // of its account, which still counts once, and an identity registered
  // without an account is no account.
  s.suspended = ORV_TRY(count(
      st, "SELECT COUNT(DISTINCT account_id) + 0 * ? FROM identities WHERE suspended AND "
          "account_id IS NOT NULL"));
  s.blobs = ORV_TRY(count(st, "SELECT COUNT(*) + 0 * ? FROM blobs"));
  // Sums stored chunk data, so unfinished uploads count with what has arrived so far and not with
  // their announced size.
  s.blob_bytes = ORV_TRY(
      count(st, "SELECT COALESCE(SUM(LENGTH(data)), 0) + 0 * ? FROM blob_chunks"));
  s.mailbox_messages = ORV_TRY(count(st, "SELECT COUNT(*) + 0 * ? FROM mailbox"));
  s.groups = ORV_TRY(count(st, "SELECT COUNT(*) + 0 * ? FROM groups"));
  s.sfu_addr = st.options.sfu_addr;
  // Reflects the configured key alone; a name pinned in owner_pins does not set it.
  s.owner_pinned = st.options.owner_key.has_value();
  return record_reply(s);
}

// account_of answers the account that holds `identity`, none for an
// identity registered on its own.
Result<std::optional<int64_t>, Refusal> account_of(RelayState& st, const Key32& identity) {
  auto q = TRY_SQL(st.db.query("SELECT account_id FROM identities WHERE identity_key = ?", identity));
  // An unknown identity and one without an account give the same empty answer.
  if (!TRY_SQL(q.step()) || q.is_null(0)) return std::optional<int64_t>{};
  return std::optional<int64_t>{q.i64(0)};
}

// Sets or lifts a suspension, depending on the flag in the request. The username leads to an
// identity and from there to its account, if it has one.
Outcome post_admin_suspend(RelayState& st, const Call& call) {
  Session owner = ORV_TRY(require_owner(st, call));
  auto req = ORV_TRY(decode_request<relay::SuspendRequest>(call.body));
  auto name = relay::Username::from_decoded(req.username);
  if (!name) return refuse(RelayErrorCode::kInvalidRequest, "bad username");
  auto q = TRY_SQL(st.db.query(
      "SELECT identity_key, account_id FROM identities WHERE username_fold = ?",
      username_fold(name->str())));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kNotFound, "no such user");
  Key32 identity = q.fixed<32>(0);
  std::optional<int64_t> account;
  if (!q.is_null(1)) account = q.i64(1);
  // The owner never suspends their own account: it would end every session
  // they hold, this one included, and nobody would be left to lift it.
  const std::optional<int64_t> owner_account = ORV_TRY(account_of(st, owner.identity));
  // Both accounts must be present to be compared, so two identities without accounts are not
  // mistaken for one owner. The identity test covers an owner who has no account.
  if (identity == owner.identity || (account && owner_account && *account == *owner_account)) {
    return refuse(RelayErrorCode::kInvalidRequest, "the owner's own account");
  }
  auto tx = TRY_SQL(Transaction::begin(st.db));
  // Suspension is of the account: every identity it holds goes with it.
  if (account) {
    TRY_SQL(st.db.execute("UPDATE identities SET suspended = ? WHERE account_id = ?",
                          req.suspended, *account));
  } else {
    TRY_SQL(st.db.execute("UPDATE identities SET suspended = ? WHERE identity_key = ?",
                          req.suspended, identity));
  }
  // Must follow the update, because the subquery finds its targets by the flag just written.
  // Lifting a suspension restores no sessions; those users sign in again.
  if (req.suspended) {
    TRY_SQL(st.db.execute(
        "DELETE FROM sessions WHERE identity_key IN (SELECT identity_key FROM identities "
        "WHERE suspended)"));
  }
  TRY_SQL(tx.commit());
  return empty_body_reply();
}

// Lists identities, not accounts: a suspended account with three identities gives three entries
// here but adds 1 to the suspended figure in get_admin_stats.
Outcome get_admin_suspended(RelayState& st, const Call& call) {
  ORV_TRY(require_owner(st, call));
  auto q = TRY_SQL(st.db.query(
      "SELECT identity_key, username FROM identities WHERE suspended ORDER BY username_fold"));
  relay::SuspendedPage page;
  while (TRY_SQL(q.step())) {
    page.accounts.push_back(
        relay::SuspendedAccount{q.fixed<32>(0), relay::Username::from_decoded(q.text(1))});
  }
  return record_reply(page);
}

Outcome put_announcement(RelayState& st, const Call& call) {
  ORV_TRY(require_owner(st, call));
  auto req = ORV_TRY(decode_request<relay::AnnouncementRequest>(call.body));
  if (!records::valid_announcement_text(req.text)) {
    return refuse(RelayErrorCode::kInvalidRequest, "bad announcement text");
  }
  auto tx = TRY_SQL(Transaction::begin(st.db));
  // The id comes from a counter kept apart from the announcement, so it goes on rising after a
  // deletion: post gives 1, delete, and the next post gives 2, not 1 again.
  auto q = TRY_SQL(st.db.query("SELECT value FROM counters WHERE name = 'announcement'"));
  uint64_t id = (TRY_SQL(q.step()) ? q.u64(0) : 0) + 1;
  TRY_SQL(st.db.execute(
      "INSERT OR REPLACE INTO counters (name, value) VALUES ('announcement', ?)", id));
  relay::Announcement a{id, req.text, req.level, st.now()};
  // Slot is always 0, so a new announcement replaces the previous one. The shared transaction
  // keeps the counter and the visible id in step.
  TRY_SQL(st.db.execute(
      "INSERT OR REPLACE INTO announcement (slot, id, text, level, posted_at) "
      "VALUES (0, ?, ?, ?, ?)",
      a.id, a.text, static_cast<int64_t>(a.level), a.posted_at_ms));
  TRY_SQL(tx.commit());
  return record_reply(a);
}

Outcome delete_announcement(RelayState& st, const Call& call) {
  ORV_TRY(require_owner(st, call));
  // Succeeds as well when there is no announcement, and leaves the counter untouched.
  TRY_SQL(st.db.execute("DELETE FROM announcement"));
  return empty_body_reply();
}

}  // namespace

Outcome handle_groups(RelayState& st, const Call& call) {
  // Held until the handler returns, so the read-then-write sequences above run one at a time. The
  // mutex is not recursive: nothing called from here may lock it again.
  std::lock_guard<std::mutex> lock(st.mu);
  switch (call.route) {
    case RouteId::kPostGroup: return post_group(st, call);
    case RouteId::kPostGroupMessage: return post_group_message(st, call);
    case RouteId::kPostGroupCommit: return post_group_commit(st, call);
    case RouteId::kGetGroupMessages: return get_group_messages(st, call);
    case RouteId::kPostBlob: return post_blob(st, call);
    case RouteId::kPutBlobChunk: return put_blob_chunk(st, call);
    case RouteId::kPostBlobFinish: return post_blob_finish(st, call);
    case RouteId::kDeleteBlob: return delete_blob(st, call);
    case RouteId::kGetBlobChunk: return get_blob_chunk(st, call);
    case RouteId::kDeleteBlobByKey: return delete_blob_by_key(st, call);
    case RouteId::kPutLinkMessage: return put_link_message(st, call);
    case RouteId::kGetLinkMessages: return get_link_messages(st, call);
    case RouteId::kGetGifSearch: return get_gif_search(st, call);
    case RouteId::kGetGifMedia: return get_gif_media(st, call);
    case RouteId::kGetAdminStats: return get_admin_stats(st, call);
    case RouteId::kPostAdminSuspend: return post_admin_suspend(st, call);
    case RouteId::kGetAdminSuspended: return get_admin_suspended(st, call);
    case RouteId::kPutAnnouncement: return put_announcement(st, call);
    case RouteId::kDeleteAnnouncement: return delete_announcement(st, call);
    default: return refuse(RelayErrorCode::kInternal, "route not in this family");
  }
}

}  // namespace orv::test_relay
