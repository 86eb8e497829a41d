// Feeds arbitrary bytes to every OPAQUE step that reads a peer's message.
// The first byte picks the reader; none may crash, and a record that decodes
// must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/opaque/opaque.h"

namespace {

using namespace orv;
using namespace orv::opaque;

const Bytes kPassword = to_bytes("fuzzing password");
const Bytes kName = to_bytes("fuzz");

struct Fixture {
  ServerSetup setup;
  RegistrationRecord record;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto setup = ServerSetup::from_keys(Bytes(64, 0x42), Bytes(32, 0x07));
    if (!setup.has_value()) std::abort();
    auto start = client_registration_start(kPassword);
    if (!start.has_value()) std::abort();
    auto response = server_registration_response(*setup, start->request, kName);
    if (!response.has_value()) std::abort();
    auto finish = client_registration_finish(std::move(start->state), kPassword, *response,
                                             Config{{}, identity_ksf()});
    if (!finish.has_value()) std::abort();
    auto record = RegistrationRecord::decode(finish->upload);
    if (!record.has_value()) std::abort();
    return new Fixture{std::move(*setup), *record};
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const Config cfg{{}, identity_ksf()};
  const ByteView msg(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto r = RegistrationRecord::decode(msg);
      if (r.has_value()) {
        auto again = r->encode();
        if (msg.size() != again.size() || std::memcmp(msg.data(), again.data(), again.size())) {
          std::abort();
        }
      }
      break;
    }
    case 1:
      (void)server_registration_response(f.setup, msg, kName);
      break;
    case 2:
      (void)server_login_start(f.setup, &f.record, kName, msg, {});
      break;
    case 3:
      (void)server_login_start(f.setup, nullptr, kName, msg, {});
      break;
    case 4: {
      auto start = client_registration_start(kPassword);
      if (start.has_value()) {
        (void)client_registration_finish(std::move(start->state), kPassword, msg, cfg);
      }
      break;
    }
    case 5: {
      auto start = client_login_start(kPassword);
      if (start.has_value()) {
        auto fin = client_login_finish(std::move(start->state), kPassword, msg, cfg);
        // Bytes an attacker makes without the record cannot authenticate.
        if (fin.has_value()) std::abort();
      }
      break;
    }
  }
  return 0;
}
