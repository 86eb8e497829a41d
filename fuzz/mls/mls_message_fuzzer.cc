// Fuzzes the MLS decoders. The first byte picks the structure; the rest is
// its encoding. Every value has exactly one encoding (lengths are minimal,
// nothing may trail), so whatever decodes must encode back to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/mls/messages.h"
#include "core/mls/tree.h"

namespace {

using orv::ByteView;
using orv::Bytes;

template <typename T>
void round_trip(ByteView in) {
  auto v = orv::mls::decode_all<T>(in);
  if (!v) return;
  auto out = orv::mls::encode_one(*v);
  if (!out || Bytes(in.begin(), in.end()) != *out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      round_trip<orv::mls::MlsMessage>(in);
      break;
    case 1:
      round_trip<orv::mls::KeyPackage>(in);
      break;
    case 2:
      round_trip<orv::mls::Commit>(in);
      break;
    case 3:
      round_trip<orv::mls::GroupSecrets>(in);
      break;
    case 4:
      round_trip<orv::mls::AuthenticatedContent>(in);
      break;
    default: {
      // A tree that decodes is padded to full width; its encoding drops that
      // padding again, and its hashes and checks must not crash.
      auto t = orv::mls::decode_all<orv::mls::RatchetTree>(in);
      if (t) {
        (void)t->tree_hash();
        (void)t->verify_parent_hashes();
        auto out = orv::mls::encode_one(*t);
        if (!out || Bytes(in.begin(), in.end()) != *out) std::abort();
      }
      break;
    }
  }
  return 0;
}
