/*
 * Runs the OPAQUE password protocol for client and server: registration (request, response,
 * upload) and login (KE1, KE2, KE3). Functions that need randomness draw blinds, nonces and seeds,
 * then pass them to a _with variant that does the work. The client turns its password and the
 * server's OPRF answer into a randomized password, from which the envelope keys and its long-term
 * key pair follow. At login both sides compute the same three Diffie-Hellman results and mix them
 * with the transcript into MACs and a session key. The state from a start call must go to the
 * matching finish call.
 */
#include "core/opaque/opaque.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/crypto/hash.h"
#include "core/opaque/internal/opaque_internal.h"
#include "core/opaque/internal/ristretto.h"
#include "core/opaque/oprf.h"

namespace orv::opaque {
namespace {

using internal::i2osp2;

// The server's public key (32 bytes) and the envelope (96) are masked together, 128 bytes in all.
constexpr size_t kMaskedSize = kPublicKeySize + kEnvelopeSize;
// 32 + 32 + 128 = 192 bytes, the part of KE2 before the server's nonce.
constexpr size_t kCredentialResponseSize = kElementSize + kNonceSize + kMaskedSize;

// Offsets of the fields of KE1 and KE2.
constexpr size_t kKe1Nonce = kElementSize;
// KE1 is the blinded element at 0, the nonce at 32 and the key share at 64, 96 bytes in total.
constexpr size_t kKe1KeyShare = kKe1Nonce + kNonceSize;
// KE2 has the evaluated element at 0, the masking nonce at 32, the masked bytes at 64, the server
// nonce at 192, the key share at 224 and the MAC at 256.
constexpr size_t kKe2MaskingNonce = kElementSize;
constexpr size_t kKe2Masked = kKe2MaskingNonce + kNonceSize;
constexpr size_t kKe2ServerNonce = kCredentialResponseSize;
constexpr size_t kKe2KeyShare = kKe2ServerNonce + kNonceSize;
constexpr size_t kKe2Mac = kKe2KeyShare + kPublicKeySize;
// Ties the chain of offsets to the declared size: 256 + 64 = 320.
static_assert(kKe2Mac + kMacSize == kKe2Size);
// These sizes are the wire and storage format; changing one breaks peers and stored records.
static_assert(kRegistrationRequestSize == 32 && kRegistrationResponseSize == 64 &&
              kRegistrationRecordSize == 192 && kKe1Size == 96 && kKe2Size == 320 &&
              kKe3Size == 64);

ByteView label(std::string_view s) { return as_bytes(s); }

// subspan does not check its range, so callers compare the size of the whole message first.
ByteView sub(ByteView b, size_t off, size_t len) { return b.subspan(off, len); }

// expand is HKDF-Expand with an info made of parts. The lengths are fixed
// here and far below HKDF's limit, so it cannot fail.
template <size_t N>
SecretArray<N> expand(ByteView prk, std::initializer_list<ByteView> info_parts) {
  Bytes info;
  for (ByteView p : info_parts) append(info, p);
  auto okm = crypto::hkdf_sha512_expand(prk, info, N);
  if (!okm.has_value()) std::abort();
  return SecretArray<N>::from(okm.value());
}

// expand_label is Expand-Label with the "OPAQUE-" prefix, 64 bytes long.
SecretArray<kHashSize> expand_label(ByteView secret, std::string_view name, ByteView context) {
  static constexpr std::string_view kPrefix = "OPAQUE-";
  const auto length = i2osp2(kHashSize);
  // Name and context lengths take one byte each. The callers keep within that: names are short
  // literals, and the context is empty or a 64-byte hash. For "SessionKey" the info is 00 40, then
  // 11 (7 + 10 = 17), "OPAQUE-SessionKey", 40 and the hash.
  const uint8_t label_len = static_cast<uint8_t>(kPrefix.size() + name.size());
  const uint8_t context_len = static_cast<uint8_t>(context.size());
  return expand<kHashSize>(secret, {length, ByteView(&label_len, 1), label(kPrefix), label(name),
                                    ByteView(&context_len, 1), context});
}

SecretArray<kMacSize> mac(ByteView key, ByteView data) {
  auto d = crypto::hmac_sha512(key, data);
  auto out = SecretArray<kMacSize>::from(d);
  // d is an ordinary array, so the copy of the MAC left in it is wiped by hand.
  secure_wipe(d);
  return out;
}

// The same seed gives the same key pair, which lets login rebuild the client's long-term key
// instead of storing it. The label separates these keys from the OPRF keys, which use another one.
Result<oprf::KeyPair, Error> derive_dh_key_pair(ByteView seed) {
  return oprf::derive_key_pair(seed, label("OPAQUE-DeriveDiffieHellmanKeyPair"));
}

// The length prefix marks where a field ends, so "ab" followed by "c" cannot encode like "a"
// followed by "bc". Two bytes hold at most 65,535, so callers must check the length beforehand.
void append_with_length(Bytes& out, ByteView v) {
  append(out, i2osp2(v.size()));
  append(out, v);
}

bool identity_ok(ByteView id) { return id.size() <= 0xffff; }

// cleartext_credentials is server_public_key | server_identity<2> |
// client_identity<2>, where each identity defaults to its party's key.
// The identities are copies: the defaults are keys that may not outlive
// the call.
struct Credentials {
  Bytes server_identity;
  Bytes client_identity;
  Bytes encoded;
};
Credentials cleartext_credentials(ByteView server_public_key, ByteView client_public_key,
                                  const Identities& ids) {
  Credentials c;
  // An empty identity means the party's public key. Client and server must settle on the same
  // identities, or the envelope tag or the transcript will not match.
  ByteView server = ids.server.empty() ? server_public_key : ids.server;
  ByteView client = ids.client.empty() ? client_public_key : ids.client;
  c.server_identity.assign(server.begin(), server.end());
  c.client_identity.assign(client.begin(), client.end());
  append(c.encoded, server_public_key);
  // With both defaults the encoding is 32 + 34 + 34 = 100 bytes.
  append_with_length(c.encoded, c.server_identity);
  append_with_length(c.encoded, c.client_identity);
  return c;
}

// randomized_password is Extract("", oprf_output | Stretch(oprf_output)).
Result<SecretArray<kHashSize>, Error> randomized_password(ByteView password,
                                                          const oprf::Scalar& blind,
                                                          ByteView evaluated, const Ksf& ksf) {
  // finalize removes the blind, so the output depends on the password and the server's OPRF key,
  // not on the random blind. That is why registration and login arrive at the same value.
  auto output = ORV_TRY(oprf::finalize(password, blind, evaluated));
  auto stretched = ORV_TRY(ksf(output));
  // The plain output comes first and the stretched one second, 64 bytes each; swapping them would
  // invalidate existing records.
  SecretArray<2 * kHashSize> ikm;
  std::memcpy(ikm.data(), output.data(), kHashSize);
  std::memcpy(ikm.data() + kHashSize, stretched.data(), kHashSize);
  return crypto::hkdf_sha512_extract({}, ikm);
}

// What the envelope's nonce and the randomized password give: the client's
// long-term key pair, the export key and the envelope's tag over the
// credentials. Registration stores the tag; login recomputes and compares.
struct EnvelopeContents {
  oprf::KeyPair client;
  ExportKey export_key;
  SecretArray<kMacSize> auth_tag;
  Credentials credentials;
};
Result<EnvelopeContents, Error> envelope_contents(const SecretArray<kHashSize>& rwd,
                                                  ByteView nonce, ByteView server_public_key,
                                                  const Identities& ids) {
  // The three labels give unrelated values from one password, and the nonce makes them differ
  // between registrations.
  auto auth_key = expand<kHashSize>(rwd, {nonce, label("AuthKey")});
  auto export_key = expand<kHashSize>(rwd, {nonce, label("ExportKey")});
  auto seed = expand<kSeedSize>(rwd, {nonce, label("PrivateKey")});
  auto client = ORV_TRY(derive_dh_key_pair(seed));
  Credentials creds = cleartext_credentials(server_public_key, client.public_key, ids);
  // The tag covers the nonce, the server's public key and both identities, so a change to any of
  // them shows up at login as a tag mismatch.
  Bytes tagged;
  append(tagged, nonce);
  append(tagged, creds.encoded);
  auto tag = mac(auth_key, tagged);
  return EnvelopeContents{std::move(client), std::move(export_key), std::move(tag),
                          std::move(creds)};
}

// scalar_mult validates pk itself, so a bad key or an identity result comes back as kBadMessage.
Result<SecretArray<32>, Error> dh(const SecretArray<32>& sk, ByteView pk) {
  SecretArray<32> out;
  ORV_TRY(internal::scalar_mult(out.span(), sk.span(), pk));
  return out;
}

// The key schedule of one login, from the three Diffie-Hellman results and
// the transcript preamble.
struct Keys {
  SecretArray<kMacSize> server_mac;
  SecretArray<kMacSize> client_mac;
  SessionKey session_key;
};
Keys derive_keys(const SecretArray<32>& dh1, const SecretArray<32>& dh2,
                 const SecretArray<32>& dh3, ByteView preamble) {
  // The order dh1, dh2, dh3 is part of the protocol; both sides must pass the same values in the
  // same positions.
  SecretArray<96> ikm;
  std::memcpy(ikm.data(), dh1.data(), 32);
  std::memcpy(ikm.data() + 32, dh2.data(), 32);
  std::memcpy(ikm.data() + 64, dh3.data(), 32);
  auto prk = crypto::hkdf_sha512_extract({}, ikm);
  const auto preamble_hash = crypto::sha512(preamble);
  // The MAC keys come from this intermediate secret, while the session key comes straight from
  // prk, under different labels.
  auto handshake_secret = expand_label(prk, "HandshakeSecret", preamble_hash);
  Keys k;
  k.session_key = expand_label(prk, "SessionKey", preamble_hash);
  auto km2 = expand_label(handshake_secret, "ServerMAC", {});
  auto km3 = expand_label(handshake_secret, "ClientMAC", {});
  k.server_mac = mac(km2, preamble_hash);
  // The client's MAC covers the transcript with the server's MAC appended, so the two MACs differ
  // and the client's confirms the server's as well.
  Bytes with_mac(preamble.begin(), preamble.end());
  append(with_mac, k.server_mac);
  k.client_mac = mac(km3, crypto::sha512(with_mac));
  return k;
}

// preamble binds the whole transcript into the keys. It is written into a
// buffer sized up front, so it never reallocates.
Bytes preamble(ByteView context, ByteView client_identity, ByteView ke1,
               ByteView server_identity, ByteView credential_response, ByteView server_nonce,
               ByteView server_keyshare) {
  static constexpr std::string_view kLabel = "OPAQUEv1-";
  // The 6 is for three two-byte length prefixes: context, client identity and server identity.
  // With no context and 32-byte identities the size is 9 + 6 + 32 + 96 + 32 + 192 + 32 + 32 = 431.
  // A field added below must be added to this sum too, because put does not check bounds.
  Bytes p(kLabel.size() + 6 + context.size() + client_identity.size() + ke1.size() +
          server_identity.size() + credential_response.size() + server_nonce.size() +
          server_keyshare.size());
  size_t at = 0;
  auto put = [&](ByteView v) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!v.empty()) std::memcpy(p.data() + at, v.data(), v.size());
    at += v.size();
  };
  auto put_with_length = [&](ByteView v) {
    // The temporary array from i2osp2 lives until the end of this statement, long enough for put
    // to copy it.
    put(i2osp2(v.size()));
    put(v);
  };
  put(label(kLabel));
  put_with_length(context);
  put_with_length(client_identity);
  put(ke1);
  put_with_length(server_identity);
  put(credential_response);
  put(server_nonce);
  put(server_keyshare);
  return p;
}

