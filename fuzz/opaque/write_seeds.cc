// Writes seed inputs for the OPAQUE fuzz target: each reader's first byte
// followed by a genuine message of the right size from a real registration
// and login, so the fuzzer starts past the size checks and with elements
// that decode.
//
//   opaque_write_seeds <dir>   writes <dir>/opaque_messages_fuzzer/*
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/opaque/opaque.h"

namespace {

using namespace orv;
using namespace orv::opaque;

std::filesystem::path g_out;

void seed(const std::string& name, uint8_t pick, ByteView body) {
  const auto dir = g_out / "opaque_messages_fuzzer";
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.put(static_cast<char>(pick));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: opaque_write_seeds <dir>\n");
    return 2;
  }
  g_out = argv[1];
  const Bytes password = to_bytes("fuzzing password");
  const Bytes name = to_bytes("fuzz");
  const Config cfg{{}, identity_ksf()};
  auto setup = ServerSetup::from_keys(Bytes(64, 0x42), Bytes(32, 0x07));
  auto reg = client_registration_start(password);
  if (!setup || !reg) return 1;
  auto response = server_registration_response(*setup, reg->request, name);
  if (!response) return 1;
  auto finish = client_registration_finish(std::move(reg->state), password, *response, cfg);
  if (!finish) return 1;
  auto record = RegistrationRecord::decode(finish->upload);
  auto login = client_login_start(password);
  if (!record || !login) return 1;
  auto ke2 = server_login_start(*setup, &*record, name, login->ke1, {});
  if (!ke2) return 1;
  auto done = client_login_finish(std::move(login->state), password, ke2->ke2, cfg);
  if (!done) return 1;

  seed("record", 0, finish->upload);
  seed("registration-request", 1, reg->request);
  seed("ke1", 2, login->ke1);
  seed("ke1-unknown-account", 3, login->ke1);
  seed("registration-response", 4, *response);
  seed("ke2", 5, ke2->ke2);
  seed("ke2-untouched", 6, Bytes(kKe2Size, 0));
  seed("ke2-one-bit", 6, Bytes{0x01});
  seed("ke3", 7, done->ke3);
  const Bytes ids = {4, 'a', 'l', 'i', 'c', 's', 'e', 'r', 'v', 'e', 'r'};
  seed("identities", 8, ids);
  return 0;
}
