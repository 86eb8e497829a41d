// Arbitrary bytes offered as a first handshake message, a second handshake
// message and a transport message. None may crash, and none may spoil the
// state: the genuine message read afterwards must still succeed.
#include <cstdint>
#include <cstdlib>

#include "core/noise/handshake_state.h"

namespace {

using orv::ByteView;
using orv::noise::HandshakeState;
using orv::noise::Psk;
using orv::noise::Role;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView junk(data, size);
  Psk psk;
  psk.data()[0] = 1;

  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  HandshakeState responder = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
  auto first = initiator.write_message(ByteView());
  require(first.has_value());

  // Junk cannot carry a tag under the psk, so it never reads.
  require(!responder.read_message(junk).has_value());
  require(responder.read_message(*first).has_value());
  auto second = responder.write_message(ByteView());
  require(second.has_value());
  (void)initiator.read_message(junk);
  if (!initiator.is_finished()) require(initiator.read_message(*second).has_value());

  auto init_t = std::move(initiator).into_transport();
  auto resp_t = std::move(responder).into_transport();
  require(init_t.has_value() && resp_t.has_value());
  auto sealed = init_t->write_message(ByteView(data, size < 1024 ? size : 1024));
  require(sealed.has_value());
  (void)resp_t->read_message(junk);
  require(resp_t->read_message(*sealed).has_value());
  return 0;
}
