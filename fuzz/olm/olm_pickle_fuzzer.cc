// Session and account pickles. Whatever unpickles must pickle back to the
// very same text: the text form and the binary form each have one encoding
// per state.
//
// The first input byte picks how the rest is offered: as pickle text, or as
// the binary form under the text (encoded here), which lets the fuzzer work
// on the fields instead of on base64 characters. A session that unpickles is
// then asked to encrypt, which walks whatever chains the pickle holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/messaging/olm/account.h"
#include "core/messaging/olm/base64.h"
#include "core/messaging/olm/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::olm;
  if (size == 0) return 0;
  const orv::ByteView rest(data + 1, size - 1);
  orv::SecretBuffer text_buf;
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (data[0] & 1) {
    text_buf = base64_encode_secret(rest);
    text = std::string_view(reinterpret_cast<const char*>(text_buf.data()), text_buf.size());
  }
  auto same = [&](const orv::SecretBuffer& p) {
    if (p.size() != text.size() || (!text.empty() && std::memcmp(p.data(), text.data(), text.size()) != 0)) {
      std::abort();
    }
  };
  if (auto s = Session::unpickle(text)) {
    same(s->pickle());
    (void)s->encrypt(orv::ByteView(data, size < 64 ? size : 64));
  }
  if (auto a = Account::unpickle(text)) same(a->pickle());
  return 0;
}
