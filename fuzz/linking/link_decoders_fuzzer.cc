// Arbitrary bytes into every device-link reader: the typed pairing code, the
// announcement check, frame decoding and bundle reassembly (the relay's link
// page is read by the relay client; relay_groups_fuzzer covers it). Nothing
// may crash; a parsed code formats back to
// a code that parses to the same secret; reassembly never hands out more
// than a bundle can hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/linking/frames.h"
#include "core/linking/pairing.h"

namespace {

using namespace orv::linking;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::ByteView bytes(data, size);

  auto secret = parse_pairing_code(std::string_view(reinterpret_cast<const char*>(data), size));
  if (secret.has_value()) {
    PairingCode code = format_pairing_code(*secret);
    auto again = parse_pairing_code(code.text());
    require(again.has_value() && *again == *secret);
  }

  PairingSecret fixed;
  (void)check_link_announce(link_psk(fixed), link_mailbox_id(fixed), bytes);

  auto frame = decode_link_frame(bytes);
  if (frame.has_value()) {
    auto re = encode_link_frame(*frame);
    require(re.size() == size);
  }

  // The input cut into frames at each 0xFE byte, fed to one assembly.
  LinkChunkAssembly assembly;
  orv::Bytes copy(bytes.begin(), bytes.end());
  size_t start = 0;
  for (size_t i = 0; i <= copy.size(); ++i) {
    if (i != copy.size() && copy[i] != 0xFE) continue;
    auto r = add_link_bundle_chunk(assembly, std::span<uint8_t>(copy.data() + start, i - start));
    if (r.has_value() && r->has_value()) require((*r)->size() <= kMaxLinkBundleBytes);
    start = i + 1;
  }

  return 0;
}
