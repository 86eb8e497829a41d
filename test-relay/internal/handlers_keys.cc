// Published keys, device lists, the account state, mailboxes and room
// tokens.
#include <algorithm>

#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/names.h"
#include "core/records/signing.h"
#include "core/relay/records_keys.h"
#include "test-relay/internal/handler_util.h"

namespace orv::test_relay {
namespace {

namespace label = records::label;

constexpr size_t kSealedStateCap = 1024 * 1024;
constexpr size_t kEnvelopeCap = relay::kMaxEnvelopeBytes;
constexpr size_t kKeyPackageCap = 64 * 1024;
constexpr size_t kUploadItemsCap = 1000;

Outcome put_key_packages(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto up = ORV_TRY(decode_request<relay::KeyUpload>(call.body));
  if (up.one_time_keys.size() > kUploadItemsCap || up.key_packages.size() > kUploadItemsCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "too many keys");
  }
  for (const Bytes& p : up.key_packages) {
    if (p.size() > kKeyPackageCap) return refuse(RelayErrorCode::kPayloadTooLarge, "key package");
  }
  if (up.last_resort_key_package && up.last_resort_key_package->size() > kKeyPackageCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "key package");
  }
  auto tx = TRY_SQL(Transaction::begin(st.db));
  // A device sends again the keys whose upload it saw fail, and the failed
  // upload may have landed: every key id is stored once per device, ever,
  // so a key that was stored (and perhaps claimed) is never handed out twice.
  for (const auto& k : up.one_time_keys) {
    TRY_SQL(st.db.execute(
        "INSERT OR IGNORE INTO one_time_key_ids (identity_key, device_id, key_id) VALUES (?,?,?)",
        s.identity, s.device, k.key_id));
    if (st.db.changes() == 0) continue;
    TRY_SQL(st.db.execute(
        "INSERT INTO one_time_keys (identity_key, device_id, key) VALUES (?,?,?)", s.identity,
        s.device, records::encode_compact(k)));
  }
  if (up.replace_key_packages) {
    TRY_SQL(st.db.execute("DELETE FROM key_packages WHERE identity_key = ? AND device_id = ?",
                          s.identity, s.device));
  }
  for (const Bytes& p : up.key_packages) {
    TRY_SQL(st.db.execute(
        "INSERT INTO key_packages (identity_key, device_id, package) VALUES (?,?,?)", s.identity,
        s.device, p));
  }
  if (up.last_resort_key_package) {
    TRY_SQL(st.db.execute(
        "INSERT OR REPLACE INTO last_resort_key_packages (identity_key, device_id, package) VALUES (?,?,?)",
        s.identity, s.device, *up.last_resort_key_package));
  }
  if (up.fallback_key) {
    TRY_SQL(st.db.execute(
        "INSERT OR REPLACE INTO fallback_keys (identity_key, device_id, key) VALUES (?,?,?)",
        s.identity, s.device, records::encode_compact(*up.fallback_key)));
  }
  TRY_SQL(tx.commit());
  return empty_versioned_reply();
}

// valid_device: listed as active and not revoked.
bool valid_device(const relay::DeviceList& list, const Id16& device) {
  auto has = [&](const std::vector<Id16>& v) {
    return std::find(v.begin(), v.end(), device) != v.end();
  };
  return has(list.active) && !has(list.revoked);
}

Result<std::optional<relay::SignedDeviceList>, Refusal> device_list(RelayState& st,
                                                                      const Key32& identity) {
  auto q = TRY_SQL(st.db.query("SELECT list FROM device_lists WHERE identity_key = ?", identity));
  if (!TRY_SQL(q.step())) return std::optional<relay::SignedDeviceList>();
  auto list = records::decode_whole<relay::SignedDeviceList>(q.blob(0));
  if (!list) return refuse(RelayErrorCode::kInternal, "stored device list unreadable");
  return std::optional<relay::SignedDeviceList>(*list);
}

Result<relay::OlmKey, Refusal> stored_olm_key(const Bytes& bytes) {
  auto k = records::decode_whole<relay::OlmKey>(bytes);
  if (!k) return refuse(RelayErrorCode::kInternal, "stored key unreadable");
  return *k;
}

// pop takes the oldest row of a key table for one device, if any.
Result<std::optional<Bytes>, Refusal> pop(RelayState& st, const char* select, const char* del,
                                          const Key32& identity, const Id16& device) {
  auto q = TRY_SQL(st.db.query(select, identity, device));
  if (!TRY_SQL(q.step())) return std::optional<Bytes>();
  int64_t id = q.i64(0);
  Bytes value = q.blob(1);
  TRY_SQL(st.db.execute(del, id));
  return std::optional<Bytes>(std::move(value));
}

