// Request and reply records of the relay's account, password, session and
// profile endpoints. Each travels versioned: the byte 0x01, then the fields
// below in order in the compact encoding, and nothing after the last field.
// OPAQUE messages are carried as byte strings without looking inside.
//
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/bytes.h"
#include "core/relay/bodies.h"

namespace orv::relay {

// AuthChallengeRequest: identity_key [32] | device_id [16]  (49 bytes versioned)
struct AuthChallengeRequest {
  Key32 identity_key{};
  Id16 device_id{};
  ORV_FIELDS(identity_key, device_id);
  ORV_RECORD(AuthChallengeRequest);
};

// AuthChallengeReply: challenge [32] | relay_id [32] | expires_at_ms u64
struct AuthChallengeReply {
  Key32 challenge{};
  Key32 relay_id{};
  uint64_t expires_at_ms = 0;
  ORV_FIELDS(challenge, relay_id, expires_at_ms);
  ORV_RECORD(AuthChallengeReply);
};

// RelaySession (reply of auth verify): token [32] | expires_at_ms u64
//   [| password_version u64]
// password_version names the account's password record as the relay holds
// it now (it changes with every password change or reset); it is sent only
// for an account's main identity, and only by a relay that keeps one, so
// it is the reply's last field and its absence is the end of the reply.
// The device compares it with the version it last knew to learn of a
// password changed on another device; it is a hint, never a proof.
struct RelaySession {
  Key32 token{};
  uint64_t expires_at_ms = 0;
  std::optional<uint64_t> password_version = std::nullopt;
  ORV_RECORD(RelaySession);
};

// PasswordStartRequest: account_name text (AccountName) | message bytes
struct PasswordStartRequest {
  AccountName account_name;
  Bytes message;
  ORV_FIELDS(account_name, message);
  ORV_RECORD(PasswordStartRequest);
};

// RegisterStartReply: message bytes | registration_id [16]
struct RegisterStartReply {
  Bytes message;
  Id16 registration_id{};
  ORV_FIELDS(message, registration_id);
  ORV_RECORD(RegisterStartReply);
};

// LoginStartReply: login_id [16] | message bytes  (id first, unlike above)
struct LoginStartReply {
  Id16 login_id{};
  Bytes message;
  ORV_FIELDS(login_id, message);
  ORV_RECORD(LoginStartReply);
};

// LoginFinishRequest: login_id [16] | message bytes
struct LoginFinishRequest {
  Id16 login_id{};
  Bytes message;
  ORV_FIELDS(login_id, message);
  ORV_RECORD(LoginFinishRequest);
};

// LoginFinishReply: identity_key [32] | username text (Username) | key_backup
struct LoginFinishReply {
  Key32 identity_key{};
  Username username;
  KeyBackup key_backup;
  ORV_FIELDS(identity_key, username, key_backup);
  ORV_RECORD(LoginFinishReply);
};

// PasswordChangeRequest: registration_upload bytes | registration_id [16]
//   | key_backup
struct PasswordChangeRequest {
  Bytes registration_upload;
  Id16 registration_id{};
  KeyBackup key_backup;
  ORV_FIELDS(registration_upload, registration_id, key_backup);
  ORV_RECORD(PasswordChangeRequest);
};

// ResetStartReply: challenge [32] | expires_at_ms u64 | message bytes
//   | registration_id [16]
struct ResetStartReply {
  Key32 challenge{};
  uint64_t expires_at_ms = 0;
  Bytes message;
  Id16 registration_id{};
  ORV_FIELDS(challenge, expires_at_ms, message, registration_id);
  ORV_RECORD(ResetStartReply);
};

// ResetFinishRequest: registration_upload bytes | registration_id [16]
//   | key_backup | reset (signed PasswordReset)
struct ResetFinishRequest {
  Bytes registration_upload;
  Id16 registration_id{};
  KeyBackup key_backup;
  SignedPasswordReset reset;
  ORV_FIELDS(registration_upload, registration_id, key_backup, reset);
  ORV_RECORD(ResetFinishRequest);
};

// MeReply: username opt text (Username) | password_account bool
struct MeReply {
  std::optional<Username> username;
  bool password_account = false;
  ORV_FIELDS(username, password_account);
  ORV_RECORD(MeReply);
};

}  // namespace orv::relay