// Client and server derive the same pad, and XOR with it both masks and unmasks. The nonce changes
// the pad for each login although the masking key stays the same.
SecretArray<kMaskedSize> response_pad(ByteView masking_key, ByteView masking_nonce) {
  return expand<kMaskedSize>(masking_key, {masking_nonce, label("CredentialResponsePad")});
}

bool config_ok(const Config& c, const Identities& ids) {
  // The context and both identities are written with two-byte lengths, hence the 65,535 limit. A
  // configuration without a stretching function is refused before it could be called.
  return static_cast<bool>(c.ksf) && c.context.size() <= 0xffff && identity_ok(ids.client) &&
         identity_ok(ids.server);
}

}  // namespace

// ------------------------------------------------------------------ KSF --

Ksf identity_ksf() {
  // Returns a copy of the input, so the password gets no stretching beyond the OPRF.
  return [](const SecretArray<kHashSize>& in) -> Result<SecretArray<kHashSize>, Error> {
    return in.clone();
  };
}

Ksf argon2id_ksf(const crypto::Argon2Params& params) {
  // params is captured by copy, so the returned function does not depend on the caller's object.
  // Changing the parameters later changes the randomized password, and existing records then fail
  // with kAuthenticationFailed.
  return [params](const SecretArray<kHashSize>& in) -> Result<SecretArray<kHashSize>, Error> {
    // A constant salt lets login repeat the result of registration. The input already varies by
    // account, since the OPRF key is derived from the credential identifier.
    static constexpr uint8_t kSalt[16] = {};
    SecretArray<kHashSize> out;
    if (!crypto::argon2id(in, ByteView(kSalt, sizeof kSalt), params, out.span()).has_value()) {
      return Err(Error::kKsfFailed);
    }
    return out;
  };
}

