/*
 * Turns raw request parts into typed values or refusals, checks who is calling, and sends each
 * call to its handler family. A handler that needs a caller goes through require_session, which
 * reads the bearer token, looks up its hash and then runs check_identity_standing on the identity
 * and device it finds. Failures travel back as a Refusal carrying a code, and refusal_status maps
 * that code to HTTP. The database checks take no lock themselves, so they must run under the
 * state's mutex.
 */
#include "test-relay/internal/handler_util.h"

#include <charconv>

#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/records/devices.h"
#include "core/records/names.h"
#include "core/records/signing.h"
#include "core/records/trust.h"

namespace orv::test_relay {

// kInternal has no case of its own: it reaches 500 through the default, as does any code not
// listed here, so a new code needs a case if clients should see something else.
uint16_t refusal_status(RelayErrorCode code) {
  switch (code) {
    case RelayErrorCode::kInvalidRequest:
    case RelayErrorCode::kSignatureInvalid:
      return 400;
    case RelayErrorCode::kUnauthorized:
    case RelayErrorCode::kChallengeExpired:
      return 401;
    case RelayErrorCode::kDeviceRevoked:
    case RelayErrorCode::kAccountSuspended:
      return 403;
    case RelayErrorCode::kNotFound:
      return 404;
    case RelayErrorCode::kConflict:
    case RelayErrorCode::kAccountNameTaken:
    case RelayErrorCode::kUsernameTaken:
      return 409;
    case RelayErrorCode::kPayloadTooLarge:
      return 413;
    case RelayErrorCode::kRateLimited:
      return 429;
    default:
      return 500;
  }
}

Result<Key32, Refusal> presented_key(const Call& call, std::string_view scheme) {
  if (!call.authorization) return Err(Refusal{RelayErrorCode::kUnauthorized, "no authorization"});
  std::string_view v = *call.authorization;
  // The length is compared first, which keeps the later index into v in range. For "Bearer" the
  // header must be exactly 6 + 1 + 64 = 71 characters, so extra spaces or trailing text are
  // refused. The scheme is matched with its case.
  if (v.size() != scheme.size() + 1 + 64 || v.substr(0, scheme.size()) != scheme ||
      v[scheme.size()] != ' ') {
    return Err(Refusal{RelayErrorCode::kUnauthorized, "wrong authorization scheme"});
  }
  auto key = records::parse_hex32(v.substr(scheme.size() + 1));
  if (!key) return Err(Refusal{RelayErrorCode::kUnauthorized, "authorization is not hex"});
  return *key;
}

// Sessions are inserted, looked up and deleted by this hash, so all three must go through here;
// changing the hash would orphan the stored sessions.
Key32 token_hash(const Key32& token) { return crypto::blake3(token); }

// Checks run from the identity to the device, so a suspended identity gets kAccountSuspended even
// when the device is unknown or revoked as well.
Result<void, Refusal> check_identity_standing(RelayState& state, const Key32& identity,
                                              const Id16& device) {
  auto q = TRY_SQL(state.db.query("SELECT suspended FROM identities WHERE identity_key = ?",
                                  identity));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kNotFound, "unknown identity");
  if (q.i64(0) != 0) return refuse(RelayErrorCode::kAccountSuspended, "account suspended");

  auto d = TRY_SQL(state.db.query(
      "SELECT 1 FROM devices WHERE identity_key = ? AND device_id = ?", identity, device));
  if (!TRY_SQL(d.step())) return refuse(RelayErrorCode::kNotFound, "unknown device");

  auto l = TRY_SQL(state.db.query("SELECT list FROM device_lists WHERE identity_key = ?",
                                  identity));
  // Having no stored list is not an error: a device found in the devices table then passes.
  if (TRY_SQL(l.step())) {
    Bytes bytes = l.blob(0);
    auto list = records::decode_whole<relay::SignedDeviceList>(bytes);
    if (list) {
      const auto& revoked = list->body.revoked;
      if (std::find(revoked.begin(), revoked.end(), device) != revoked.end()) {
        return refuse(RelayErrorCode::kDeviceRevoked, "device revoked");
      }
    }
  }
  return Ok();
}

Result<Session, Refusal> require_session(RelayState& state, const Call& call) {
  Key32 token = ORV_TRY(presented_key(call, "Bearer"));
  auto q = TRY_SQL(state.db.query(
      "SELECT identity_key, device_id, expires_at FROM sessions WHERE token_hash = ?",
      token_hash(token)));
  if (!TRY_SQL(q.step())) return refuse(RelayErrorCode::kUnauthorized, "unknown session");
  Session s;
  s.identity = q.fixed<32>(0);
  s.device = q.fixed<16>(1);
  // The expiry moment itself counts as expired: with expires_at 5000, a call at 4999 passes this
  // test and one at 5000 does not.
  if (q.u64(2) <= state.now()) return refuse(RelayErrorCode::kUnauthorized, "session expired");
  // Standing is read again on each call, so a suspension or revocation takes effect on sessions
  // opened earlier without their rows being removed.
  ORV_TRY(check_identity_standing(state, s.identity, s.device));
  return s;
}