Outcome claim_key_packages(RelayState& st, const Call& call) {
  ORV_TRY(require_session(st, call));
  auto req = ORV_TRY(decode_request<relay::KeyClaimRequest>(call.body));
  auto known = TRY_SQL(st.db.query("SELECT 1 FROM identities WHERE identity_key = ?",
                                   req.identity));
  if (!TRY_SQL(known.step())) return refuse(RelayErrorCode::kNotFound, "unknown identity");
  auto list = ORV_TRY(device_list(st, req.identity));

  auto tx = TRY_SQL(Transaction::begin(st.db));
  relay::ClaimedDevices out;
  auto devices = TRY_SQL(st.db.query(
      "SELECT device_id, cert FROM devices WHERE identity_key = ? ORDER BY device_id",
      req.identity));
  std::vector<std::pair<Id16, Bytes>> rows;
  while (TRY_SQL(devices.step())) rows.emplace_back(devices.fixed<16>(0), devices.blob(1));
  for (const auto& [device, cert_bytes] : rows) {
    // Only devices the identity's own list still holds are handed out.
    if (list && !valid_device(list->body, device)) continue;
    auto cert = records::decode_whole<relay::SignedDeviceCert>(cert_bytes);
    if (!cert) return refuse(RelayErrorCode::kInternal, "stored certificate unreadable");
    relay::ClaimedDevice d;
    d.device_cert = *cert;
    auto otk = ORV_TRY(pop(st,
                           "SELECT id, key FROM one_time_keys WHERE identity_key = ? AND "
                           "device_id = ? ORDER BY id LIMIT 1",
                           "DELETE FROM one_time_keys WHERE id = ?", req.identity, device));
    if (otk) d.one_time_key = ORV_TRY(stored_olm_key(*otk));
    auto fb = TRY_SQL(st.db.query(
        "SELECT key FROM fallback_keys WHERE identity_key = ? AND device_id = ?", req.identity,
        device));
    if (TRY_SQL(fb.step())) d.fallback_key = ORV_TRY(stored_olm_key(fb.blob(0)));
    auto kp = ORV_TRY(pop(st,
                          "SELECT id, package FROM key_packages WHERE identity_key = ? AND "
                          "device_id = ? ORDER BY id LIMIT 1",
                          "DELETE FROM key_packages WHERE id = ?", req.identity, device));
    if (!kp) {
      // Claiming is open to anyone signed in, so the ordinary packages can
      // be drained at will; the last-resort one is handed out then, and
      // kept, so that a drain never leaves the device unreachable.
      auto last = TRY_SQL(st.db.query(
          "SELECT package FROM last_resort_key_packages WHERE identity_key = ? AND device_id = ?",
          req.identity, device));
      if (TRY_SQL(last.step())) kp = last.blob(0);
    }
    d.key_package = std::move(kp);
    out.devices.push_back(std::move(d));
  }
  TRY_SQL(tx.commit());
  return record_reply(out);
}

Outcome get_key_package_count(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto q = TRY_SQL(st.db.query(
      "SELECT (SELECT COUNT(*) FROM one_time_keys WHERE identity_key = ?1 AND device_id = ?2), "
      "(SELECT COUNT(*) FROM key_packages WHERE identity_key = ?1 AND device_id = ?2)",
      s.identity, s.device));
  TRY_SQL(q.step());
  return record_reply(relay::KeyCounts{static_cast<uint32_t>(q.i64(0)),
                                       static_cast<uint32_t>(q.i64(1))});
}

Result<void, Refusal> settle_acknowledged(RelayState& st, const Key32& identity,
                                          const std::vector<int64_t>* seqs);

Outcome put_device_list(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto list = ORV_TRY(decode_request<relay::SignedDeviceList>(call.body));
  if (list.body.identity_key != s.identity) {
    return refuse(RelayErrorCode::kUnauthorized, "list of another identity");
  }
  if (!records::verify_record(label::kDeviceList, list, s.identity)) {
    return refuse(RelayErrorCode::kSignatureInvalid, "device list does not verify");
  }
  auto current = ORV_TRY(device_list(st, s.identity));
  if (current) {
    if (current->body.version == list.body.version && *current == list) return empty_versioned_reply();
    if (list.body.version <= current->body.version) {
      return refuse(RelayErrorCode::kConflict, "device list is not newer");
    }
  }
  auto tx = TRY_SQL(Transaction::begin(st.db));
  TRY_SQL(st.db.execute(
      "INSERT OR REPLACE INTO device_lists (identity_key, version, list) VALUES (?,?,?)",
      s.identity, list.body.version, records::encode_compact(list)));
  // A revoked device no longer holds items back.
  ORV_TRY(settle_acknowledged(st, s.identity, nullptr));
  TRY_SQL(tx.commit());
  return empty_versioned_reply();
}

