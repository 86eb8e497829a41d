// Arbitrary bytes as the inside of a sealed account-state copy (sealed here
// under a fixed key, so that the reader gets past the tag) and as the held
// record of the state file. Whatever opens must seal and open again to the
// same state and seal counter; whatever decodes must encode and decode
// again to the same record.
#include <cstdint>
#include <cstdlib>

#include "core/crypto/aead.h"
#include "core/identity/account_state.h"

namespace {

using orv::Bytes;
using orv::ByteView;

orv::SecretArray<32> fixed_key() {
  orv::SecretArray<32> key;
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(i + 1);
  return key;
}

Bytes aad(const orv::records::Key32& identity) {
  Bytes out(orv::identity::kAccountStateAad.begin(), orv::identity::kAccountStateAad.end());
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const orv::SecretArray<32> key = fixed_key();
  const orv::records::Key32 identity{0x42};
  const ByteView input(data, size);

  auto sealed = orv::crypto::xchacha20poly1305_seal_random(key, aad(identity), input);
  if (!sealed) std::abort();
  auto opened = orv::identity::open_counted_account_state(key, identity, *sealed);
  if (opened) {
    auto again = orv::identity::seal_account_state(opened->state, key, identity, opened->counter);
    if (!again) std::abort();
    auto reopened = orv::identity::open_counted_account_state(key, identity, *again);
    if (!reopened || !(reopened->state == opened->state) || reopened->counter != opened->counter) std::abort();
    auto plain = orv::identity::open_account_state(key, identity, *sealed);
    if (!plain || !(*plain == opened->state)) std::abort();
  }

  auto local = orv::identity::decode_local_account_state(input);
  if (local) {
    auto back = orv::identity::decode_local_account_state(orv::identity::encode_local_account_state(*local));
    if (!back || !(*back == *local)) std::abort();
  }
  return 0;
}
