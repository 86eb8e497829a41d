/*
 * Derives an epoch's secrets as a chain: the old init secret and the commit secret give the joiner
 * secret, the PSK secret is mixed in next, and the group context then yields the epoch secret from
 * which the init secret and others branch. The init secret of one epoch starts the next one's
 * chain. A second chain links transcripts, as a confirmed hash takes in the previous interim hash
 * and a commit, and the next interim hash takes in the confirmed hash and its tag.
 */
#include "core/mls/key_schedule.h"

namespace orv::mls {

hpke::PublicKey EpochSecrets::external_public_key() const { return derive_key_pair(external_secret).public_key; }

EpochSecrets EpochSecrets::clone() const {
  // Copies field by field, so a field added to EpochSecrets must be added here too, or the clone
  // keeps its default.
  EpochSecrets e;
  e.joiner_secret = joiner_secret.clone();
  e.welcome_secret = welcome_secret.clone();
  e.epoch_secret = epoch_secret.clone();
  e.sender_data_secret = sender_data_secret.clone();
  e.encryption_secret = encryption_secret.clone();
  e.exporter_secret = exporter_secret.clone();
  e.external_secret = external_secret.clone();
  e.confirmation_key = confirmation_key.clone();
  e.membership_key = membership_key.clone();
  e.resumption_psk = resumption_psk.clone();
  e.epoch_authenticator = epoch_authenticator.clone();
  e.init_secret = init_secret.clone();
  return e;
}

Secret make_joiner_secret(ByteView init_secret, ByteView commit_secret, ByteView group_context) {
  Secret prk = extract(init_secret, commit_secret);
  return expand_secret(prk, "joiner", group_context);
}

Secret make_welcome_secret(const Secret& joiner_secret, ByteView psk_secret) {
  Secret member = extract(joiner_secret, psk_secret);
  return derive_secret(member, "welcome");
}

EpochSecrets derive_epoch_secrets(const Secret& joiner_secret, ByteView psk_secret, ByteView group_context) {
  EpochSecrets e;
  e.joiner_secret = joiner_secret.clone();
  Secret member = extract(joiner_secret, psk_secret);
  // Taken before group_context is mixed in, because a joiner must open the Welcome to learn that
  // context.
  e.welcome_secret = derive_secret(member, "welcome");
  e.epoch_secret = expand_secret(member, "epoch", group_context);
  e.sender_data_secret = derive_secret(e.epoch_secret, "sender data");
  e.encryption_secret = derive_secret(e.epoch_secret, "encryption");
  e.exporter_secret = derive_secret(e.epoch_secret, "exporter");
  e.external_secret = derive_secret(e.epoch_secret, "external");
  e.confirmation_key = derive_secret(e.epoch_secret, "confirm");
  e.membership_key = derive_secret(e.epoch_secret, "membership");
  e.resumption_psk = derive_secret(e.epoch_secret, "resumption");
  e.epoch_authenticator = derive_secret(e.epoch_secret, "authentication");
  e.init_secret = derive_secret(e.epoch_secret, "init");
  return e;
}

AeadKey welcome_key(const Secret& welcome_secret) {
  auto k = expand_with_label(welcome_secret, "key", {}, kAeadKeySize);
  // A failed expansion yields a default-constructed key rather than an error.
  return k ? AeadKey::from(*k) : AeadKey();
}

AeadNonce welcome_nonce(const Secret& welcome_secret) {
  auto n = expand_with_label(welcome_secret, "nonce", {}, kAeadNonceSize);
  return n ? AeadNonce::from(*n) : AeadNonce();
}

Result<SecretBuffer, Error> mls_exporter(const Secret& exporter_secret, std::string_view label, ByteView context,
                                         size_t length) {
  Secret derived = derive_secret(exporter_secret, label);
  return expand_with_label(derived, "exported", hash(context), length);
}

Secret make_psk_secret(std::span<const PskInput> psks) {
  Secret acc;  // Nh zero bytes
  const Bytes zero(kHashSize, 0);
  for (size_t i = 0; i < psks.size(); ++i) {
    Secret extracted = extract(zero, psks[i].psk);
    Writer label;
    psks[i].id.encode(label);
    // Binds each PSK to its place and to the total: of two PSKs the first gets 0 and 2, the second
    // 1 and 2.
    label.u16(static_cast<uint16_t>(i));
    label.u16(static_cast<uint16_t>(psks.size()));
    Secret input = expand_secret(extracted, "derived psk", label.bytes());
    acc = extract(input, acc);
  }
  return acc;
}

Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<uint16_t>(commit.wire_format));
  commit.content.encode(w);
  // The confirmation tag can't go in here, since it is a MAC over the hash being computed.
  w.opaque(commit.auth.signature);
  return hash(w.bytes());
}

Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return hash(w.bytes());
}

Bytes confirmation_tag(const Secret& confirmation_key, ByteView confirmed) { return mac(confirmation_key, confirmed); }

}  // namespace orv::mls
