// Normal and pre-key message parsing, and decryption of what parses.
//
// The first input byte picks the kind (bit 0) and whether to aim (bit 1).
// Whatever parses must survive a re-encode with shortest varints and parse to
// the same fields (padded varints and unknown fields are accepted on read, so
// bytes may differ). Parsed messages are then offered to copies of two live
// sessions and of the receiving account, which must refuse them without
// crashing or changing.
//
// Aimed inputs get the keys the live state knows swapped in before they are
// offered: the receiver chain's ratchet key for a normal message, so the
// chain index drives the skipped-key walk; the session's own three keys or
// one of the account's held one-time and fallback keys for a pre-key
// message, so the triple Diffie-Hellman over the input's other keys runs.
// Random bytes would almost never hit those keys, which are fresh per run.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/messaging/olm/account.h"
#include "core/messaging/olm/message.h"

namespace {

using namespace orv;
using namespace orv::olm;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes reencode(const Message& m, const Curve25519PublicKey& ratchet_key) {
  Bytes out = encode_message_body(ratchet_key, m.chain_index(), m.ciphertext());
  append(out, m.mac());
  return out;
}
Bytes reencode(const Message& m) { return reencode(m, m.ratchet_key()); }

Bytes reencode(const PreKeyMessage& p, const Curve25519PublicKey& one_time,
               const Curve25519PublicKey& base, const Curve25519PublicKey& identity) {
  return encode_pre_key_message(one_time, base, identity, reencode(p.message()));
}

void same(const Message& a, const Message& b) {
  check(a.ratchet_key() == b.ratchet_key());
  check(a.chain_index() == b.chain_index());
  check(std::equal(a.ciphertext().begin(), a.ciphertext().end(), b.ciphertext().begin(), b.ciphertext().end()));
  check(std::equal(a.mac().begin(), a.mac().end(), b.mac().begin(), b.mac().end()));
}

struct Sessions {
  Account bob;  // holds one unused one-time key and a fallback key
  Session alice;  // has a sending chain, no receiver chain
  Session bob_session;  // has a receiver chain
  Curve25519PublicKey alice_identity{};
  Curve25519PublicKey alice_base{};
  Curve25519PublicKey bob_used_one_time{};
  Curve25519PublicKey alice_ratchet{};  // the ratchet key of bob_session's receiver chain
  std::vector<Curve25519PublicKey> bob_held;  // keys bob can still open a session on
  Bytes bob_pickle;  // bob and bob_session as pickled, to prove failed reads change nothing
  Bytes bob_session_pickle;
};

Bytes pickled(const SecretBuffer& p) { return Bytes(p.data(), p.data() + p.size()); }

Sessions& sessions() {
  static Sessions* s = [] {
    auto alice = Account::create().value();
    auto bob = Account::create().value();
    check(bob.generate_one_time_keys(2).has_value());
    check(bob.generate_fallback_key().has_value());
    const auto otks = bob.unpublished_one_time_keys();
    auto a = alice.create_outbound_session(bob.curve25519_key(), otks[0].key).value();
    auto m = a.encrypt(to_bytes("hello")).value();
    auto pre = PreKeyMessage::parse(m.bytes).value();
    auto in = bob.create_inbound_session(pre).value();
    const Curve25519PublicKey fallback = bob.unpublished_fallback_key().value().key;
    Bytes bob_pickle = pickled(bob.pickle());
    Bytes session_pickle = pickled(in.session.pickle());
    return new Sessions{std::move(bob),        std::move(a),
                        std::move(in.session), pre.identity_key(),
                        pre.base_key(),        pre.one_time_key(),
                        pre.message().ratchet_key(), {otks[1].key, fallback},
                        std::move(bob_pickle), std::move(session_pickle)};
  }();
  return *s;
}

void refuse_pre_key(Sessions& s, const PreKeyMessage& p) {
  Session copy = s.bob_session.clone();
  check(!copy.decrypt(p).has_value());
  check(pickled(copy.pickle()) == s.bob_session_pickle);
  Account account = s.bob.clone();
  check(!account.create_inbound_session(p).has_value());
  check(pickled(account.pickle()) == s.bob_pickle);
}

void refuse_normal(Sessions& s, const Message& m) {
  Session a = s.alice.clone();
  check(!a.decrypt(m).has_value());
  Session b = s.bob_session.clone();
  check(!b.decrypt(m).has_value());
  check(pickled(b.pickle()) == s.bob_session_pickle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  const bool aim = (data[0] & 2) != 0;
  Sessions& s = sessions();
  if (data[0] & 1) {
    auto p = PreKeyMessage::parse(in);
    if (!p) return 0;
    const Bytes wire = reencode(*p, p->one_time_key(), p->base_key(), p->identity_key());
    auto q = PreKeyMessage::parse(wire);
    check(q.has_value());
    check(q->one_time_key() == p->one_time_key() && q->base_key() == p->base_key() &&
          q->identity_key() == p->identity_key() && q->session_id() == p->session_id());
    same(p->message(), q->message());
    if (!aim) {
      refuse_pre_key(s, *p);
      return 0;
    }
    // The session's own keys reach its inner decrypt; a held one-time key
    // (chosen by the base key's first byte) reaches the account's 3DH.
    auto ours = PreKeyMessage::parse(reencode(*p, s.bob_used_one_time, s.alice_base, s.alice_identity));
    check(ours.has_value());
    refuse_pre_key(s, *ours);
    const auto& held = s.bob_held[p->base_key()[0] % s.bob_held.size()];
    auto claimed = PreKeyMessage::parse(reencode(*p, held, p->base_key(), p->identity_key()));
    check(claimed.has_value());
    refuse_pre_key(s, *claimed);
  } else {
    auto m = Message::parse(in);
    if (!m) return 0;
    auto again = Message::parse(reencode(*m));
    check(again.has_value());
    same(*m, *again);
    if (!aim) {
      refuse_normal(s, *m);
      return 0;
    }
    auto known = Message::parse(reencode(*m, s.alice_ratchet));
    check(known.has_value());
    refuse_normal(s, *known);
  }
  return 0;
}