Outcome get_device_list(RelayState& st, const Call& call) {
  Key32 identity = ORV_TRY(parse_key32(call.args[0], "identity key"));
  auto list = ORV_TRY(device_list(st, identity));
  return record_reply(relay::DeviceListReply{std::move(list)});
}

Outcome put_account_state(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto blob = ORV_TRY(decode_request<relay::AccountStateBlob>(call.body));
  if (blob.sealed.size() > kSealedStateCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "account state");
  }
  auto q = TRY_SQL(st.db.query("SELECT revision FROM account_states WHERE identity_key = ?",
                               s.identity));
  uint64_t current = TRY_SQL(q.step()) ? q.u64(0) : 0;
  // An upload must build on the revision the relay holds, so two devices
  // cannot overwrite each other's changes unseen.
  if (blob.revision != current) return refuse(RelayErrorCode::kConflict, "stale revision");
  if (current == UINT64_MAX) return refuse(RelayErrorCode::kConflict, "revision exhausted");
  uint64_t next = current + 1;
  TRY_SQL(st.db.execute(
      "INSERT OR REPLACE INTO account_states (identity_key, revision, sealed) VALUES (?,?,?)",
      s.identity, next, blob.sealed));
  return record_reply(relay::AccountStateRevision{next});
}

Outcome get_account_state(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto q = TRY_SQL(st.db.query(
      "SELECT revision, sealed FROM account_states WHERE identity_key = ?", s.identity));
  relay::AccountStateReply reply;
  if (TRY_SQL(q.step())) reply.state = relay::AccountStateBlob{q.u64(0), q.blob(1)};
  return record_reply(reply);
}

bool strictly_ascending(const std::vector<Key32>& v) {
  return std::adjacent_find(v.begin(), v.end(),
                            [](const Key32& a, const Key32& b) { return !(a < b); }) == v.end();
}

Outcome put_mailbox_tokens(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto req = ORV_TRY(decode_request<relay::MailboxTokens>(call.body));
  if (!strictly_ascending(req.tokens) || !strictly_ascending(req.withdrawn)) {
    return refuse(RelayErrorCode::kInvalidRequest, "tokens not in ascending order");
  }
  for (const Key32& w : req.withdrawn) {
    if (std::binary_search(req.tokens.begin(), req.tokens.end(), w)) {
      return refuse(RelayErrorCode::kInvalidRequest, "token both kept and withdrawn");
    }
  }
  if (req.tokens.size() > kUploadItemsCap) {
    return refuse(RelayErrorCode::kPayloadTooLarge, "too many tokens");
  }
  // Each device publishes the tokens of the friends it knows; one device's
  // set never replaces another's, so a device that has not yet learnt of a
  // friend cannot cut that friend off.
  auto tx = TRY_SQL(Transaction::begin(st.db));
  TRY_SQL(st.db.execute("DELETE FROM device_mailbox_tokens WHERE identity_key = ? AND device_id = ?",
                        s.identity, s.device));
  for (const Key32& t : req.tokens) {
    TRY_SQL(st.db.execute(
        "INSERT INTO device_mailbox_tokens (identity_key, device_id, token) VALUES (?,?,?)", s.identity,
        s.device, t));
  }
  TRY_SQL(tx.commit());
  return empty_body_reply();
}

