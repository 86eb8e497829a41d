// Normal and pre-key message parsing, and decryption of what parses.
//
// The first input byte picks the kind. Whatever parses must survive a
// re-encode with shortest varints and parse to the same fields (padded
// varints and unknown fields are accepted on read, so bytes may differ).
// Parsed messages are then offered to copies of two live sessions, which
// must refuse them without crashing.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/messaging/olm/account.h"
#include "core/messaging/olm/message.h"

namespace {

using namespace orv;
using namespace orv::olm;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes reencode(const Message& m) {
  Bytes out = encode_message_body(m.ratchet_key(), m.chain_index(), m.ciphertext());
  append(out, m.mac());
  return out;
}

void same(const Message& a, const Message& b) {
  check(a.ratchet_key() == b.ratchet_key());
  check(a.chain_index() == b.chain_index());
  check(std::equal(a.ciphertext().begin(), a.ciphertext().end(), b.ciphertext().begin(), b.ciphertext().end()));
  check(std::equal(a.mac().begin(), a.mac().end(), b.mac().begin(), b.mac().end()));
}

struct Sessions {
  Account bob;
  Session alice;  // has a sending chain, no receiver chain
  Session bob_session;  // has a receiver chain
};

Sessions& sessions() {
  static Sessions* s = [] {
    auto alice = Account::create().value();
    auto bob = Account::create().value();
    check(bob.generate_one_time_keys(1).has_value());
    auto a = alice.create_outbound_session(bob.curve25519_key(), bob.unpublished_one_time_keys()[0].key).value();
    auto m = a.encrypt(to_bytes("hello")).value();
    auto in = bob.create_inbound_session(PreKeyMessage::parse(m.bytes).value()).value();
    return new Sessions{std::move(bob), std::move(a), std::move(in.session)};
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  Sessions& s = sessions();
  if (data[0] & 1) {
    auto p = PreKeyMessage::parse(in);
    if (!p) return 0;
    const Bytes inner = reencode(p->message());
    const Bytes wire = encode_pre_key_message(p->one_time_key(), p->base_key(), p->identity_key(), inner);
    auto q = PreKeyMessage::parse(wire);
    check(q.has_value());
    check(q->one_time_key() == p->one_time_key() && q->base_key() == p->base_key() &&
          q->identity_key() == p->identity_key() && q->session_id() == p->session_id());
    same(p->message(), q->message());
    Session copy = s.bob_session.clone();
    check(!copy.decrypt(*p).has_value());
    Account account = s.bob.clone();
    check(!account.create_inbound_session(*p).has_value());
  } else {
    auto m = Message::parse(in);
    if (!m) return 0;
    auto again = Message::parse(reencode(*m));
    check(again.has_value());
    same(*m, *again);
    Session a = s.alice.clone();
    check(!a.decrypt(*m).has_value());
    Session b = s.bob_session.clone();
    check(!b.decrypt(*m).has_value());
  }
  return 0;
}
