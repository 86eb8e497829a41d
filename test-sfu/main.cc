// orvane-test-sfu: the test call server as a program, for trying calls by hand.
//   orvane-test-sfu --relay-id HEX [--port N]
// Prints "addr 127.0.0.1:PORT" and "cert <standard Base64 of the DER
// certificate>", then serves on 127.0.0.1 until interrupted.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/records/base64.h"
#include "test-sfu/test_sfu.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: orvane-test-sfu --relay-id HEX [--port N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orv::test_sfu::Options options;
  bool have_relay = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || port > 65535) return usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--relay-id" && i + 1 < argc) {
      auto id = orv::hex_decode(argv[++i]);
      if (!id || id->size() != options.relay_id.size()) return usage();
      std::memcpy(options.relay_id.data(), id->data(), id->size());
      have_relay = true;
    } else {
      return usage();
    }
  }
  if (!have_relay) return usage();

  // Block the signals before any thread starts, so only the wait below
  // takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto sfu = orv::test_sfu::TestSfu::start(options);
  if (!sfu) {
    std::fprintf(stderr, "orvane-test-sfu: %s\n", sfu.error().c_str());
    return 1;
  }
  std::printf("addr %s\ncert %s\n", (*sfu)->addr().c_str(),
              orv::records::base64_encode((*sfu)->cert_der()).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*sfu)->stop();
  return 0;
}
