// Session and account pickles. Whatever unpickles must pickle back to the
// very same text: the text form and the binary form each have one encoding
// per state.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/messaging/olm/account.h"
#include "core/messaging/olm/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::olm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto same = [&](const orv::SecretBuffer& p) {
    if (p.size() != size || (size != 0 && std::memcmp(p.data(), data, size) != 0)) std::abort();
  };
  if (auto s = Session::unpickle(text)) same(s->pickle());
  if (auto a = Account::unpickle(text)) same(a->pickle());
  return 0;
}
