// Helpers every handler family shares: request decoding, reply building,
// authorisation checks and path values. All functions that touch the
// database expect the caller to hold RelayState::mu.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/records/signed.h"
#include "core/relay/bodies.h"
#include "core/relay/limits.h"
#include "core/records/versioned.h"
#include "test-relay/internal/handlers.h"

namespace orv::test_relay {

// sql_refusal turns a database failure into the Internal refusal.
inline Refusal sql_refusal(const SqliteError& e) {
  return Refusal{RelayErrorCode::kInternal, "database: " + e.message};
}

// TRY_SQL(expr) yields the value of a SqlResult, or returns the Internal
// refusal from the handler.
#define TRY_SQL(expr) ORV_TRY((expr).transform_error(::orv::test_relay::sql_refusal))

// decode_request reads a versioned request record; anything that breaks the
// record (empty, another version, bad fields, bytes left) is InvalidRequest.
template <typename T>
Result<T, Refusal> decode_request(const Bytes& body) {
  auto v = records::decode_versioned<T>(body);
  if (!v) return Err(Refusal{RelayErrorCode::kInvalidRequest, "malformed request record"});
  return std::move(v).value();
}

template <typename T>
Reply record_reply(const T& record) {
  return Reply{200, record.to_versioned()};
}
// PageFill decides which items go into one mailbox, group-stream or link
// page: at most relay::kPageItemLimit of them, and none that would take the
// page's encoded size past relay::kPageBudgetBytes, except the first, which
// always goes in so that a reader always learns a sequence number.
class PageFill {
 public:
  // admit counts an item of the given encoded size in, or says the page is
  // full; once full it stays full.
  template <typename T>
  bool admit(const T& item) {
    const size_t bytes = records::encode_compact(item).size();
    if (count_ >= relay::kPageItemLimit) return false;
    if (count_ > 0 && bytes > relay::kPageBudgetBytes - used_) return false;
    used_ += bytes;
    ++count_;
    return true;
  }

 private:
  size_t used_ = relay::kMaxPageFramingBytes;
  size_t count_ = 0;
};

inline Reply empty_versioned_reply() { return Reply{200, Bytes{records::kRecordVersion}}; }
inline Reply empty_body_reply() { return Reply{200, {}}; }

// Session is who a session token belongs to.
struct Session {
  Key32 identity{};
  Id16 device{};
};

// presented_key reads "<scheme> <64 hex digits>" from the authorization
// header; a missing header, another scheme or bad hex is Unauthorized.
Result<Key32, Refusal> presented_key(const Call& call, std::string_view scheme);

// require_session checks the session token: known and unexpired
// (Unauthorized), the device not revoked by the identity's current device
// list (DeviceRevoked), the identity not suspended (AccountSuspended).
Result<Session, Refusal> require_session(RelayState& state, const Call& call);

// check_identity_standing applies the device and suspension checks to an
// identity and device without a session (used by the challenge steps).
Result<void, Refusal> check_identity_standing(RelayState& state, const Key32& identity,
                                              const Id16& device);

// token_hash is how a session token is kept: its BLAKE3 hash.
Key32 token_hash(const Key32& token);

// Path and query values. Failures are InvalidRequest naming the value.
Result<Id16, Refusal> parse_id16(const std::string& text, std::string_view what);
Result<Key32, Refusal> parse_key32(const std::string& text, std::string_view what);
Result<uint64_t, Refusal> parse_decimal(const std::string& text, std::string_view what);
// query_value is the one value of a query parameter, or InvalidRequest.
Result<std::string, Refusal> query_value(const Call& call, const std::string& name);

// fresh_id16 / fresh_key32 draw random ids and tokens (Internal on failure).
Result<Id16, Refusal> fresh_id16();
Result<Key32, Refusal> fresh_key32();

// verify_signed checks a signed record under a label against the expected
// signer: another signer or a bad signature is SignatureInvalid.
template <typename Body>
Result<void, Refusal> verify_signed(std::string_view label, const records::SignedRecord<Body>& r,
                                    const Key32& expected) {
  auto v = records::verify_record(label, r, expected);
  if (!v) return Err(Refusal{RelayErrorCode::kSignatureInvalid, "signature does not verify"});
  return Ok();
}

// username_fold is the form usernames are compared in (ASCII lower case).
std::string username_fold(std::string_view name);

// pin_owner_name: with the owner named by username, records the identity
// key that holds the name the first time the relay sees it held; from then
// on that identity is the owner, whoever holds the name later. Called
// before a username can change hands and whenever the owner is asked for.
Result<void, Refusal> pin_owner_name(RelayState& state);

// is_trust_envelope: the body decodes as a versioned signed trust envelope
// whose signature by its sender verifies under the trust-envelope label.
bool is_trust_envelope(ByteView body);

// Handler families.
Outcome handle_account(RelayState& state, const Call& call);
Outcome handle_keys(RelayState& state, const Call& call);
Outcome handle_groups(RelayState& state, const Call& call);

}  // namespace orv::test_relay
