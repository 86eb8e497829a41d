// Relay info, identities and devices, sessions, passwords (OPAQUE), the
// username, the profile card and the avatar.
#include <algorithm>

#include "core/crypto/blake3.h"
#include "core/opaque/opaque.h"
#include "core/records/account.h"
#include "core/records/names.h"
#include "core/records/profile.h"
#include "core/records/signing.h"
#include "core/relay/records_account.h"
#include "core/relay/records_info.h"
#include "core/relay/records_keys.h"
#include "test-relay/internal/handler_util.h"

namespace orv::test_relay {
namespace {

using records::SignedRecord;
namespace label = records::label;

// The limit is inclusive: put_avatar takes a body of exactly this size and refuses one byte more.
constexpr size_t kAvatarCap = relay::kMaxAvatarBytes;

// The numbers are written to the registrations table's kind column and compared on the way back,
// so renumbering them would make pending rows unusable or match them to the wrong step.
enum class RegistrationKind : int { kCreate = 0, kChange = 1, kReset = 2 };

// Both versions are signed with the relay's key, each under its own label, so a signature over one
// form does not verify as the other.
Outcome info(RelayState& st, bool v2) {
  std::optional<relay::SfuEntry> sfu;
  if (st.options.sfu_addr) sfu = relay::SfuEntry{*st.options.sfu_addr, st.options.sfu_cert_der};
  // The first version has no announcement field, so it returns before the announcement table is
  // read.
  if (!v2) {
    relay::RelayInfoV1 body{st.relay_id(), sfu};
    return record_reply(records::sign_record(label::kRelayInfo, body, st.key));
  }
  relay::RelayInfoV2 body{st.relay_id(), sfu, std::nullopt};
  auto q = TRY_SQL(st.db.query("SELECT id, text, level, posted_at FROM announcement"));
  // Only the first row is used; with no row the announcement stays empty and the reply is still
  // sent.
  if (TRY_SQL(q.step())) {
    body.announcement = relay::Announcement{q.u64(0), q.text(1),
                                            static_cast<relay::AnnouncementLevel>(q.i64(2)),
                                            q.u64(3)};
  }
  return record_reply(records::sign_record(label::kRelayInfoV2, body, st.key));
}

// register_identity checks a signed registration and stores its identity
// and device. account_id, when given, ties the identity to an account.
Result<void, Refusal> register_identity(RelayState& st, const relay::SignedRegistration& reg,
                                        std::optional<int64_t> account_id) {
  // Must run inside the caller's transaction: it writes several rows and can still fail after the
  // first, and both callers commit only once it has succeeded.
  const relay::Registration& b = reg.body;
  ORV_TRY(verify_signed(label::kRegistration, reg, b.identity_key));
  // The signed body names the relay it was made for, so a registration signed for one relay cannot
  // be replayed at another.
  if (b.relay_id != st.relay_id()) {
    return refuse(RelayErrorCode::kInvalidRequest, "registration names another relay");
  }
  // The certificate has to name the same identity and be signed by it. That ties the device id
  // stored below to the key that signed the registration, instead of to some other identity's
  // device.
  if (b.device_cert.body.identity_key != b.identity_key ||
      !records::verify_record(label::kDeviceCert, b.device_cert, b.identity_key)) {
    return refuse(RelayErrorCode::kSignatureInvalid, "device certificate does not verify");
  }
  const std::string fold = username_fold(b.username.str());

  // An identity not yet known has no row, which is fine here: this step only stops a suspended
  // identity from registering again.
  auto who = TRY_SQL(st.db.query("SELECT suspended FROM identities WHERE identity_key = ?",
                                 b.identity_key));
  if (TRY_SQL(who.step()) && who.i64(0) != 0) {
    return refuse(RelayErrorCode::kAccountSuspended, "account suspended");
  }
  // The identity's own row is left out, so registering again under the same name works, as does
  // changing its case: "ann" to "Ann" folds to the same text but finds no other holder.
  auto taken = TRY_SQL(st.db.query(
      "SELECT 1 FROM identities WHERE username_fold = ? AND identity_key != ?", fold,
      b.identity_key));
  if (TRY_SQL(taken.step())) return refuse(RelayErrorCode::kUsernameTaken, "username taken");

  // A revoked device must not return by registering again, so the stored device list is consulted
  // before the device row is written.
  auto list = TRY_SQL(st.db.query("SELECT list FROM device_lists WHERE identity_key = ?",
                                  b.identity_key));
  if (TRY_SQL(list.step())) {
    Bytes bytes = list.blob(0);
    auto l = records::decode_whole<relay::SignedDeviceList>(bytes);
    if (l && std::find(l->body.revoked.begin(), l->body.revoked.end(),
                       b.device_cert.body.device_id) != l->body.revoked.end()) {
      return refuse(RelayErrorCode::kDeviceRevoked, "device revoked");
    }
  }

  // Registering again can change an identity's username: the owner's name
  // is pinned to its holder before it can go.
  ORV_TRY(pin_owner_name(st));
  // For an identity already present, the new key and username replace the old ones, but
  // registered_at is not in the update list and keeps its first value. COALESCE keeps an existing
  // account link when account_id is null, so a plain post_account does not detach an identity from
  // its password account.
  TRY_SQL(st.db.execute(
      "INSERT INTO identities (identity_key, x25519_key, username, username_fold, account_id, "
      "registered_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (identity_key) DO UPDATE SET x25519_key = excluded.x25519_key, "
      "username = excluded.username, username_fold = excluded.username_fold, "
      "account_id = COALESCE(excluded.account_id, identities.account_id)",
      b.identity_key, b.x25519_key, b.username.str(), fold, account_id, b.registered_at));
  // check_identity_standing looks for this row, so without it the device could neither ask for a
  // challenge nor use a session.
  TRY_SQL(st.db.execute(
      "INSERT OR REPLACE INTO devices (identity_key, device_id, cert) VALUES (?, ?, ?)",
      b.identity_key, b.device_cert.body.device_id, records::encode_compact(b.device_cert)));
  // The first identity to hold the owner's name is the owner from now on.
  ORV_TRY(pin_owner_name(st));
  return Ok();
}

// check_card checks a profile card sent by identity: its own key, its
// signature and its content rules.
Result<void, Refusal> check_card(const relay::SignedProfileCard& card, const Key32& identity) {
  // Both the identity named in the card and the signer must match, so one identity cannot upload a
  // card about another, nor have its own card signed by someone else.
  if (card.body.identity_key != identity || card.signer != identity) {
    return refuse(RelayErrorCode::kSignatureInvalid, "card is not the identity's");
  }
  if (!records::verify_record(label::kProfile, card, identity)) {
    return refuse(RelayErrorCode::kSignatureInvalid, "card signature does not verify");
  }
  // The display name is limited by Unicode scalars and not bytes, so "é" as one code point counts
  // as 1 although it takes 2 bytes in UTF-8. A card without a theme passes the second test.
  if (records::count_scalars(card.body.display_name) > records::kMaxDisplayNameScalars ||
      (card.body.theme && card.body.theme->size() > records::kMaxThemeColours)) {
    return refuse(RelayErrorCode::kInvalidRequest, "card breaks a content rule");
  }
  return Ok();
}

// Registers an identity with no password account; a refusal returns before the commit, so nothing
// of the registration is kept.
Outcome post_account(RelayState& st, const Call& call) {
  auto reg = ORV_TRY(decode_request<relay::SignedRegistration>(call.body));
  auto tx = TRY_SQL(Transaction::begin(st.db));
  ORV_TRY(register_identity(st, reg, std::nullopt));
  TRY_SQL(tx.commit());
  return empty_versioned_reply();
}

// First half of signing in: the challenge is stored with the identity, device and expiry it was
// issued for, and post_auth_verify compares the signed answer with that row. Standing is checked
// here so that an unknown, suspended or revoked caller gets no challenge at all.
Outcome post_auth_challenge(RelayState& st, const Call& call) {
  auto req = ORV_TRY(decode_request<relay::AuthChallengeRequest>(call.body));
  ORV_TRY(check_identity_standing(st, req.identity_key, req.device_id));
  Key32 challenge = ORV_TRY(fresh_key32());
  uint64_t expires = saturating_add_ms(st.now(), st.options.challenge_lifetime_ms);
  // Nothing else clears challenges that were not answered, so expired ones are dropped whenever a
  // new one is issued.
  TRY_SQL(st.db.execute("DELETE FROM challenges WHERE expires_at <= ?", st.now()));
  TRY_SQL(st.db.execute(
      "INSERT INTO challenges (challenge, identity_key, device_id, expires_at) VALUES (?,?,?,?)",
      challenge, req.identity_key, req.device_id, expires));
  return record_reply(relay::AuthChallengeReply{challenge, st.relay_id(), expires});
}

// password_version names the password record of the account whose main
// identity this is (none for any other identity): a digest of the record
// and its key backup, so every change or reset gives another one without a
// counter to keep.
Result<std::optional<uint64_t>, Refusal> password_version(RelayState& st, const Key32& identity) {
  auto q = TRY_SQL(st.db.query(
      "SELECT opaque_record, key_backup FROM accounts WHERE main_identity = ?", identity));
  // An empty optional means the identity is not an account's main identity, which is a normal
  // answer; a Refusal is kept for database failures.
  if (!TRY_SQL(q.step())) return std::optional<uint64_t>();
  const Bytes record = q.blob(0);
  const Bytes backup = q.blob(1);
  // Each part's length goes first, so no two splits of the bytes agree.
  Bytes material;
  for (const Bytes* part : {&record, &backup}) {
    // The length is written as 8 bytes, lowest first, so a 300-byte part starts with 2C 01 and six
    // zero bytes. Without it, the parts "ab" and "c" would hash like "a" and "bc".
    for (int i = 0; i < 8; ++i) material.push_back(static_cast<uint8_t>(part->size() >> (8 * i)));
    material.insert(material.end(), part->begin(), part->end());
  }
  std::array<uint8_t, 8> digest{};
  crypto::blake3_derive_key("orvane test relay 2026 password version", material, digest);
  uint64_t version = 0;
  // The digest bytes are read lowest first by shifts, so the number does not depend on the
  // machine's byte order: bytes 01 02 followed by zeros would give 0x0201, or 513.
  for (int i = 0; i < 8; ++i) version |= static_cast<uint64_t>(digest[i]) << (8 * i);
  return std::optional<uint64_t>(version);
}

// Second half of signing in: trades a signed answer to a stored challenge for a session token. The
// identity and device used from here on come from the stored row, and the answer's own claims must
// agree with them.
Outcome post_auth_verify(RelayState& st, const Call& call) {
  auto answer = ORV_TRY(decode_request<relay::SignedAuthChallenge>(call.body));
  const relay::AuthChallenge& b = answer.body;
  auto q = TRY_SQL(st.db.query(
      "SELECT identity_key, device_id, expires_at FROM challenges WHERE challenge = ?",
      b.challenge));
  if (!TRY_SQL(q.step())) {
    return refuse(RelayErrorCode::kChallengeExpired, "unknown or used challenge");
  }
  // The row is copied into locals before it is deleted, since the checks below still need its
  // values.
  Key32 identity = q.fixed<32>(0);
  Id16 device = q.fixed<16>(1);
  uint64_t expires = q.u64(2);
  // A challenge answers once, whatever the outcome, so a captured or wrong
  // answer can never be tried again.
  TRY_SQL(st.db.execute("DELETE FROM challenges WHERE challenge = ?", b.challenge));
  if (expires <= st.now()) return refuse(RelayErrorCode::kChallengeExpired, "challenge expired");
  // The expiry is part of what the client signs, so it has to come back exactly as issued; an
  // answer carrying a later time is refused even if its signature is good.
  if (b.identity_key != identity || b.device_id != device || b.expires_at_ms != expires) {
    return refuse(RelayErrorCode::kUnauthorized, "answer does not match the challenge");
  }
  if (b.relay_id != st.relay_id()) {
    return refuse(RelayErrorCode::kUnauthorized, "answer names another relay");
  }
  ORV_TRY(verify_signed(label::kAuthChallenge, answer, identity));
  // Checked again because the identity may have been suspended, or the device revoked, since the
  // challenge was issued.
  ORV_TRY(check_identity_standing(st, identity, device));

  Key32 token = ORV_TRY(fresh_key32());
  uint64_t session_end = saturating_add_ms(st.now(), st.options.session_lifetime_ms);
  TRY_SQL(st.db.execute("DELETE FROM sessions WHERE expires_at <= ?", st.now()));
  // The table gets the token's hash while the reply carries the token itself, so this reply is the
  // one time the relay can give it out.
  TRY_SQL(st.db.execute(
      "INSERT INTO sessions (token_hash, identity_key, device_id, expires_at) VALUES (?,?,?,?)",
      token_hash(token), identity, device, session_end));
  return record_reply(relay::RelaySession{token, session_end, ORV_TRY(password_version(st, identity))});
}

Outcome delete_session(RelayState& st, const Call& call) {
  // The token must still be a valid session before it can be deleted, so ending the same session
  // twice answers kUnauthorized the second time. The session names the identity and not the token,
  // hence the second read of the header.
  ORV_TRY(require_session(st, call));
  Key32 token = ORV_TRY(presented_key(call, "Bearer"));
  TRY_SQL(st.db.execute("DELETE FROM sessions WHERE token_hash = ?", token_hash(token)));
  return empty_body_reply();
}

// AccountRow is an account as kept.
struct AccountRow {
  // The row id that ties identities to the account, and the key that a reset updates by.
  int64_t id = 0;
  // The client's registration upload, stored byte for byte after check_upload has decoded it once.
  Bytes opaque_record;
  // The compact encoding of the key backup. The relay decodes it to return it at login, and hashes
  // the encoded bytes in password_version.
  Bytes key_backup;
  // The identity the account was created with: it alone may change the password, and it must sign
  // a reset.
  Key32 main_identity{};
};

// An empty optional means there is no such account, which callers treat differently: creation
// needs it, a reset answers kNotFound, and a login start hides it. The name is used as given,
// without the folding that usernames get.
Result<std::optional<AccountRow>, Refusal> find_account(RelayState& st, const std::string& name) {
  auto q = TRY_SQL(st.db.query(
      "SELECT account_id, opaque_record, key_backup, main_identity FROM accounts "
      "WHERE account_name = ?",
      name));
  if (!TRY_SQL(q.step())) return std::optional<AccountRow>();
  return std::optional<AccountRow>(AccountRow{q.i64(0), q.blob(1), q.blob(2), q.fixed<32>(3)});
}

Result<bool, Refusal> identity_suspended(RelayState& st, const Key32& identity) {
  auto q = TRY_SQL(st.db.query("SELECT suspended FROM identities WHERE identity_key = ?",
                               identity));
  // The row test comes first so that the column is read only when there is a row; an unknown
  // identity therefore counts as not suspended.
  return TRY_SQL(q.step()) && q.i64(0) != 0;
}

// PendingRegistration is a password registration between its two steps.
struct PendingRegistration {
  // Decides which finishing step may take the row: kCreate for post_account_create, kChange for
  // put_password and kReset for post_password_reset_finish.
  RegistrationKind kind = RegistrationKind::kCreate;
  std::string account_name;
  // Set only for a change, where it holds the identity whose session started it.
  std::optional<Key32> identity;
  // Read from the row only for a reset; creating and changing store null, and their finishing
  // steps do not look at it.
  Key32 challenge{};
  uint64_t expires_at = 0;
};

// take_registration finds and removes a pending registration of one kind;
// an unknown, used or expired one is ChallengeExpired.
Result<PendingRegistration, Refusal> take_registration(RelayState& st, const Id16& id,
                                                       RegistrationKind kind) {
  auto q = TRY_SQL(st.db.query(
      "SELECT kind, account_name, identity_key, challenge, expires_at FROM registrations "
      "WHERE registration_id = ?",
      id));
  // A row of another kind is refused before the delete, so presenting an id to the wrong route
  // does not use it up for the right one.
  if (!TRY_SQL(q.step()) || q.i64(0) != static_cast<int>(kind)) {
    return refuse(RelayErrorCode::kChallengeExpired, "unknown or used registration");
  }
  PendingRegistration p;
  p.kind = kind;
  p.account_name = q.text(1);
  if (!q.is_null(2)) p.identity = q.fixed<32>(2);
  if (!q.is_null(3)) p.challenge = q.fixed<32>(3);
  p.expires_at = q.u64(4);
  // The row goes before the expiry test, so an expired registration is used up too. The caller
  // must commit even when this function then refuses, or the delete would be undone.
  TRY_SQL(st.db.execute("DELETE FROM registrations WHERE registration_id = ?", id));
  if (p.expires_at <= st.now()) {
    return refuse(RelayErrorCode::kChallengeExpired, "registration expired");
  }
  return p;
}

// Stores the first step's facts under a random id that the client sends back with its upload.
// Identity and challenge become null when not given, which take_registration tests for.
Result<Id16, Refusal> add_registration(RelayState& st, RegistrationKind kind,
                                       const std::string& name, std::optional<Key32> identity,
                                       std::optional<Key32> challenge, uint64_t expires) {
  Id16 id = ORV_TRY(fresh_id16());
  TRY_SQL(st.db.execute("DELETE FROM registrations WHERE expires_at <= ?", st.now()));
  TRY_SQL(st.db.execute(
      "INSERT INTO registrations (registration_id, kind, account_name, identity_key, challenge, "
      "expires_at) VALUES (?,?,?,?,?,?)",
      id, static_cast<int>(kind), name, identity, challenge, expires));
  return id;
}

Result<opaque::RegistrationResponse, Refusal> registration_response(RelayState& st,
                                                                     const Bytes& request,
                                                                     const std::string& name) {
  // The account name serves as OPAQUE's credential identifier, from which the per-account key is
  // derived. post_password_login_start passes the same bytes, so if either side altered the name,
  // for instance by folding it, passwords already registered would stop working.
  auto r = opaque::server_registration_response(st.opaque_setup, request, as_bytes(name));
  if (!r) return refuse(RelayErrorCode::kInvalidRequest, "bad registration request");
  return *r;
}

Result<void, Refusal> check_upload(const Bytes& upload) {
  // Decoding the upload here keeps an unreadable record out of the accounts table, where it would
  // surface later as an Internal error at login.
  if (!opaque::RegistrationRecord::decode(upload)) {
    return refuse(RelayErrorCode::kInvalidRequest, "bad registration upload");
  }
  return Ok();
}

// One route starts both a new account and a password change, told apart by whether the call
// carries an authorization header. Nothing is written to the accounts table yet; the finishing
// steps are post_account_create and put_password.
Outcome post_password_register_start(RelayState& st, const Call& call) {
  auto req = ORV_TRY(decode_request<relay::PasswordStartRequest>(call.body));
  const std::string& name = req.account_name.str();
  auto account = ORV_TRY(find_account(st, name));
  std::optional<Key32> identity;
  RegistrationKind kind = RegistrationKind::kCreate;
  if (call.authorization) {
    // A password change: only the account's main identity may start one.
    Session s = ORV_TRY(require_session(st, call));
    // A missing account and somebody else's account get the same refusal.
    if (!account || account->main_identity != s.identity) {
      return refuse(RelayErrorCode::kUnauthorized, "not this account's identity");
    }
    identity = s.identity;
    kind = RegistrationKind::kChange;
  } else if (account) {
    // An early answer for the client. The name can still be taken before the second step, so
    // post_account_create tests it again.
    return refuse(RelayErrorCode::kAccountNameTaken, "account name taken");
  }
  auto response = ORV_TRY(registration_response(st, req.message, name));
  uint64_t expires = saturating_add_ms(st.now(), st.options.challenge_lifetime_ms);
  Id16 id = ORV_TRY(add_registration(st, kind, name, identity, std::nullopt, expires));
  return record_reply(relay::RegisterStartReply{Bytes(response.begin(), response.end()), id});
}

// Finishes a kCreate registration: account, identity, device and profile card are made together
// from one record signed by the new identity.
Outcome post_account_create(RelayState& st, const Call& call) {
  auto rec = ORV_TRY(decode_request<relay::SignedAccountCreation>(call.body));
  const relay::AccountCreation& b = rec.body;
  const Key32& identity = b.registration.body.identity_key;
  ORV_TRY(verify_signed(label::kAccountCreation, rec, identity));
  ORV_TRY(check_upload(b.registration_upload));
  ORV_TRY(check_card(b.profile, identity));
  // The stored card and the identity row must name the same user, and the comparison is exact, so
  // a difference in case is refused too.
  if (b.profile.body.username != b.registration.body.username) {
    return refuse(RelayErrorCode::kInvalidRequest, "card names another username");
  }

  // A request that does not verify leaves the registration for the real one.
  // Once the relay takes the registration it is used up whatever follows: it
  // is removed in a transaction of its own, and the account is made in a
  // second one, so a refused creation leaves no part of an account behind and
  // the same registration cannot be tried again.
  auto take = TRY_SQL(Transaction::begin(st.db));
  // The result is held and not unwrapped with ORV_TRY, because returning here would skip the
  // commit below and leave an expired registration in place.
  auto pending = take_registration(st, b.registration_id, RegistrationKind::kCreate);
  TRY_SQL(take.commit());
  if (!pending) return Err(pending.error());
  // The upload was made from a response computed for the stored name, so using it under another
  // name would create an account whose password cannot log in.
  if (pending->account_name != b.account_name.str()) {
    return refuse(RelayErrorCode::kInvalidRequest, "registration was for another account");
  }

  auto tx = TRY_SQL(Transaction::begin(st.db));
  if (ORV_TRY(find_account(st, b.account_name.str()))) {
    return refuse(RelayErrorCode::kAccountNameTaken, "account name taken");
  }
  // An identity that registered earlier through post_account may still gain an account; only one
  // already linked to an account is a conflict.
  auto exists = TRY_SQL(st.db.query(
      "SELECT 1 FROM identities WHERE identity_key = ? AND account_id IS NOT NULL", identity));
  if (TRY_SQL(exists.step())) {
    return refuse(RelayErrorCode::kConflict, "identity already has an account");
  }
  TRY_SQL(st.db.execute(
      "INSERT INTO accounts (account_name, opaque_record, key_backup, main_identity) "
      "VALUES (?,?,?,?)",
      b.account_name.str(), b.registration_upload, records::encode_compact(b.key_backup),
      identity));
  // Must be read straight after the account insert: register_identity inserts into other tables,
  // which would change the last row id.
  int64_t account_id = st.db.last_insert_rowid();
  // Checks the inner registration's own signature, relay and username. If it refuses, the
  // transaction is left uncommitted and the account row above goes with it.
  ORV_TRY(register_identity(st, b.registration, account_id));
  // The card is written after register_identity because that call creates the identity row this
  // update needs.
  TRY_SQL(st.db.execute("UPDATE identities SET profile = ? WHERE identity_key = ?",
                        records::encode_compact(b.profile), identity));
  TRY_SQL(tx.commit());
  return empty_versioned_reply();
}

// First message of an OPAQUE login. The server's half of the exchange waits in st.logins under a
// random id until post_password_login_finish takes it out.
Outcome post_password_login_start(RelayState& st, const Call& call) {
  auto req = ORV_TRY(decode_request<relay::PasswordStartRequest>(call.body));
  const std::string& name = req.account_name.str();
  auto account = ORV_TRY(find_account(st, name));
  std::optional<opaque::RegistrationRecord> record;
  if (account) {
    auto r = opaque::RegistrationRecord::decode(account->opaque_record);
    if (!r) return refuse(RelayErrorCode::kInternal, "stored password record unreadable");
    record = *r;
  }
  // An unknown account is answered from a fake record, so the reply does
  // not tell whether the name exists.
  auto started = opaque::server_login_start(st.opaque_setup, record ? &*record : nullptr,
                                            as_bytes(name), req.message, ByteView());
  if (!started) return refuse(RelayErrorCode::kInvalidRequest, "bad login message");
  Id16 login_id = ORV_TRY(fresh_id16());
  uint64_t now = st.now();
  // Login starts need no session, so expired entries are cleared on each one to keep abandoned
  // logins from piling up. erase returns the next iterator, which is why the loop header does not
  // advance.
  for (auto it = st.logins.begin(); it != st.logins.end();) {
    it = it->second.expires_at_ms <= now ? st.logins.erase(it) : std::next(it);
  }
  PendingLogin p;
  p.account_name = name;
  // Remembered because the fake exchange runs like a real one; the finishing step uses this flag
  // to refuse it.
  p.account_exists = account.has_value();
  p.expires_at_ms = saturating_add_ms(now, st.options.challenge_lifetime_ms);
  p.state = std::move(started->state);
  Bytes ke2(started->ke2.begin(), started->ke2.end());
  st.logins.insert_or_assign(login_id, std::move(p));
  return record_reply(relay::LoginStartReply{login_id, std::move(ke2)});
}

// Completes the password exchange and hands back the key backup. It opens no session: the client
// still has to sign a challenge with its identity key to get one.
Outcome post_password_login_finish(RelayState& st, const Call& call) {
  auto req = ORV_TRY(decode_request<relay::LoginFinishRequest>(call.body));
  auto it = st.logins.find(req.login_id);
  if (it == st.logins.end()) {
    return refuse(RelayErrorCode::kChallengeExpired, "unknown or used login");
  }
  PendingLogin p = std::move(it->second);
  // Removed before anything is checked, so each login start allows one password guess, and an
  // expired or failed one cannot be finished later.
  st.logins.erase(it);
  if (p.expires_at_ms <= st.now()) return refuse(RelayErrorCode::kChallengeExpired, "login expired");
  auto finished = opaque::server_login_finish(std::move(p.state), req.message);
  // A wrong password and an unknown name share one refusal, which keeps the second step as silent
  // about account names as the first.
  if (!finished || !p.account_exists) {
    return refuse(RelayErrorCode::kUnauthorized, "wrong name or password");
  }
  // The pending entry holds only the name, so the account is looked up again and the reply carries
  // what is stored now.
  auto account = ORV_TRY(find_account(st, p.account_name));
  if (!account) return refuse(RelayErrorCode::kUnauthorized, "wrong name or password");
  // Tested after the password has been proved, so only someone who knows it learns that the
  // account is suspended.
  if (ORV_TRY(identity_suspended(st, account->main_identity))) {
    return refuse(RelayErrorCode::kAccountSuspended, "account suspended");
  }
  auto q = TRY_SQL(st.db.query("SELECT username FROM identities WHERE identity_key = ?",
                               account->main_identity));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kInternal, "account without identity");
  auto username = relay::Username::from_decoded(q.text(0));
  auto backup = records::decode_whole<relay::KeyBackup>(account->key_backup);
  // Both values are decoded before the reply is built; a stored username or backup that no longer
  // decodes is reported as the relay's fault, not the caller's.
  if (!username || !backup) return refuse(RelayErrorCode::kInternal, "stored account unreadable");
  return record_reply(relay::LoginFinishReply{account->main_identity, *username, *backup});
}

// Starts a reset for someone who has lost the password. No session is asked for: the proof comes
// in the second step, as a signature by the account's main identity over the challenge issued
// here.
Outcome post_password_reset_start(RelayState& st, const Call& call) {
  auto req = ORV_TRY(decode_request<relay::PasswordStartRequest>(call.body));
  const std::string& name = req.account_name.str();
  auto account = ORV_TRY(find_account(st, name));
  if (!account) return refuse(RelayErrorCode::kNotFound, "no such account");
  auto response = ORV_TRY(registration_response(st, req.message, name));
  Key32 challenge = ORV_TRY(fresh_key32());
  uint64_t expires = saturating_add_ms(st.now(), st.options.challenge_lifetime_ms);
  // The challenge and expiry are stored as well as returned, because the signed reset must repeat
  // both exactly.
  Id16 id = ORV_TRY(add_registration(st, RegistrationKind::kReset, name, std::nullopt, challenge,
                                     expires));
  return record_reply(
      relay::ResetStartReply{challenge, expires, Bytes(response.begin(), response.end()), id});
}

// Replaces the password record and key backup once the signed reset matches its start. The upload
// is checked before the registration is taken, so a malformed one does not use it up.
Outcome post_password_reset_finish(RelayState& st, const Call& call) {
  auto req = ORV_TRY(decode_request<relay::ResetFinishRequest>(call.body));
  ORV_TRY(check_upload(req.registration_upload));
  auto tx = TRY_SQL(Transaction::begin(st.db));
  // As in post_account_create, the refusal is looked at after the commit, so that an expired
  // registration is removed for good.
  auto pending = take_registration(st, req.registration_id, RegistrationKind::kReset);
  TRY_SQL(tx.commit());  // used up whatever follows
  if (!pending) return Err(pending.error());

  const relay::PasswordReset& r = req.reset.body;
  // The signature covers this digest and not the upload itself. Recomputing it from the request
  // ties the new record, registration id and backup to what was signed; changing a byte of the
  // backup's ciphertext gives another digest and a refusal.
  Key32 digest = records::password_reset_record_digest(
      req.registration_upload, req.registration_id, req.key_backup.nonce,
      req.key_backup.ciphertext);
  if (r.relay_id != st.relay_id() || r.challenge != pending->challenge ||
      r.expires_at_ms != pending->expires_at || r.account_name.str() != pending->account_name ||
      r.record_digest != digest) {
    return refuse(RelayErrorCode::kInvalidRequest, "reset does not match its start");
  }
  auto account = ORV_TRY(find_account(st, pending->account_name));
  if (!account) return refuse(RelayErrorCode::kNotFound, "no such account");
  // A reset not signed by the account's main identity does not prove the
  // account: the phrase is another account's (or none), so Unauthorized.
  if (!records::verify_record(label::kPasswordReset, req.reset, account->main_identity)) {
    return refuse(RelayErrorCode::kUnauthorized, "reset not signed by the account");
  }
  if (ORV_TRY(identity_suspended(st, account->main_identity))) {
    return refuse(RelayErrorCode::kAccountSuspended, "account suspended");
  }
  // One statement sets both columns, so a record is not left beside a backup from another upload.
  TRY_SQL(st.db.execute(
      "UPDATE accounts SET opaque_record = ?, key_backup = ? WHERE account_id = ?",
      req.registration_upload, records::encode_compact(req.key_backup), account->id));
  return empty_versioned_reply();
}

// Finishes a kChange registration under a live session. The old password is not asked for here:
// the session's identity is what authorises the change.
Outcome put_password(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  auto req = ORV_TRY(decode_request<relay::PasswordChangeRequest>(call.body));
  ORV_TRY(check_upload(req.registration_upload));
  auto tx = TRY_SQL(Transaction::begin(st.db));
  // Held until after the commit, so an expired registration is removed even though the call is
  // refused.
  auto pending = take_registration(st, req.registration_id, RegistrationKind::kChange);
  TRY_SQL(tx.commit());
  if (!pending) return Err(pending.error());
  // An empty optional compares unequal to any key, so a registration without an identity is
  // refused here as well.
  if (pending->identity != s.identity) {
    return refuse(RelayErrorCode::kUnauthorized, "registration of another identity");
  }
  // Matching on main_identity as well as the name repeats the start's ownership test at the moment
  // of writing.
  TRY_SQL(st.db.execute(
      "UPDATE accounts SET opaque_record = ?, key_backup = ? "
      "WHERE account_name = ? AND main_identity = ?",
      req.registration_upload, records::encode_compact(req.key_backup), pending->account_name,
      s.identity));
  // An UPDATE that matches nothing still succeeds in SQL, so the row count is what shows that the
  // account was there.
  if (st.db.changes() != 1) return refuse(RelayErrorCode::kNotFound, "no such account");
  return empty_versioned_reply();
}

// Stores a signed card for two routes. With username_change the card's username becomes the
// identity's name; without it the card must carry the name already held, so a profile edit cannot
// rename anyone.
Outcome put_card(RelayState& st, const Call& call, bool username_change) {
  Session s = ORV_TRY(require_session(st, call));
  auto card = ORV_TRY(decode_request<relay::SignedProfileCard>(call.body));
  ORV_TRY(check_card(card, s.identity));
  const std::string& name = card.body.username.str();
  auto tx = TRY_SQL(Transaction::begin(st.db));
  if (username_change) {
    // The owner's name may be about to go: its holder is pinned first.
    ORV_TRY(pin_owner_name(st));
    // The caller's own row is excluded, so a change of case alone, such as "ann" to "Ann", is
    // allowed.
    auto taken = TRY_SQL(st.db.query(
        "SELECT 1 FROM identities WHERE username_fold = ? AND identity_key != ?",
        username_fold(name), s.identity));
    if (TRY_SQL(taken.step())) return refuse(RelayErrorCode::kUsernameTaken, "username taken");
    // Name, fold and card are set in one statement, so lookups by username and the card they
    // return agree.
    TRY_SQL(st.db.execute(
        "UPDATE identities SET username = ?, username_fold = ?, profile = ? "
        "WHERE identity_key = ?",
        name, username_fold(name), records::encode_compact(card), s.identity));
  } else {
    auto held = TRY_SQL(st.db.query("SELECT username FROM identities WHERE identity_key = ?",
                                    s.identity));
    if (!TRY_SQL(held.step())) return refuse(RelayErrorCode::kNotFound, "unknown identity");
    // The comparison is exact, case included: a holder of "ann" who sends a card for "Ann" has to
    // use the username route.
    if (held.text(0) != name) {
      return refuse(RelayErrorCode::kInvalidRequest, "card names another username");
    }
    TRY_SQL(st.db.execute("UPDATE identities SET profile = ? WHERE identity_key = ?",
                          records::encode_compact(card), s.identity));
  }
  TRY_SQL(tx.commit());
  return empty_versioned_reply();
}

Outcome get_me(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  // ?1 appears twice but is bound once, so the single argument serves both the subquery and the
  // outer filter.
  auto q = TRY_SQL(st.db.query(
      "SELECT username, EXISTS (SELECT 1 FROM accounts WHERE main_identity = ?1) "
      "FROM identities WHERE identity_key = ?1",
      s.identity));
  relay::MeReply me;
  if (TRY_SQL(q.step())) {
    if (auto u = relay::Username::from_decoded(q.text(0))) me.username = *u;
    // True only for an account's main identity, the one that can change the password.
    me.password_account = q.i64(1) != 0;
  }
  return record_reply(me);
}

// stored_card reads an identity's signed card as kept.
Result<std::optional<relay::SignedProfileCard>, Refusal> stored_card(const Bytes& bytes) {
  // No bytes means no card, which callers report as not found; bytes that do not decode are an
  // Internal error, since the relay stored them itself.
  if (bytes.empty()) return std::optional<relay::SignedProfileCard>();
  auto card = records::decode_whole<relay::SignedProfileCard>(bytes);
  if (!card) return refuse(RelayErrorCode::kInternal, "stored card unreadable");
  return std::optional<relay::SignedProfileCard>(*card);
}

// Needs no session. An unknown key, and an identity registered through post_account that has not
// set a card, both answer "no card", so the reply does not tell them apart.
Outcome get_user_by_key(RelayState& st, const Call& call) {
  Key32 key = ORV_TRY(parse_key32(call.args[0], "identity key"));
  auto q = TRY_SQL(st.db.query("SELECT profile FROM identities WHERE identity_key = ?", key));
  if (!TRY_SQL(q.step()) || q.is_null(0)) return refuse(RelayErrorCode::kNotFound, "no card");
  auto card = ORV_TRY(stored_card(q.blob(0)));
  if (!card) return refuse(RelayErrorCode::kNotFound, "no card");
  return record_reply(*card);
}

Outcome get_user_by_username(RelayState& st, const Call& call) {
  auto name = relay::Username::from_decoded(call.args[0]);
  if (!name) return refuse(RelayErrorCode::kInvalidRequest, "bad username");
  // The lookup uses the folded name, so "ANN" finds the user registered as "Ann", and the reply's
  // card shows the name as its holder wrote it.
  auto q = TRY_SQL(st.db.query(
      "SELECT identity_key, x25519_key, profile FROM identities WHERE username_fold = ?",
      username_fold(name->str())));
  if (!TRY_SQL(q.step()) || q.is_null(2)) return refuse(RelayErrorCode::kNotFound, "no user");
  auto card = ORV_TRY(stored_card(q.blob(2)));
  if (!card) return refuse(RelayErrorCode::kNotFound, "no user");
  // The X25519 key comes from the identity row, where registration put it, so the caller gets it
  // together with the signed card in one request.
  return record_reply(relay::PublicUser{q.fixed<32>(0), q.fixed<32>(1), *card});
}

// The bytes are kept as sent, without decoding or checking an image format; size is the only rule,
// and a new avatar replaces the old one.
Outcome put_avatar(RelayState& st, const Call& call) {
  Session s = ORV_TRY(require_session(st, call));
  if (call.body.size() > kAvatarCap) return refuse(RelayErrorCode::kPayloadTooLarge, "avatar");
  TRY_SQL(st.db.execute("UPDATE identities SET avatar = ? WHERE identity_key = ?", call.body,
                        s.identity));
  return empty_body_reply();
}

Outcome get_avatar_by_key(RelayState& st, const Call& call) {
  Key32 key = ORV_TRY(parse_key32(call.args[0], "identity key"));
  auto q = TRY_SQL(st.db.query("SELECT avatar FROM identities WHERE identity_key = ?", key));
  if (!TRY_SQL(q.step()) || q.is_null(0)) return refuse(RelayErrorCode::kNotFound, "no avatar");
  // Goes out with the Reply's default content type, application/octet-stream, because no image
  // type is stored with the avatar.
  return Reply{200, q.blob(0)};
}

}  // namespace