// --------------------------------------------------------------- client --

namespace internal {

Result<RegistrationStart, Error> client_registration_start_with(ByteView password,
                                                                SecretArray<32> blind) {
  auto blinded = ORV_TRY(oprf::blind(password, blind));
  RegistrationStart start;
  // The blind moves into the state only after it was used above; the finish step needs the same
  // blind to undo it.
  Access::blind(start.state) = std::move(blind);
  start.request = blinded;
  return start;
}

Result<RegistrationFinish, Error> client_registration_finish_with(
    RegistrationClientState&& state, ByteView password, ByteView response, const Config& config,
    const Identities& ids, ByteView envelope_nonce) {
  // Taking the state into a local uses it up even when a check below fails, so another attempt
  // needs a new start.
  RegistrationClientState s = std::move(state);
  if (response.size() != kRegistrationResponseSize) return Err(Error::kBadMessage);
  if (!config_ok(config, ids) || envelope_nonce.size() != kNonceSize) {
    return Err(Error::kInvalidInput);
  }
  ByteView evaluated = sub(response, 0, kElementSize);
  ByteView server_public_key = sub(response, kElementSize, kPublicKeySize);
  // Both elements are checked before the costly stretching. The server's key is checked now
  // because the envelope tag will bind it.
  if (!is_valid_element(evaluated) || !is_valid_element(server_public_key)) {
    return Err(Error::kBadMessage);
  }
  auto rwd = ORV_TRY(randomized_password(password, Access::blind(s), evaluated, config.ksf));
  // The masking key takes no nonce: at login the client needs it to unmask the envelope, and the
  // envelope nonce is inside.
  auto masking_key = expand<kHashSize>(rwd, {label("MaskingKey")});
  auto env = ORV_TRY(envelope_contents(rwd, envelope_nonce, server_public_key, ids));

  RegistrationFinish out;
  RegistrationRecord record;
  std::memcpy(record.client_public_key.data(), env.client.public_key.data(), kPublicKeySize);
  std::memcpy(record.masking_key.data(), masking_key.data(), kHashSize);
  // The envelope is the nonce (32 bytes) followed by the tag (64). It holds no private key; login
  // derives that again from the password.
  std::memcpy(record.envelope.data(), envelope_nonce.data(), kNonceSize);
  std::memcpy(record.envelope.data() + kNonceSize, env.auth_tag.data(), kMacSize);
  out.upload = record.encode();
  // The wipe must follow encode, which copies the masking key into the upload.
  secure_wipe(record.masking_key);
  out.export_key = std::move(env.export_key);
  return out;
}

Result<LoginStart, Error> client_login_start_with(ByteView password, SecretArray<32> blind,
                                                  ByteView client_nonce,
                                                  ByteView client_keyshare_seed) {
  if (client_nonce.size() != kNonceSize) return Err(Error::kInvalidInput);
  auto blinded = ORV_TRY(oprf::blind(password, blind));
  // The ephemeral key pair for this login; its public half goes into KE1 and its private half into
  // the state.
  auto keyshare = ORV_TRY(derive_dh_key_pair(client_keyshare_seed));
  LoginStart start;
  std::memcpy(start.ke1.data(), blinded.data(), kElementSize);
  std::memcpy(start.ke1.data() + kKe1Nonce, client_nonce.data(), kNonceSize);
  std::memcpy(start.ke1.data() + kKe1KeyShare, keyshare.public_key.data(), kPublicKeySize);
  Access::blind(start.state) = std::move(blind);
  Access::keyshare_secret(start.state) = std::move(keyshare.private_key);
  // The finish step needs the exact bytes of KE1 for the transcript, so the state keeps a copy.
  Access::ke1(start.state) = start.ke1;
  return start;
}

}  // namespace internal

