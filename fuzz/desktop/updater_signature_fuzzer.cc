// The minisign readers: any text reads or fails cleanly, and a signature
// that reads never verifies under a key that signed nothing.
#include <cstdlib>
#include <string>

#include "desktop/updater/minisign.h"

using namespace orv::desktop::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_public_key(text);
  auto sig = parse_signature(text);
  if (sig) {
    (void)trusted_field(sig->trusted_comment, "version");
    PublicKey key;
    key.key_id = sig->key_id;
    // A check over random keys must fail cleanly, never crash.
    SignedFile file{prehash(orv::as_bytes(text)), nullptr};
    if (verify(key, *sig, file)) std::abort();
  }
  return 0;
}
