// libolm as an independent Olm peer, for interop tests and benchmarks only.
//
// Thin RAII wrappers over libolm's public C API. libolm speaks base64 on its
// API; these wrappers take and give the raw bytes our library uses, so the
// two can be wired together directly. Failures carry libolm's error text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/messaging/olm/keys.h"
#include "core/messaging/olm/session.h"

struct OlmAccount;
struct OlmSession;

namespace orv::olm::testing {

struct AccountDeleter {
  void operator()(OlmAccount* a) const;
};
struct SessionDeleter {
  void operator()(OlmSession* s) const;
};

class LibolmSession {
 public:
  explicit LibolmSession(std::unique_ptr<OlmSession, SessionDeleter> s) : s_(std::move(s)) {}

  Result<EncryptedMessage, std::string> encrypt(ByteView plaintext);
  Result<Bytes, std::string> decrypt(MessageType type, ByteView message);
  // matches_inbound: olm_matches_inbound_session on a pre-key message.
  bool matches_inbound(ByteView pre_key_message);
  SessionId id();
  bool has_received_message() const;
  OlmSession* get() { return s_.get(); }

 private:
  std::unique_ptr<OlmSession, SessionDeleter> s_;
};

class LibolmAccount {
 public:
  static LibolmAccount create();

  Curve25519PublicKey curve25519_key();
  Ed25519PublicKey ed25519_key();
  Ed25519Signature sign(ByteView message);

  // generate_one_time_keys makes n keys and returns them, marked published.
  std::vector<Curve25519PublicKey> generate_one_time_keys(size_t n);
  // generate_fallback_key makes a fallback key and returns it, published.
  Curve25519PublicKey generate_fallback_key();

  Result<LibolmSession, std::string> outbound(const Curve25519PublicKey& their_identity,
                                              const Curve25519PublicKey& their_one_time_key);
  // inbound creates a session from a pre-key message, decrypts that message
  // and removes the used one-time key (unless it was the fallback key).
  Result<std::pair<LibolmSession, Bytes>, std::string> inbound(ByteView pre_key_message);

  OlmAccount* get() { return a_.get(); }

 private:
  explicit LibolmAccount(std::unique_ptr<OlmAccount, AccountDeleter> a) : a_(std::move(a)) {}
  std::unique_ptr<OlmAccount, AccountDeleter> a_;
};

// libolm_ed25519_verify checks a signature with libolm's own verifier.
bool libolm_ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature);

}  // namespace orv::olm::testing