Result<RegistrationStart, Error> client_registration_start(ByteView password) {
  // client_registration_start_with does not make this length check itself, so code that calls it
  // directly must keep to the limit.
  if (password.size() > 0xffff) return Err(Error::kInvalidInput);
  auto blind = ORV_TRY(oprf::random_blind());
  return internal::client_registration_start_with(password, std::move(blind));
}

Result<RegistrationFinish, Error> client_registration_finish(RegistrationClientState&& state,
                                                             ByteView password,
                                                             ByteView response,
                                                             const Config& config,
                                                             const Identities& ids) {
  // A fresh nonce gives a new envelope and export key even when the same password is registered
  // again.
  std::array<uint8_t, kNonceSize> nonce{};
  ORV_TRY(internal::random_bytes(nonce));
  return internal::client_registration_finish_with(std::move(state), password, response, config,
                                                   ids, nonce);
}

Result<LoginStart, Error> client_login_start(ByteView password) {
  if (password.size() > 0xffff) return Err(Error::kInvalidInput);
  auto blind = ORV_TRY(oprf::random_blind());
  std::array<uint8_t, kNonceSize> nonce{};
  ORV_TRY(internal::random_bytes(nonce));
  // The seed yields a private key and is held in a SecretArray; the nonce is sent openly in KE1,
  // so a plain array will do.
  SecretArray<kSeedSize> seed;
  ORV_TRY(internal::random_bytes(seed.span()));
  return internal::client_login_start_with(password, std::move(blind), nonce, seed);
}