// counting_devices lists the devices whose acknowledgements an item of the
// identity waits for: the active, unrevoked devices of its stored list.
// None without a list, so that the first acknowledgement settles the item.
Result<std::vector<Id16>, Refusal> counting_devices(RelayState& st, const Key32& identity) {
  auto list = ORV_TRY(device_list(st, identity));
  std::vector<Id16> out;
  if (!list) return out;
  for (const Id16& d : list->body.active) {
    if (valid_device(list->body, d) && std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
  }
  return out;
}

// device_counts: a device off the identity's list (or any device while
// there is no list) is still served and may acknowledge for itself.
bool device_counts(const std::vector<Id16>& counting, const Id16& device) {
  return counting.empty() || std::find(counting.begin(), counting.end(), device) != counting.end();
}

// settle_acknowledged deletes the identity's items that every counting
// device has acknowledged (only `seqs` when given, else all of them).
Result<void, Refusal> settle_acknowledged(RelayState& st, const Key32& identity,
                                          const std::vector<int64_t>* seqs) {
  const std::vector<Id16> counting = ORV_TRY(counting_devices(st, identity));
  std::vector<int64_t> candidates;
  if (seqs != nullptr) {
    candidates = *seqs;
  } else {
    auto q = TRY_SQL(st.db.query(
        "SELECT DISTINCT a.seq FROM mailbox_acks a JOIN mailbox m ON m.seq = a.seq WHERE m.identity_key = ?",
        identity));
    while (TRY_SQL(q.step())) candidates.push_back(q.i64(0));
  }
  if (candidates.empty()) return Ok();
  auto q = TRY_SQL(st.db.prepare("SELECT device_id FROM mailbox_acks WHERE seq = ?"));
  auto drop = TRY_SQL(st.db.prepare("DELETE FROM mailbox WHERE identity_key = ? AND seq = ?"));
  for (int64_t seq : candidates) {
    q.reset();
    q.bind_all(seq);
    size_t acked = 0;
    bool any = false;
    while (TRY_SQL(q.step())) {
      any = true;
      if (!counting.empty() && device_counts(counting, q.fixed<16>(0))) ++acked;
    }
    const bool done = counting.empty() ? any : acked == counting.size();
    if (!done) continue;
    drop.reset();
    drop.bind_all(identity, seq);
    TRY_SQL(drop.run());
  }
  return Ok();
}

// drop_expired deletes the identity's items older than the retention time,
// acknowledged or not. Times are stored as signed integers, so a received
// time past INT64_MAX reads as negative: such an item lies ahead of any
// clock and is kept.
Result<void, Refusal> drop_expired(RelayState& st, const Key32& identity) {
  const uint64_t now = st.now();
  const uint64_t retention = st.options.mailbox_retention_ms;
  if (now <= retention) return Ok();
  const int64_t cutoff = static_cast<int64_t>(std::min<uint64_t>(now - retention, INT64_MAX));
  TRY_SQL(st.db.execute(
      "DELETE FROM mailbox WHERE identity_key = ? AND received_at >= 0 AND received_at < ?", identity, cutoff));
  return Ok();
}

Result<void, Refusal> deliver(RelayState& st, const Key32& recipient, const Bytes& body) {
  if (body.size() > kEnvelopeCap) return refuse(RelayErrorCode::kPayloadTooLarge, "envelope");
  ORV_TRY(drop_expired(st, recipient));
  TRY_SQL(st.db.execute(
      "INSERT INTO mailbox (identity_key, received_at, trust, body) VALUES (?,?,?,?)", recipient,
      st.now(), is_trust_envelope(body), body));
  return Ok();
}

Result<void, Refusal> require_identity(RelayState& st, const Key32& identity) {
  auto q = TRY_SQL(st.db.query("SELECT 1 FROM identities WHERE identity_key = ?", identity));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kNotFound, "unknown recipient");
  return Ok();
}

Outcome post_mailbox_delivery(RelayState& st, const Call& call) {
  Key32 recipient = ORV_TRY(parse_key32(call.args[0], "recipient"));
  Key32 secret = ORV_TRY(presented_key(call, "Delivery"));
  ORV_TRY(require_identity(st, recipient));
  // Tokens are registered as derived tokens; the sender presents the secret.
  // Any active device's set admits the token: friends made on one device
  // reach the identity before its other devices have heard of them.
  const std::vector<Id16> counting = ORV_TRY(counting_devices(st, recipient));
  auto q = TRY_SQL(st.db.query(
      "SELECT device_id FROM device_mailbox_tokens WHERE identity_key = ? AND token = ?", recipient,
      records::derive_bearer_token(secret)));
  bool admitted = false;
  while (!admitted && TRY_SQL(q.step())) admitted = device_counts(counting, q.fixed<16>(0));
  if (!admitted) return refuse(RelayErrorCode::kUnauthorized, "mailbox token refused");
  ORV_TRY(deliver(st, recipient, call.body));
  return empty_body_reply();
}

Outcome post_mailbox_request(RelayState& st, const Call& call) {
  ORV_TRY(require_session(st, call));
  Key32 recipient = ORV_TRY(parse_key32(call.args[0], "recipient"));
  ORV_TRY(require_identity(st, recipient));
  ORV_TRY(deliver(st, recipient, call.body));
  return empty_body_reply();
}