Result<Id16, Refusal> parse_id16(const std::string& text, std::string_view what) {
  auto v = records::parse_hex16(text);
  if (!v) return refuse(RelayErrorCode::kInvalidRequest, std::string("bad ") + std::string(what));
  return *v;
}

Result<Key32, Refusal> parse_key32(const std::string& text, std::string_view what) {
  auto v = records::parse_hex32(text);
  if (!v) return refuse(RelayErrorCode::kInvalidRequest, std::string("bad ") + std::string(what));
  return *v;
}

// The digit test rejects signs, spaces and the empty string, while from_chars reports overflow. So
// "007" gives 7, "+7" is refused, and 18446744073709551616, one past the largest uint64_t, is
// refused rather than wrapped.
Result<uint64_t, Refusal> parse_decimal(const std::string& text, std::string_view what) {
  uint64_t v = 0;
  bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!digits || ec != std::errc() || end != text.data() + text.size()) {
    return refuse(RelayErrorCode::kInvalidRequest, std::string("bad ") + std::string(what));
  }
  return v;
}

Result<std::string, Refusal> query_value(const Call& call, const std::string& name) {
  // Both a missing and a repeated parameter are refused, so the find below has exactly one entry
  // to return.
  if (call.params.count(name) != 1) {
    return refuse(RelayErrorCode::kInvalidRequest, "query needs one " + name);
  }
  return call.params.find(name)->second;
}

Result<Id16, Refusal> fresh_id16() {
  auto v = crypto::random_array<16>();
  if (!v) return refuse(RelayErrorCode::kInternal, "random source failed");
  return *v;
}

Result<Key32, Refusal> fresh_key32() {
  auto v = crypto::random_array<32>();
  if (!v) return refuse(RelayErrorCode::kInternal, "random source failed");
  return *v;
}

// Only the bytes A to Z change, whatever the locale, so "Ann_B" becomes "ann_b" and bytes of
// non-ASCII characters stay as they are. Stored folds are compared with fresh ones, so a change
// here would need the stored column rebuilt.
std::string username_fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_trust_envelope(ByteView body) {
  auto env = records::SignedTrustEnvelope::from_versioned(body);
  if (!env) return false;
  // The expected signer is the sender named in the body, so true means that key signed the
  // envelope; it does not say that the relay knows the sender.
  return records::verify_trust_envelope(*env, env->body.sender).has_value();
}

// Must be called without the state's mutex held, because handle_account locks it and a std::mutex
// cannot be locked twice by one thread.
Outcome handle(RelayState& state, const Call& call) {
  switch (call.route) {
    case RouteId::kGetInfoV2:
    case RouteId::kGetInfoV1:
    case RouteId::kPostAccount:
    case RouteId::kPostAuthChallenge:
    case RouteId::kPostAuthVerify:
    case RouteId::kDeleteSession:
    case RouteId::kPostPasswordRegisterStart:
    case RouteId::kPostAccountCreate:
    case RouteId::kPostPasswordLoginStart:
    case RouteId::kPostPasswordLoginFinish:
    case RouteId::kPostPasswordResetStart:
    case RouteId::kPostPasswordResetFinish:
    case RouteId::kPutPassword:
    case RouteId::kPutUsername:
    case RouteId::kPutProfile:
    case RouteId::kGetMe:
    case RouteId::kGetUserByKey:
    case RouteId::kGetUserByUsername:
    case RouteId::kPutAvatar:
    case RouteId::kGetAvatarByKey:
      return handle_account(state, call);
    case RouteId::kPutKeyPackages:
    case RouteId::kClaimKeyPackages:
    case RouteId::kGetKeyPackageCount:
    case RouteId::kPutDeviceList:
    case RouteId::kGetDeviceList:
    case RouteId::kPutAccountState:
    case RouteId::kGetAccountState:
    case RouteId::kPutMailboxTokens:
    case RouteId::kPostMailboxDelivery:
    case RouteId::kPostMailboxRequest:
    case RouteId::kGetMailbox:
    case RouteId::kPostMailboxAck:
    case RouteId::kPostRoomToken:
      return handle_keys(state, call);
    // Routes not listed above go to the groups family, so a new account or keys route must be
    // added to this switch as well as to its own family's.
    default:
      return handle_groups(state, call);
  }
}

}  // namespace orv::test_relay