Result<LoginFinish, Error> client_login_finish(LoginClientState&& state, ByteView password,
                                               ByteView ke2, const Config& config,
                                               const Identities& ids) {
  LoginClientState s = std::move(state);
  // This one size check covers all the sub() calls below.
  if (ke2.size() != kKe2Size) return Err(Error::kBadMessage);
  if (!config_ok(config, ids)) return Err(Error::kInvalidInput);
  ByteView evaluated = sub(ke2, 0, kElementSize);
  ByteView masking_nonce = sub(ke2, kKe2MaskingNonce, kNonceSize);
  ByteView masked = sub(ke2, kKe2Masked, kMaskedSize);
  ByteView credential_response = sub(ke2, 0, kCredentialResponseSize);
  ByteView server_nonce = sub(ke2, kKe2ServerNonce, kNonceSize);
  ByteView server_keyshare = sub(ke2, kKe2KeyShare, kPublicKeySize);
  ByteView server_mac = sub(ke2, kKe2Mac, kMacSize);
  // Malformed messages fail here, before the expensive stretching.
  if (!internal::is_valid_element(evaluated) || !internal::is_valid_element(server_keyshare)) {
    return Err(Error::kBadMessage);
  }

  auto rwd = ORV_TRY(randomized_password(password, Access::blind(s), evaluated, config.ksf));
  auto masking_key = expand<kHashSize>(rwd, {label("MaskingKey")});
  auto pad = response_pad(masking_key, masking_nonce);
  std::array<uint8_t, kMaskedSize> unmasked{};
  // Undoes the server's masking. Bytes 0 to 31 are then the server's public key, 32 to 63 the
  // envelope nonce and 64 to 127 the tag.
  for (size_t i = 0; i < kMaskedSize; ++i) unmasked[i] = pad.data()[i] ^ masked[i];
  ByteView server_public_key = sub(unmasked, 0, kPublicKeySize);
  ByteView envelope_nonce = sub(unmasked, kPublicKeySize, kNonceSize);
  ByteView envelope_tag = sub(unmasked, kPublicKeySize + kNonceSize, kMacSize);

  // With a wrong password the unmasked bytes are noise, so the envelope's
  // tag is checked before anything tries to decode them.
  auto env = ORV_TRY(envelope_contents(rwd, envelope_nonce, server_public_key, ids));
  // This is where a wrong password shows: it gives a different randomized password, so the
  // recomputed tag does not match. The comparison takes constant time, so its duration does not
  // tell how many bytes agreed.
  if (!constant_time_equal(env.auth_tag, envelope_tag)) return Err(Error::kAuthenticationFailed);
  if (!internal::is_valid_element(server_public_key)) return Err(Error::kBadMessage);

  // The three results combine ephemeral with ephemeral, client ephemeral with server long-term,
  // and client long-term with server ephemeral. server_login_start_with computes the same three
  // from the other halves, in this order.
  auto dh1 = ORV_TRY(dh(Access::keyshare_secret(s), server_keyshare));
  auto dh2 = ORV_TRY(dh(Access::keyshare_secret(s), server_public_key));
  auto dh3 = ORV_TRY(dh(env.client.private_key, server_keyshare));
  // The response goes in exactly as received, still masked, because the server hashed it in that
  // form.
  Bytes pre = preamble(config.context, env.credentials.client_identity, Access::ke1(s),
                       env.credentials.server_identity, credential_response, server_nonce,
                       server_keyshare);
  Keys keys = derive_keys(dh1, dh2, dh3, pre);
  // A match shows that the server has its private key and saw the same transcript. Until then no
  // KE3, session key or export key is released.
  if (!constant_time_equal(keys.server_mac, server_mac)) return Err(Error::kAuthenticationFailed);

  LoginFinish out;
  // KE3 is nothing but the client's 64-byte MAC.
  std::memcpy(out.ke3.data(), keys.client_mac.data(), kKe3Size);
  out.session_key = std::move(keys.session_key);
  out.export_key = std::move(env.export_key);
  return out;
}

