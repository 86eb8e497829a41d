/*
 * Runs the double ratchet: Diffie-Hellman results are mixed into a root key, each mix also yields
 * a chain key, and a chain key gives one message key per index before it is advanced. outbound
 * starts with a sending chain and inbound with a receiving one. decrypt looks for a kept key, then
 * a known chain, then treats the ratchet key as a new chain; that last route drops the sending
 * chain, so the next encrypt makes a fresh one. pickle and unpickle carry the whole state and must
 * agree field by field.
 */
#include "core/messaging/olm/session.h"

#include <algorithm>

#include "core/crypto/aead.h"
#include "core/messaging/olm/base64.h"
#include "core/messaging/olm/internal/curve_base.h"
#include "core/messaging/olm/internal/pickle_io.h"

namespace orv::olm {
namespace {

using internal::ChainKey;
using internal::MessageKey;

// These labels keep the two derivations apart, and both peers must use the same bytes. They are
// arrays of characters and not string literals, which would add a terminating zero to the view.
constexpr uint8_t kOlmRoot[] = {'O', 'L', 'M', '_', 'R', 'O', 'O', 'T'};
constexpr uint8_t kOlmRatchet[] = {'O', 'L', 'M', '_', 'R', 'A', 'T', 'C', 'H', 'E', 'T'};

constexpr uint8_t kPickleKind = 'S';
// unpickle accepts exactly this value, so a change to the layout needs a new one.
constexpr uint8_t kPickleVersion = 1;
// The flags are single bits of one byte: 3 means a session that has received a message and has a
// sending chain.
constexpr uint8_t kFlagReceived = 1;
constexpr uint8_t kFlagSender = 2;

Error from_crypto(crypto::Error e) {
  switch (e) {
    case crypto::Error::kRandomFailed: return Error::kRandomFailed;
    // A weak point comes from the public key that was passed in, so it is reported as a bad key
    // and not as an internal failure.
    case crypto::Error::kWeakPoint: return Error::kBadKey;
    default: return Error::kInternal;
  }
}

Result<SecretArray<32>, Error> dh(const crypto::X25519SecretKey& secret, const Curve25519PublicKey& pub) {
  auto r = crypto::x25519(secret, pub);
  if (!r) return Err(from_crypto(r.error()));
  return std::move(r).value();
}

// The triple Diffie-Hellman secret, in the order both sides agree on:
// ECDH(I_A, E_B) | ECDH(E_A, I_B) | ECDH(E_A, E_B).
Result<internal::RootAndChain, Error> root_from_3dh(const SecretArray<32>& a, const SecretArray<32>& b,
                                                    const SecretArray<32>& c) {
  // Each secret has a fixed 32-byte slot, at 0, 32 and 64. Swapping two slots would give this side
  // a different root from its peer.
  SecretArray<96> s;
  std::copy_n(a.data(), 32, s.data());
  std::copy_n(b.data(), 32, s.data() + 32);
  std::copy_n(c.data(), 32, s.data() + 64);
  // There is no earlier root key to mix in here, unlike in ratchet_step.
  return internal::derive_root_and_chain({}, s, ByteView(kOlmRoot));
}

// Either side gets the same root and chain from its own secret and the other's public key. The old
// root is only read, so a caller can throw the result away if a later step fails.
Result<internal::RootAndChain, Error> ratchet_step(const internal::RootKey& root,
                                                   const crypto::X25519SecretKey& our_ratchet,
                                                   const Curve25519PublicKey& their_ratchet) {
  auto shared = ORV_TRY(dh(our_ratchet, their_ratchet));
  return internal::derive_root_and_chain(root, shared, ByteView(kOlmRatchet));
}

}  // namespace

// Every field is copied by hand, secrets through their own clone. A field added to Session must be
// added here, and in pickle and unpickle too.
Session Session::clone() const {
  Session s;
  s.received_message_ = received_message_;
  s.alice_identity_key_ = alice_identity_key_;
  s.alice_base_key_ = alice_base_key_;
  s.bob_one_time_key_ = bob_one_time_key_;
  s.root_key_ = root_key_.clone();
  if (sender_) {
    s.sender_ = SenderChain{sender_->ratchet_secret.clone(), sender_->ratchet_key,
                            sender_->chain_key.clone(), sender_->index};
  }
  s.receivers_.reserve(receivers_.size());
  for (const auto& r : receivers_) s.receivers_.push_back({r.ratchet_key, r.chain_key.clone(), r.index});
  s.skipped_.reserve(skipped_.size());
  for (const auto& k : skipped_) s.skipped_.push_back({k.ratchet_key, k.index, k.message_key.clone()});
  return s;
}

// Nothing here changes these three keys after setup, so the id stays the same while the chains
// move on.
SessionId Session::id() const { return session_id_of(alice_identity_key_, alice_base_key_, bob_one_time_key_); }

// The embedded message plays no part, so every pre-key message Alice sends from one session
// matches, not only the first.
bool Session::matches_inbound(const PreKeyMessage& m) const {
  return m.identity_key() == alice_identity_key_ && m.base_key() == alice_base_key_ &&
         m.one_time_key() == bob_one_time_key_;
}

// We are Alice here. Two key pairs are generated: the base key enters the shared secret, and the
// ratchet key heads our first sending chain.
Result<Session, Error> Session::outbound(const crypto::X25519SecretKey& our_identity_secret,
                                         const Curve25519PublicKey& our_identity_key,
                                         const Curve25519PublicKey& their_identity_key,
                                         const Curve25519PublicKey& their_one_time_key) {
  auto base = crypto::x25519_generate();
  if (!base) return Err(from_crypto(base.error()));
  auto ratchet = crypto::x25519_generate();
  if (!ratchet) return Err(from_crypto(ratchet.error()));
  auto dh1 = ORV_TRY(dh(our_identity_secret, their_one_time_key));
  auto dh2 = ORV_TRY(dh(*base, their_identity_key));
  auto dh3 = ORV_TRY(dh(*base, their_one_time_key));
  auto rc = ORV_TRY(root_from_3dh(dh1, dh2, dh3));
  // Everything that can fail is done by now, so the session is filled in without error paths.
  Session s;
  s.alice_identity_key_ = our_identity_key;
  s.alice_base_key_ = internal::curve25519_public_key(*base);
  s.bob_one_time_key_ = their_one_time_key;
  s.root_key_ = std::move(rc.root);
  // The public key is taken before the next line moves the secret away.
  const Curve25519PublicKey ratchet_key = internal::curve25519_public_key(*ratchet);
  s.sender_ = SenderChain{std::move(ratchet).value(), ratchet_key, std::move(rc.chain), 0};
  return s;
}

// The mirror of outbound: each call pairs our secret with the public key whose secret Alice used,
// so the three results come out equal and in the same order. The first, for example, is our
// one-time secret with her identity key.
Result<Session, Error> Session::inbound(const crypto::X25519SecretKey& our_identity_secret,
                                        const crypto::X25519SecretKey& our_one_time_secret,
                                        const PreKeyMessage& m) {
  auto dh1 = ORV_TRY(dh(our_one_time_secret, m.identity_key()));
  auto dh2 = ORV_TRY(dh(our_identity_secret, m.base_key()));
  auto dh3 = ORV_TRY(dh(our_one_time_secret, m.base_key()));
  auto rc = ORV_TRY(root_from_3dh(dh1, dh2, dh3));
  Session s;
  s.alice_identity_key_ = m.identity_key();
  s.alice_base_key_ = m.base_key();
  s.bob_one_time_key_ = m.one_time_key();
  s.root_key_ = std::move(rc.root);
  // The chain starts at index 0 even if this message has a higher one, since earlier messages may
  // still be under way; decrypt steps forward as needed. With no sending chain, our first encrypt
  // does a ratchet step against this key.
  s.receivers_.push_back({m.message().ratchet_key(), std::move(rc.chain), 0});
  return s;
}

Result<EncryptedMessage, Error> Session::encrypt(ByteView plaintext) {
  // A session that has no sending chain starts one against the newest chain
  // of the peer; nothing is stored until the message is built.
  std::optional<SenderChain> fresh;
  std::optional<internal::RootKey> fresh_root;
  if (!sender_) {
    // outbound, inbound and unpickle all yield a session with at least one chain, so this state is
    // not expected.
    if (receivers_.empty()) return Err(Error::kInternal);
    auto secret = crypto::x25519_generate();
    if (!secret) return Err(from_crypto(secret.error()));
    auto rc = ORV_TRY(ratchet_step(root_key_, *secret, receivers_.front().ratchet_key));
    const Curve25519PublicKey pub = internal::curve25519_public_key(*secret);
    fresh = SenderChain{std::move(secret).value(), pub, std::move(rc.chain), 0};
    fresh_root = std::move(rc.root);
  }
  // Bound to the local chain if one was just made, otherwise to the stored one, which must stay
  // untouched until the commit.
  SenderChain& chain = fresh ? *fresh : *sender_;
  // The last index sent is UINT32_MAX - 1. One more would wrap the counter, and decrypt refuses
  // UINT32_MAX as well.
  if (chain.index == UINT32_MAX) return Err(Error::kTooFarAhead);

  const MessageKey mk = internal::message_key_of(chain.chain_key);
  auto keys = ORV_TRY(internal::derive_message_keys(mk));
  Bytes ct = crypto::aes256_cbc_encrypt(keys.aes_key.span(), keys.iv.span(), plaintext);
  // Padding makes even an empty plaintext one 16-byte block, so an empty result means that
  // encryption failed.
  if (ct.empty()) return Err(Error::kInternal);
  Bytes body = encode_message_body(chain.ratchet_key, chain.index, ct);
  // The MAC covers the version byte, ratchet key and index as well as the ciphertext, the same
  // range authenticated() returns on the other side.
  const auto mac = internal::mac8(keys.mac_key, body);
  body.insert(body.end(), mac.begin(), mac.end());

  EncryptedMessage out;
  // Until the peer has answered, each message repeats the three public keys, so the peer can build
  // its session from whichever arrives first.
  if (received_message_) {
    out.type = MessageType::kNormal;
    out.bytes = std::move(body);
  } else {
    out.type = MessageType::kPreKey;
    out.bytes = encode_pre_key_message(bob_one_time_key_, alice_base_key_, alice_identity_key_, body);
  }

  // Commit: nothing below can fail.
  chain.chain_key = internal::advance_chain_key(chain.chain_key);
  ++chain.index;
  // chain still refers into fresh here, so the advanced key and index 1 are what gets stored.
  // Moving fresh before the advance would lose them.
  if (fresh) {
    root_key_ = std::move(*fresh_root);
    sender_ = std::move(fresh);
  }
  return out;
}

// Needs from <= target, which decrypt checks first; otherwise the loop would not run and mk would
// belong to the wrong index. On return ck stands at target + 1.
void Session::advance_to(ChainKey& ck, uint32_t from, uint32_t target, const Curve25519PublicKey& ratchet_key,
                         std::vector<SkippedKey>& skipped, MessageKey& mk) {
  // Only the newest kMaxSkippedMessageKeys skipped keys could be kept, so
  // older ones are stepped over without being derived.
  for (uint32_t i = from; i < target; ++i) {
    // From 0 to target 100, indices 0 to 35 are only stepped over and 36 to 99 are kept, which
    // makes 64 keys.
    if (target - i <= kMaxSkippedMessageKeys) {
      skipped.push_back({ratchet_key, i, internal::message_key_of(ck)});
    }
    ck = internal::advance_chain_key(ck);
  }
  mk = internal::message_key_of(ck);
  ck = internal::advance_chain_key(ck);
}

// Touches no session state, so decrypt can return on any error here without undoing anything.
Result<SecretBuffer, Error> Session::open(const MessageKey& mk, const Message& m) {
  auto keys = ORV_TRY(internal::derive_message_keys(mk));
  const auto mac = internal::mac8(keys.mac_key, m.authenticated());
  // Checked before decryption, so padding errors are reported only for messages whose MAC held.
  // The constant-time comparison does not reveal how many bytes matched.
  if (!constant_time_equal(mac, m.mac())) return Err(Error::kBadMac);
  auto pt = crypto::aes256_cbc_decrypt(keys.aes_key.span(), keys.iv.span(), m.ciphertext());
  // The MAC held, so bad padding means the peer built a broken message.
  if (!pt) return Err(pt.error() == crypto::Error::kOpenFailed ? Error::kBadMessageFormat : Error::kInternal);
  SecretBuffer out(pt.value());
  // Once out holds the plaintext, the ordinary buffer it came in is cleared.
  secure_wipe(pt.value());
  return out;
}

// With 60 keys stored and 10 fresh ones, the total is 70 and the 6 at the front are erased. The
// fresh keys are moved from, so the caller must not use them again.
void Session::keep_skipped(std::vector<SkippedKey>& fresh) {
  for (auto& k : fresh) skipped_.push_back(std::move(k));
  if (skipped_.size() > kMaxSkippedMessageKeys) {
    skipped_.erase(skipped_.begin(), skipped_.begin() + static_cast<ptrdiff_t>(skipped_.size() - kMaxSkippedMessageKeys));
  }
}

Result<SecretBuffer, Error> Session::decrypt(MessageType type, ByteView bytes) {
  if (type == MessageType::kPreKey) {
    auto m = ORV_TRY(PreKeyMessage::parse(bytes));
    return decrypt(m);
  }
  auto m = ORV_TRY(Message::parse(bytes));
  return decrypt(m);
}

Result<SecretBuffer, Error> Session::decrypt(const PreKeyMessage& m) {
  // Without this check, a message from another session would go on to the chain lookup and fail
  // there with a less telling error.
  if (!matches_inbound(m)) return Err(Error::kSessionMismatch);
  return decrypt(m.message());
}

// All three routes work on local values and commit only after open has succeeded.
Result<SecretBuffer, Error> Session::decrypt(const Message& m) {
  const uint32_t index = m.chain_index();
  // The chain's next index would overflow after the last one.
  if (index == UINT32_MAX) return Err(Error::kTooFarAhead);
  // A kept key of a skipped message is looked up first: its chain may have
  // been dropped since.
  auto k = std::find_if(skipped_.begin(), skipped_.end(), [&](const SkippedKey& s) {
    return s.index == index && s.ratchet_key == m.ratchet_key();
  });
  if (k != skipped_.end()) {
    auto pt = ORV_TRY(open(k->message_key, m));
    // Erased only after success, so a forged message with this index cannot use up the key. A
    // second copy of the real one then finds no key and falls below the chain's index.
    skipped_.erase(k);
    received_message_ = true;
    return pt;
  }
  auto chain = std::find_if(receivers_.begin(), receivers_.end(),
                            [&](const ReceiverChain& c) { return c.ratchet_key == m.ratchet_key(); });
  if (chain != receivers_.end()) {
    // Below the chain's index without a kept key: a replay, or a key that
    // was dropped from the bounded store.
    if (index < chain->index) return Err(Error::kUnknownMessageKey);
    // The check above keeps this unsigned subtraction from wrapping. A chain at 10 accepts index
    // 2010 and refuses 2011, which bounds the key steps one message can cause.
    if (index - chain->index > kMaxMessageGap) return Err(Error::kTooFarAhead);
    // Stepping a copy leaves the stored chain usable if the MAC turns out wrong.
    ChainKey ck = chain->chain_key.clone();
    std::vector<SkippedKey> fresh;
    MessageKey mk;
    advance_to(ck, chain->index, index, m.ratchet_key(), fresh, mk);
    auto pt = ORV_TRY(open(mk, m));
    chain->chain_key = std::move(ck);
    chain->index = index + 1;
    keep_skipped(fresh);
    received_message_ = true;
    return pt;
  }

  // A ratchet key not seen before: the peer started a new chain in answer to
  // our sending chain. Without one there is nothing it can answer.
  if (!sender_) return Err(Error::kUnknownRatchetKey);
  // A new chain starts at 0, so the index is itself the gap.
  if (index > kMaxMessageGap) return Err(Error::kTooFarAhead);
  // The peer made its chain against the ratchet key we last sent, so the secret of our current
  // sending chain is the one that fits.
  auto rc = ORV_TRY(ratchet_step(root_key_, sender_->ratchet_secret, m.ratchet_key()));
  std::vector<SkippedKey> fresh;
  MessageKey mk;
  advance_to(rc.chain, 0, index, m.ratchet_key(), fresh, mk);
  auto pt = ORV_TRY(open(mk, m));
  root_key_ = std::move(rc.root);
  // The oldest chain is at the back and makes room before the insert. Its skipped keys stay in
  // skipped_ and can still open late messages.
  if (receivers_.size() == kMaxReceiverChains) receivers_.pop_back();
  receivers_.insert(receivers_.begin(), ReceiverChain{m.ratchet_key(), std::move(rc.chain), index + 1});
  // Our next message starts a chain of its own against the new one.
  sender_.reset();
  keep_skipped(fresh);
  received_message_ = true;
  return pt;
}

// The order of writes is the format: unpickle reads the same fields in the same order, with no
// names or tags to resynchronise on.
SecretBuffer Session::pickle() const {
  SecretBuffer bin = internal::write_pickle([&](internal::PickleWriter& w) {
    w.u8(kPickleKind);
    w.u8(kPickleVersion);
    w.u8(static_cast<uint8_t>((received_message_ ? kFlagReceived : 0) | (sender_ ? kFlagSender : 0)));
    w.bytes(alice_identity_key_);
    w.bytes(alice_base_key_);
    w.bytes(bob_one_time_key_);
    w.bytes(root_key_);
    if (sender_) {
      w.bytes(sender_->ratchet_secret);
      w.bytes(sender_->ratchet_key);
      w.bytes(sender_->chain_key);
      w.u32(sender_->index);
    }
    // The limits of 5 chains here and 64 skipped keys below fit the one-byte and two-byte counts,
    // so neither cast loses anything.
    w.u8(static_cast<uint8_t>(receivers_.size()));
    for (const auto& r : receivers_) {
      w.bytes(r.ratchet_key);
      w.bytes(r.chain_key);
      w.u32(r.index);
    }
    w.u16(static_cast<uint16_t>(skipped_.size()));
    for (const auto& k : skipped_) {
      w.bytes(k.ratchet_key);
      w.u32(k.index);
      w.bytes(k.message_key);
    }
  });
  return base64_encode_secret(bin);
}

Result<Session, Error> Session::unpickle(std::string_view text) {
  auto bin = base64_decode_secret(text);
  if (!bin) return Err(Error::kBadPickle);
  internal::PickleReader r(*bin);
  uint8_t kind = 0, version = 0, flags = 0;
  // The tests run left to right, so a value is compared only after it was read. Unknown flag bits
  // are refused, not ignored.
  if (!r.u8(kind) || kind != kPickleKind || !r.u8(version) || version != kPickleVersion || !r.u8(flags) ||
      (flags & ~(kFlagReceived | kFlagSender)) != 0) {
    return Err(Error::kBadPickle);
  }
  Session s;
  s.received_message_ = (flags & kFlagReceived) != 0;
  if (!r.bytes(s.alice_identity_key_) || !r.bytes(s.alice_base_key_) || !r.bytes(s.bob_one_time_key_) ||
      !r.bytes(s.root_key_.span())) {
    return Err(Error::kBadPickle);
  }
  if ((flags & kFlagSender) != 0) {
    SenderChain c;
    if (!r.bytes(c.ratchet_secret.span()) || !r.bytes(c.ratchet_key) || !r.bytes(c.chain_key.span()) ||
        !r.u32(c.index)) {
      return Err(Error::kBadPickle);
    }
    s.sender_ = std::move(c);
  }
  uint8_t receivers = 0;
  // decrypt drops a chain only when the count equals the limit, so a larger count let in here
  // would escape that bound. Checking first also keeps the reserve small.
  if (!r.u8(receivers) || receivers > kMaxReceiverChains) return Err(Error::kBadPickle);
  s.receivers_.reserve(receivers);
  for (uint8_t i = 0; i < receivers; ++i) {
    ReceiverChain c;
    if (!r.bytes(c.ratchet_key) || !r.bytes(c.chain_key.span()) || !r.u32(c.index)) return Err(Error::kBadPickle);
    s.receivers_.push_back(std::move(c));
  }
  uint16_t skipped = 0;
  // The count could be as high as 65535, so it is checked before memory is reserved for it.
  if (!r.u16(skipped) || skipped > kMaxSkippedMessageKeys) return Err(Error::kBadPickle);
  s.skipped_.reserve(skipped);
  for (uint16_t i = 0; i < skipped; ++i) {
    SkippedKey k;
    if (!r.bytes(k.ratchet_key) || !r.u32(k.index) || !r.bytes(k.message_key.span())) return Err(Error::kBadPickle);
    s.skipped_.push_back(std::move(k));
  }
  // A session with neither chain could never send; no pickle of ours has that.
  if (!r.at_end() || (!s.sender_ && s.receivers_.empty())) return Err(Error::kBadPickle);
  return s;
}

}  // namespace orv::olm
