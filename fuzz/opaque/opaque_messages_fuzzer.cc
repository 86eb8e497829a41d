// Feeds arbitrary bytes to every OPAQUE step that reads a peer's message.
// The first byte picks the reader; none may crash, and a record that decodes
// must encode back to the same bytes.
//
// Beyond raw bytes: a genuine KE2 with the input XORed over it must fail at
// the client unless the XOR is all zeros; a junk KE3 must fail at a server
// state made from a genuine KE1; and a whole registration and login run with
// client and server identities taken from the input must agree on the keys.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/opaque/opaque.h"

namespace {

using namespace orv;
using namespace orv::opaque;

const Bytes kPassword = to_bytes("fuzzing password");
const Bytes kName = to_bytes("fuzz");

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  ServerSetup setup;
  RegistrationRecord record;
};

Result<RegistrationRecord, Error> register_password(const ServerSetup& setup, const Config& cfg,
                                                    const Identities& ids) {
  auto start = ORV_TRY(client_registration_start(kPassword));
  auto response = ORV_TRY(server_registration_response(setup, start.request, kName));
  auto finish =
      ORV_TRY(client_registration_finish(std::move(start.state), kPassword, response, cfg, ids));
  return RegistrationRecord::decode(finish.upload);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto setup = ServerSetup::from_keys(Bytes(64, 0x42), Bytes(32, 0x07));
    check(setup.has_value());
    auto record = register_password(*setup, Config{{}, identity_ksf()}, {});
    check(record.has_value());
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
  switch (data[0] % 9) {
    case 0: {
      auto r = RegistrationRecord::decode(msg);
      if (r.has_value()) {
        auto again = r->encode();
        check(msg.size() == again.size() && std::memcmp(msg.data(), again.data(), again.size()) == 0);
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
        check(!fin.has_value());
      }
      break;
    }
    case 6: {
      auto start = client_login_start(kPassword);
      check(start.has_value());
      auto server = server_login_start(f.setup, &f.record, kName, start->ke1, {});
      check(server.has_value());
      Ke2 ke2 = server->ke2;
      const size_t n = std::min(msg.size(), ke2.size());
      bool changed = false;
      for (size_t i = 0; i < n; ++i) {
        ke2[i] ^= msg[i];
        changed |= msg[i] != 0;
      }
      auto fin = client_login_finish(std::move(start->state), kPassword, ke2, cfg);
      check(fin.has_value() != changed);
      break;
    }
    case 7: {
      auto start = client_login_start(kPassword);
      check(start.has_value());
      auto server = server_login_start(f.setup, &f.record, kName, start->ke1, {});
      check(server.has_value());
      check(!server_login_finish(std::move(server->state), msg).has_value());
      break;
    }
    case 8: {
      // The first byte of the rest splits it into the client and server ids.
      if (msg.empty()) break;
      const size_t cut = std::min<size_t>(msg[0], msg.size() - 1);
      const Identities ids{msg.subspan(1, cut), msg.subspan(1 + cut)};
      auto record = register_password(f.setup, cfg, ids);
      check(record.has_value());
      auto start = client_login_start(kPassword);
      check(start.has_value());
      auto server = server_login_start(f.setup, &*record, kName, start->ke1, {}, ids);
      check(server.has_value());
      auto fin = client_login_finish(std::move(start->state), kPassword, server->ke2, cfg, ids);
      check(fin.has_value());
      auto key = server_login_finish(std::move(server->state), fin->ke3);
      check(key.has_value() && *key == fin->session_key);
      break;
    }
  }
  return 0;
}