// --------------------------------------------------------------- server --

Result<ServerSetup, Error> ServerSetup::generate() {
  SecretArray<kOprfSeedSize> oprf_seed;
  ORV_TRY(internal::random_bytes(oprf_seed.span()));
  SecretArray<kSeedSize> seed;
  ORV_TRY(internal::random_bytes(seed.span()));
  auto kp = ORV_TRY(derive_dh_key_pair(seed));
  ServerSetup s;
  // The seed and the key pair must be kept for as long as the records are in use: a new seed
  // changes all OPRF keys, and a new public key no longer matches the envelopes.
  s.oprf_seed_ = std::move(oprf_seed);
  s.private_key_ = std::move(kp.private_key);
  s.public_key_ = kp.public_key;
  return s;
}

Result<ServerSetup, Error> ServerSetup::from_keys(ByteView oprf_seed, ByteView private_key) {
  if (oprf_seed.size() != kOprfSeedSize || !internal::is_valid_scalar(private_key)) {
    return Err(Error::kInvalidInput);
  }
  ServerSetup s;
  s.oprf_seed_ = SecretArray<kOprfSeedSize>::from(oprf_seed);
  s.private_key_ = SecretArray<kPrivateKeySize>::from(private_key);
  // The public key is computed from the private one instead of being taken as input, so the two
  // cannot disagree.
  ORV_TRY(internal::base_mult(s.public_key_, s.private_key_.span()));
  return s;
}

Result<RegistrationRecord, Error> RegistrationRecord::decode(ByteView upload) {
  if (upload.size() != kRegistrationRecordSize) return Err(Error::kBadMessage);
  RegistrationRecord r;
  // The record is the client's public key at 0, the masking key at 32 and the envelope at 96, up
  // to 192. encode writes the same layout.
  std::memcpy(r.client_public_key.data(), upload.data(), kPublicKeySize);
  std::memcpy(r.masking_key.data(), upload.data() + kPublicKeySize, kHashSize);
  std::memcpy(r.envelope.data(), upload.data() + kPublicKeySize + kHashSize, kEnvelopeSize);
  // Only the public key has a structure to check; the masking key and the envelope are plain bytes
  // to the server.
  if (!internal::is_valid_element(r.client_public_key)) return Err(Error::kBadMessage);
  return r;
}

RegistrationUpload RegistrationRecord::encode() const {
  RegistrationUpload out{};
  std::memcpy(out.data(), client_public_key.data(), kPublicKeySize);
  std::memcpy(out.data() + kPublicKeySize, masking_key.data(), kHashSize);
  std::memcpy(out.data() + kPublicKeySize + kHashSize, envelope.data(), kEnvelopeSize);
  return out;
}