Outcome get_mailbox(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  std::string after_text = ORV_TRY(query_value(call, "after"));
  uint64_t after = ORV_TRY(parse_decimal(after_text, "cursor"));
  ORV_TRY(drop_expired(st, s.identity));
  // Each device is served the items it has not acknowledged itself.
  auto q = TRY_SQL(st.db.query(
      "SELECT seq, received_at, trust, body FROM mailbox m WHERE identity_key = ? AND seq > ? "
      "AND NOT EXISTS (SELECT 1 FROM mailbox_acks a WHERE a.seq = m.seq AND a.device_id = ?) "
      "ORDER BY seq LIMIT ?",
      s.identity, static_cast<int64_t>(std::min<uint64_t>(after, INT64_MAX)), s.device,
      static_cast<int64_t>(relay::kPageItemLimit)));
  relay::MailboxPage page;
  PageFill fill;
  while (TRY_SQL(q.step())) {
    relay::MailboxItem item{q.u64(0), q.u64(1), q.i64(2) != 0, q.blob(3)};
    if (!fill.admit(item)) break;
    page.items.push_back(std::move(item));
  }
  return record_reply(page);
}

Outcome post_mailbox_ack(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto ack = ORV_TRY(decode_request<relay::MailboxAck>(call.body));
  // An acknowledgement removes the item from this device's view; the item
  // itself goes once every device of the identity's list has acknowledged
  // it, so one device never takes away what another has not read.
  auto tx = TRY_SQL(Transaction::begin(st.db));
  std::vector<int64_t> touched;
  auto mark = TRY_SQL(st.db.prepare(
      "INSERT OR IGNORE INTO mailbox_acks (seq, device_id) "
      "SELECT seq, ? FROM mailbox WHERE identity_key = ? AND seq = ?"));
  for (uint64_t seq : ack.sequences) {
    if (seq > INT64_MAX) continue;  // no item has such a number
    const auto n = static_cast<int64_t>(seq);
    mark.reset();
    mark.bind_all(s.device, s.identity, n);
    TRY_SQL(mark.run());
    touched.push_back(n);
  }
  ORV_TRY(settle_acknowledged(st, s.identity, &touched));
  TRY_SQL(tx.commit());
  return empty_body_reply();
}

Outcome post_room_token(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto req = ORV_TRY(decode_request<relay::RoomTokenRequest>(call.body));
  if (req.reserved != 0) return refuse(RelayErrorCode::kInvalidRequest, "reserved byte set");
  auto tx = TRY_SQL(Transaction::begin(st.db));
  auto q = TRY_SQL(st.db.query("SELECT next_slot FROM room_slots WHERE room = ?", req.room));
  uint64_t slot = TRY_SQL(q.step()) ? q.u64(0) : 1;
  TRY_SQL(st.db.execute("INSERT OR REPLACE INTO room_slots (room, next_slot) VALUES (?,?)",
                        req.room, slot + 1));
  TRY_SQL(tx.commit());
  relay::RoomToken token;
  token.relay_id = st.relay_id();
  token.room = req.room;
  token.slot = slot;
  // The four small values and the last one are for the call server; the
  // relay puts the device's first bytes and the token's expiry there.
  token.value_1 = static_cast<uint32_t>(s.device[0]) << 24 | s.device[1] << 16 |
                  s.device[2] << 8 | s.device[3];
  token.value_2 = 0;
  token.value_3 = 0;
  token.value_4 = 0;
  token.value_5 = saturating_add_ms(st.now(), st.options.session_lifetime_ms);
  return record_reply(records::sign_record(label::kRoomToken, token, st.key));
}

}  // namespace

Outcome handle_keys(RelayState& st, const Call& call) {
  std::lock_guard<std::mutex> lock(st.mu);
  switch (call.route) {
    case RouteId::kPutKeyPackages: return put_key_packages(st, call);
    case RouteId::kClaimKeyPackages: return claim_key_packages(st, call);
    case RouteId::kGetKeyPackageCount: return get_key_package_count(st, call);
    case RouteId::kPutDeviceList: return put_device_list(st, call);
    case RouteId::kGetDeviceList: return get_device_list(st, call);
    case RouteId::kPutAccountState: return put_account_state(st, call);
    case RouteId::kGetAccountState: return get_account_state(st, call);
    case RouteId::kPutMailboxTokens: return put_mailbox_tokens(st, call);
    case RouteId::kPostMailboxDelivery: return post_mailbox_delivery(st, call);
    case RouteId::kPostMailboxRequest: return post_mailbox_request(st, call);
    case RouteId::kGetMailbox: return get_mailbox(st, call);
    case RouteId::kPostMailboxAck: return post_mailbox_ack(st, call);
    case RouteId::kPostRoomToken: return post_room_token(st, call);
    default: return refuse(RelayErrorCode::kInternal, "route not in this family");
  }
}

}  // namespace orv::test_relay
