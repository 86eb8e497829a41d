// Arbitrary bytes offered as a first handshake message, a second handshake
// message and a transport message. None may crash, and none may spoil the
// state: the genuine message read afterwards must still succeed.
//
// The input also gives the prologue and the payloads of the genuine
// messages (its first two bytes cut it into pieces), so reads run over
// varied lengths; every genuine payload must come out as it went in, and
// both sides must end with the same handshake hash.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/noise/handshake_state.h"

namespace {

using orv::ByteView;
using orv::noise::HandshakeState;
using orv::noise::Psk;
using orv::noise::Role;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const orv::SecretBuffer& got, ByteView want) {
  return got.size() == want.size() && (want.empty() || std::memcmp(got.data(), want.data(), want.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView junk(data, size);
  ByteView rest = size >= 2 ? junk.subspan(2) : ByteView();
  const size_t cut1 = size >= 2 ? std::min<size_t>(data[0], rest.size()) : 0;
  const ByteView prologue = rest.first(cut1);
  rest = rest.subspan(cut1);
  const size_t cut2 = size >= 2 ? std::min<size_t>(data[1], rest.size()) : 0;
  const ByteView payload1 = rest.first(cut2);
  const ByteView payload2 = rest.subspan(cut2);
  Psk psk;
  psk.data()[0] = 1;

  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, prologue);
  HandshakeState responder = HandshakeState::nnpsk0(Role::kResponder, psk, prologue);
  // Reading out of turn fails and changes nothing.
  require(!initiator.read_message(junk).has_value());
  auto first = initiator.write_message(payload1);
  require(first.has_value());

  // Junk cannot carry a tag under the psk, so it never reads.
  require(!responder.read_message(junk).has_value());
  auto got1 = responder.read_message(*first);
  require(got1.has_value() && same(*got1, payload1));
  require(!responder.read_message(junk).has_value());
  auto second = responder.write_message(payload2);
  require(second.has_value());
  (void)initiator.read_message(junk);
  if (!initiator.is_finished()) {
    auto got2 = initiator.read_message(*second);
    require(got2.has_value() && same(*got2, payload2));
  }
  require(initiator.handshake_hash() == responder.handshake_hash());

  auto init_t = std::move(initiator).into_transport();
  auto resp_t = std::move(responder).into_transport();
  require(init_t.has_value() && resp_t.has_value());
  const ByteView body(data, std::min<size_t>(size, 1024));
  auto sealed = init_t->write_message(body);
  require(sealed.has_value());
  (void)resp_t->read_message(junk);
  auto opened = resp_t->read_message(*sealed);
  require(opened.has_value() && same(*opened, body));
  return 0;
}