namespace internal {

Result<SecretArray<32>, Error> derive_oprf_key(const ServerSetup& setup,
                                               ByteView credential_identifier) {
  // Account keys are derived on demand from one seed, so none is stored. Registration and login
  // must use the same identifier, or the client gets a different OPRF output and its login fails.
  auto seed = expand<kSeedSize>(setup.oprf_seed(), {credential_identifier, label("OprfKey")});
  auto kp = ORV_TRY(oprf::derive_key_pair(seed, label("OPAQUE-DeriveKeyPair")));
  return std::move(kp.private_key);
}

RegistrationRecord fake_record(ByteView client_public_key, ByteView masking_key) {
  RegistrationRecord r;
  // The copy length is capped at the field's size, so a longer input is cut and a shorter one
  // fills only the beginning.
  std::memcpy(r.client_public_key.data(), client_public_key.data(),
              std::min(client_public_key.size(), kPublicKeySize));
  std::memcpy(r.masking_key.data(), masking_key.data(), std::min(masking_key.size(), kHashSize));
  return r;
}

Result<ServerLoginStart, Error> server_login_start_with(
    const ServerSetup& setup, const RegistrationRecord& record, ByteView credential_identifier,
    ByteView ke1, ByteView context, const Identities& ids, ByteView masking_nonce,
    ByteView server_nonce, ByteView server_keyshare_seed) {
  // Faults in KE1 are the peer's and give kBadMessage; those in the arguments checked next are the
  // caller's and give kInvalidInput.
  if (ke1.size() != kKe1Size) return Err(Error::kBadMessage);
  if (context.size() > 0xffff || !identity_ok(ids.client) || !identity_ok(ids.server) ||
      masking_nonce.size() != kNonceSize || server_nonce.size() != kNonceSize) {
    return Err(Error::kInvalidInput);
  }
  ByteView blinded = sub(ke1, 0, kElementSize);
  ByteView client_keyshare = sub(ke1, kKe1KeyShare, kPublicKeySize);
  if (!is_valid_element(blinded) || !is_valid_element(client_keyshare)) {
    return Err(Error::kBadMessage);
  }
  // The record comes from the caller, not from the peer's message, so a bad key in it counts as
  // invalid input.
  if (!is_valid_element(record.client_public_key)) return Err(Error::kInvalidInput);

  auto oprf_key = ORV_TRY(derive_oprf_key(setup, credential_identifier));
  auto evaluated = ORV_TRY(oprf::blind_evaluate(oprf_key, blinded));

  std::array<uint8_t, kCredentialResponseSize> credential_response{};
  std::memcpy(credential_response.data(), evaluated.data(), kElementSize);
  std::memcpy(credential_response.data() + kKe2MaskingNonce, masking_nonce.data(), kNonceSize);
  auto pad = response_pad(record.masking_key, masking_nonce);
  // The first 32 pad bytes cover the public key and the next 96 the envelope, the order in which
  // client_login_finish takes them apart.
  for (size_t i = 0; i < kPublicKeySize; ++i) {
    credential_response[kKe2Masked + i] = pad.data()[i] ^ setup.public_key()[i];
  }
  for (size_t i = 0; i < kEnvelopeSize; ++i) {
    credential_response[kKe2Masked + kPublicKeySize + i] =
        pad.data()[kPublicKeySize + i] ^ record.envelope[i];
  }

  auto keyshare = ORV_TRY(derive_dh_key_pair(server_keyshare_seed));
  // The default client identity is the key in the record. The client uses the key it derived from
  // the password, and the two agree when the password is right.
  Credentials creds = cleartext_credentials(setup.public_key(), record.client_public_key, ids);
  Bytes pre = preamble(context, creds.client_identity, ke1, creds.server_identity,
                       credential_response, server_nonce, keyshare.public_key);
  // The same three products as in client_login_finish, in the same order.
  auto dh1 = ORV_TRY(dh(keyshare.private_key, client_keyshare));
  auto dh2 = ORV_TRY(dh(setup.private_key(), client_keyshare));
  auto dh3 = ORV_TRY(dh(keyshare.private_key, record.client_public_key));
  Keys keys = derive_keys(dh1, dh2, dh3, pre);

  ServerLoginStart out;
  // KE2 is put together from the very bytes that went into the preamble, so the client can rebuild
  // the same transcript.
  std::memcpy(out.ke2.data(), credential_response.data(), kCredentialResponseSize);
  std::memcpy(out.ke2.data() + kKe2ServerNonce, server_nonce.data(), kNonceSize);
  std::memcpy(out.ke2.data() + kKe2KeyShare, keyshare.public_key.data(), kPublicKeySize);
  std::memcpy(out.ke2.data() + kKe2Mac, keys.server_mac.data(), kMacSize);
  // The session key waits in the state with the expected MAC, and server_login_finish gives it out
  // only once the client has sent that MAC.
  Access::expected_client_mac(out.state) = std::move(keys.client_mac);
  Access::session_key(out.state) = std::move(keys.session_key);
  Access::live(out.state) = true;
  return out;
}

}  // namespace internal