// The lock is held for the whole handler and covers the database as well as st.logins. Handlers
// that test and then write, such as the username checks, rely on no other call running in between,
// and nothing called from here may lock the mutex again.
Outcome handle_account(RelayState& st, const Call& call) {
  std::lock_guard<std::mutex> lock(st.mu);
  switch (call.route) {
    case RouteId::kGetInfoV2: return info(st, true);
    case RouteId::kGetInfoV1: return info(st, false);
    case RouteId::kPostAccount: return post_account(st, call);
    case RouteId::kPostAuthChallenge: return post_auth_challenge(st, call);
    case RouteId::kPostAuthVerify: return post_auth_verify(st, call);
    case RouteId::kDeleteSession: return delete_session(st, call);
    case RouteId::kPostPasswordRegisterStart: return post_password_register_start(st, call);
    case RouteId::kPostAccountCreate: return post_account_create(st, call);
    case RouteId::kPostPasswordLoginStart: return post_password_login_start(st, call);
    case RouteId::kPostPasswordLoginFinish: return post_password_login_finish(st, call);
    case RouteId::kPostPasswordResetStart: return post_password_reset_start(st, call);
    case RouteId::kPostPasswordResetFinish: return post_password_reset_finish(st, call);
    case RouteId::kPutPassword: return put_password(st, call);
    // The username and profile routes share put_card; the flag is what permits a change of name.
    case RouteId::kPutUsername: return put_card(st, call, true);
    case RouteId::kPutProfile: return put_card(st, call, false);
    case RouteId::kGetMe: return get_me(st, call);
    case RouteId::kGetUserByKey: return get_user_by_key(st, call);
    case RouteId::kGetUserByUsername: return get_user_by_username(st, call);
    case RouteId::kPutAvatar: return put_avatar(st, call);
    case RouteId::kGetAvatarByKey: return get_avatar_by_key(st, call);
    // Reached if handle sends a route here that this switch lacks, so the two lists must be kept
    // in step.
    default: return refuse(RelayErrorCode::kInternal, "route not in this family");
  }
}

}  // namespace orv::test_relay
