// The epoch key schedule, the PSK secret, the exporter, transcript hashes and
// the Welcome keys.
//
// All functions are pure; EpochSecrets is a move-only bundle of one epoch's
// secrets, wiped when dropped.
#pragma once

#include <span>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/mls/messages.h"
#include "core/mls/suite.h"

namespace orv::mls {

struct EpochSecrets {
  Secret joiner_secret;
  Secret welcome_secret;
  Secret epoch_secret;
  Secret sender_data_secret;
  Secret encryption_secret;
  Secret exporter_secret;
  Secret external_secret;
  Secret confirmation_key;
  Secret membership_key;
  Secret resumption_psk;
  Secret epoch_authenticator;
  Secret init_secret;  // the next epoch's init secret

  // external_public_key is the public half of DeriveKeyPair(external_secret).
  hpke::PublicKey external_public_key() const;
  EpochSecrets clone() const;
};

// make_joiner_secret is ExpandWithLabel(Extract(init_secret, commit_secret),
// "joiner", GroupContext, Nh) for the new epoch's serialized group context.
Secret make_joiner_secret(ByteView init_secret, ByteView commit_secret, ByteView group_context);
// derive_epoch_secrets runs the schedule from the joiner secret on.
EpochSecrets derive_epoch_secrets(const Secret& joiner_secret, ByteView psk_secret, ByteView group_context);
// make_welcome_secret is DeriveSecret(Extract(joiner, psk_secret), "welcome").
Secret make_welcome_secret(const Secret& joiner_secret, ByteView psk_secret);
// welcome_key and welcome_nonce seal the GroupInfo of a Welcome.
AeadKey welcome_key(const Secret& welcome_secret);
AeadNonce welcome_nonce(const Secret& welcome_secret);

// mls_exporter is MLS-Exporter(label, context, length) for an epoch's
// exporter secret.
Result<SecretBuffer, Error> mls_exporter(const Secret& exporter_secret, std::string_view label, ByteView context,
                                         size_t length);

// PskInput is one PSK of a commit or Welcome: its id and its secret value.
struct PskInput {
  PreSharedKeyId id;
  ByteView psk;
};
// make_psk_secret chains the PSKs in order; with none it is Nh zero bytes.
Secret make_psk_secret(std::span<const PskInput> psks);

// confirmed_transcript_hash is Hash(interim || ConfirmedTranscriptHashInput)
// for a commit's authenticated content.
Bytes confirmed_transcript_hash(ByteView interim_before, const AuthenticatedContent& commit);
// interim_transcript_hash is Hash(confirmed || InterimTranscriptHashInput).
Bytes interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);
// confirmation_tag is MAC(confirmation_key, confirmed_transcript_hash).
Bytes confirmation_tag(const Secret& confirmation_key, ByteView confirmed);

}  // namespace orv::mls
