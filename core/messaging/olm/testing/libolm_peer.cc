/*
 * Wraps libolm accounts and sessions so that another Olm implementation can exchange messages with
 * them as raw bytes. An account makes sessions, either outbound from a peer's two public keys or
 * inbound from a pre-key message, and each session then encrypts and decrypts through its own
 * libolm object. Values going in are encoded to base64 and results are decoded again, with key and
 * signature lengths checked. Every randomized call first asks libolm how many random bytes it
 * needs and passes exactly that many. Failures a test may want to inspect come back as libolm's
 * text, while failed setup steps abort the process.
 */
#include "core/messaging/olm/testing/libolm_peer.h"

#include <olm/olm.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/crypto/random.h"
#include "core/messaging/olm/base64.h"

namespace orv::olm::testing {
namespace {

// Zero is a normal request: libolm needs no randomness to encrypt when the session already has a
// sending chain. The generator is then skipped and an empty buffer returned.
Bytes random_bytes(size_t n) {
  Bytes r(n);
  if (n != 0 && !crypto::random_fill(r)) std::abort();
  return r;
}

// Turns libolm's base64 output into an array of exactly N bytes, 32 for keys and session ids, 64
// for signatures. Any other length aborts, so a short value is not passed on padded with zeros.
template <size_t N>
std::array<uint8_t, N> decode_fixed(std::string_view text) {
  auto b = base64_decode(text);
  if (!b || b->size() != N) std::abort();
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// The text is copied into a string because callers return it while their session may be about to
// be freed.
std::string session_error(OlmSession* s) { return olm_session_last_error(s); }

// libolm does not allocate: the caller supplies olm_session_size() bytes and olm_session
// initialises an object inside them. The session is still blank and must go through an outbound or
// inbound create call before use.
std::unique_ptr<OlmSession, SessionDeleter> new_session() {
  return std::unique_ptr<OlmSession, SessionDeleter>(olm_session(std::malloc(olm_session_size())));
}

}  // namespace

// Clearing must come before free, since it wipes the key material while the memory is still owned.
// free matches the malloc that supplied the block.
void AccountDeleter::operator()(OlmAccount* a) const {
  olm_clear_account(a);
  std::free(a);
}
void SessionDeleter::operator()(OlmSession* s) const {
  olm_clear_session(s);
  std::free(s);
}

LibolmAccount LibolmAccount::create() {
  std::unique_ptr<OlmAccount, AccountDeleter> a(olm_account(std::malloc(olm_account_size())));
  Bytes r = random_bytes(olm_create_account_random_length(a.get()));
  if (olm_create_account(a.get(), r.data(), r.size()) == olm_error()) std::abort();
  return LibolmAccount(std::move(a));
}

// libolm returns both identity keys as one JSON object, so this parses it and picks a single
// member. The buffer is sized by the length call and then cut to the count actually written.
Curve25519PublicKey LibolmAccount::curve25519_key() {
  std::string keys(olm_account_identity_keys_length(a_.get()), '\0');
  keys.resize(olm_account_identity_keys(a_.get(), keys.data(), keys.size()));
  return decode_fixed<32>(nlohmann::json::parse(keys)["curve25519"].get<std::string>());
}

Ed25519PublicKey LibolmAccount::ed25519_key() {
  std::string keys(olm_account_identity_keys_length(a_.get()), '\0');
  keys.resize(olm_account_identity_keys(a_.get(), keys.data(), keys.size()));
  return decode_fixed<32>(nlohmann::json::parse(keys)["ed25519"].get<std::string>());
}

// libolm writes the signature as base64 text, which is decoded back to 64 raw bytes.
Ed25519Signature LibolmAccount::sign(ByteView message) {
  std::string sig(olm_account_signature_length(a_.get()), '\0');
  sig.resize(olm_account_sign(a_.get(), message.data(), message.size(), sig.data(), sig.size()));
  return decode_fixed<64>(sig);
}

// Relies on libolm listing only unpublished keys. The list is read before the keys are marked as
// published, because afterwards it would be empty. That marking also keeps this batch out of the
// next call's result.
std::vector<Curve25519PublicKey> LibolmAccount::generate_one_time_keys(size_t n) {
  Bytes r = random_bytes(olm_account_generate_one_time_keys_random_length(a_.get(), n));
  if (olm_account_generate_one_time_keys(a_.get(), n, r.data(), r.size()) == olm_error()) std::abort();
  std::string json(olm_account_one_time_keys_length(a_.get()), '\0');
  json.resize(olm_account_one_time_keys(a_.get(), json.data(), json.size()));
  std::vector<Curve25519PublicKey> out;
  // The parsed document needs a name here, since items() refers into it and a temporary would be
  // gone before the loop body ran.
  const auto parsed = nlohmann::json::parse(json);
  for (const auto& [id, key] : parsed["curve25519"].items()) {
    out.push_back(decode_fixed<32>(key.get<std::string>()));
  }
  olm_account_mark_keys_as_published(a_.get());
  return out;
}

Curve25519PublicKey LibolmAccount::generate_fallback_key() {
  Bytes r = random_bytes(olm_account_generate_fallback_key_random_length(a_.get()));
  if (olm_account_generate_fallback_key(a_.get(), r.data(), r.size()) == olm_error()) std::abort();
  std::string json(olm_account_unpublished_fallback_key_length(a_.get()), '\0');
  json.resize(olm_account_unpublished_fallback_key(a_.get(), json.data(), json.size()));
  Curve25519PublicKey key{};
  const auto parsed = nlohmann::json::parse(json);
  // The keys sit in an object under generated ids, so the loop reaches the entry without knowing
  // its id.
  for (const auto& [id, k] : parsed["curve25519"].items()) {
    key = decode_fixed<32>(k.get<std::string>());
  }
  olm_account_mark_keys_as_published(a_.get());
  return key;
}

Result<LibolmSession, std::string> LibolmAccount::outbound(const Curve25519PublicKey& their_identity,
                                                           const Curve25519PublicKey& their_one_time_key) {
  auto s = new_session();
  const std::string id = base64_encode(their_identity);
  const std::string otk = base64_encode(their_one_time_key);
  Bytes r = random_bytes(olm_create_outbound_session_random_length(s.get()));
  if (olm_create_outbound_session(s.get(), a_.get(), id.data(), id.size(), otk.data(), otk.size(), r.data(),
                                  r.size()) == olm_error()) {
    return Err(session_error(s.get()));
  }
  return LibolmSession(std::move(s));
}

// Creating the session only sets up its keys from the message; the plaintext needs the separate
// decrypt that follows. The one-time key is removed last, so a message that fails to decrypt
// leaves it in the account.
Result<std::pair<LibolmSession, Bytes>, std::string> LibolmAccount::inbound(ByteView pre_key_message) {
  auto s = new_session();
  // Encoded separately from the copy decrypt makes, because libolm destroys the message buffer it
  // is given here.
  std::string text = base64_encode(pre_key_message);
  if (olm_create_inbound_session(s.get(), a_.get(), text.data(), text.size()) == olm_error()) {
    return Err(session_error(s.get()));
  }
  LibolmSession session(std::move(s));
  auto pt = session.decrypt(MessageType::kPreKey, pre_key_message);
  if (!pt) return Err(pt.error());
  // Fails harmlessly when the message used the fallback key, which stays.
  olm_remove_one_time_keys(a_.get(), session.get());
  return std::make_pair(std::move(session), std::move(pt).value());
}

Result<EncryptedMessage, std::string> LibolmSession::encrypt(ByteView plaintext) {
  EncryptedMessage out;
  // This must be asked before encrypting, as libolm reports the type of the next message, not of
  // the last one.
  out.type = olm_encrypt_message_type(s_.get()) == OLM_MESSAGE_TYPE_PRE_KEY ? MessageType::kPreKey
                                                                           : MessageType::kNormal;
  Bytes r = random_bytes(olm_encrypt_random_length(s_.get()));
  std::string text(olm_encrypt_message_length(s_.get(), plaintext.size()), '\0');
  const size_t n =
      olm_encrypt(s_.get(), plaintext.data(), plaintext.size(), r.data(), r.size(), text.data(), text.size());
  if (n == olm_error()) return Err(session_error(s_.get()));
  text.resize(n);
  auto bytes = base64_decode(text);
  if (!bytes) return Err(std::string("libolm wrote bad base64"));
  out.bytes = std::move(*bytes);
  return out;
}

Result<Bytes, std::string> LibolmSession::decrypt(MessageType type, ByteView message) {
  const size_t t = type == MessageType::kPreKey ? OLM_MESSAGE_TYPE_PRE_KEY : OLM_MESSAGE_TYPE_MESSAGE;
  std::string text = base64_encode(message);
  std::string scratch = text;  // libolm overwrites its input
  // Only an upper bound, as padding is still counted: a 20-byte text encrypted to 32 bytes gets a
  // 32-byte buffer, which is cut to 20 below.
  const size_t max = olm_decrypt_max_plaintext_length(s_.get(), t, scratch.data(), scratch.size());
  if (max == olm_error()) return Err(session_error(s_.get()));
  Bytes out(max);
  const size_t n = olm_decrypt(s_.get(), t, text.data(), text.size(), out.data(), out.size());
  if (n == olm_error()) return Err(session_error(s_.get()));
  out.resize(n);
  return out;
}

bool LibolmSession::matches_inbound(ByteView pre_key_message) {
  std::string text = base64_encode(pre_key_message);
  // libolm returns 1 for a match, 0 for none and its error value for an unreadable message.
  // Comparing with 1 makes the error count as no match, which a test for nonzero would not.
  return olm_matches_inbound_session(s_.get(), text.data(), text.size()) == 1;
}

SessionId LibolmSession::id() {
  std::string text(olm_session_id_length(s_.get()), '\0');
  text.resize(olm_session_id(s_.get(), text.data(), text.size()));
  return decode_fixed<32>(text);
}

bool LibolmSession::has_received_message() const { return olm_session_has_received_message(s_.get()) != 0; }

// A malformed key and a wrong signature both give false, as libolm reports each as an error. The
// signature copy is mutable because libolm overwrites it while verifying.
bool libolm_ed25519_verify(const Ed25519PublicKey& key, ByteView message, const Ed25519Signature& signature) {
  std::unique_ptr<OlmUtility, void (*)(OlmUtility*)> u(olm_utility(std::malloc(olm_utility_size())),
                                                       [](OlmUtility* p) {
                                                         olm_clear_utility(p);
                                                         std::free(p);
                                                       });
  const std::string k = base64_encode(key);
  std::string sig = base64_encode(signature);
  return olm_ed25519_verify(u.get(), k.data(), k.size(), message.data(), message.size(), sig.data(), sig.size()) !=
         olm_error();
}

}  // namespace orv::olm::testing