Result<RegistrationResponse, Error> server_registration_response(const ServerSetup& setup,
                                                                 ByteView request,
                                                                 ByteView credential_identifier) {
  if (request.size() != kRegistrationRequestSize) return Err(Error::kBadMessage);
  if (!internal::is_valid_element(request)) return Err(Error::kBadMessage);
  auto oprf_key = ORV_TRY(internal::derive_oprf_key(setup, credential_identifier));
  auto evaluated = ORV_TRY(oprf::blind_evaluate(oprf_key, request));
  // The response is the evaluated element followed by the server's public key, which the client
  // binds into its envelope.
  RegistrationResponse out{};
  std::memcpy(out.data(), evaluated.data(), kElementSize);
  std::memcpy(out.data() + kElementSize, setup.public_key().data(), kPublicKeySize);
  return out;
}

Result<ServerLoginStart, Error> server_login_start(const ServerSetup& setup,
                                                   const RegistrationRecord* record,
                                                   ByteView credential_identifier, ByteView ke1,
                                                   ByteView context, const Identities& ids) {
  // The fake record is drawn whether or not it is needed, so that a known
  // and an unknown account cost the server the same work.
  SecretArray<kSeedSize> fake_seed;
  // These draws come before the look at record, so a failing random source gives the same error
  // for known and unknown accounts.
  ORV_TRY(internal::random_bytes(fake_seed.span()));
  auto fake_key = ORV_TRY(derive_dh_key_pair(fake_seed));
  SecretArray<kHashSize> fake_masking_key;
  ORV_TRY(internal::random_bytes(fake_masking_key.span()));
  RegistrationRecord fake = internal::fake_record(fake_key.public_key, fake_masking_key);

  std::array<uint8_t, kNonceSize> masking_nonce{};
  std::array<uint8_t, kNonceSize> server_nonce{};
  SecretArray<kSeedSize> keyshare_seed;
  ORV_TRY(internal::random_bytes(masking_nonce));
  ORV_TRY(internal::random_bytes(server_nonce));
  ORV_TRY(internal::random_bytes(keyshare_seed.span()));
  // A null record means an unknown account. The client still gets a KE2 of normal form and fails
  // at the envelope tag, as with a wrong password.
  auto out = internal::server_login_start_with(setup, record != nullptr ? *record : fake,
                                               credential_identifier, ke1, context, ids,
                                               masking_nonce, server_nonce, keyshare_seed);
  // out is held as a result rather than unwrapped, so this wipe also runs when the login step
  // fails.
  secure_wipe(fake.masking_key);
  return out;
}

Result<SessionKey, Error> server_login_finish(LoginServerState&& state, ByteView ke3) {
  LoginServerState s = std::move(state);
  // server_login_start_with sets live; a state without it is a mistake of the caller, not a failed
  // login.
  if (!Access::live(s)) return Err(Error::kInvalidInput);
  if (ke3.size() != kKe3Size) return Err(Error::kBadMessage);
  // The constant-time comparison does not reveal through its duration how much of a guessed MAC
  // was right.
  if (!constant_time_equal(Access::expected_client_mac(s), ke3)) {
    return Err(Error::kAuthenticationFailed);
  }
  return std::move(Access::session_key(s));
}

}  // namespace orv::opaque
