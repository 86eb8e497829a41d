// orvane-test-relay: the test relay as a program, for trying engines by hand.
//   [ORVANE_OWNER=<identity key hex | username>] orvane-test-relay [--port N] [--data-dir DIR]
//       [--mailbox-retention-days N] [--sfu-addr HOST:PORT --sfu-cert-file FILE]
// Prints its URL and relay id, then serves until interrupted. ORVANE_OWNER
// names who may use the administration routes; unset, nobody may. A mailbox
// item is dropped N days (at least 1; 30 unless given) after the relay took
// it, whatever its acknowledgements. The call server options name the call
// server the relay announces: its address and a file holding its
// certificate's DER bytes.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/base/bytes.h"
#include "test-relay/test_relay.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: orvane-test-relay [--port N] [--data-dir DIR] [--mailbox-retention-days N]\n"
               "                         [--sfu-addr HOST:PORT --sfu-cert-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orv::test_relay::Options options;
  options.data_dir = "orvane-test-relay-data";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || port > 65535) return usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--data-dir" && i + 1 < argc) {
      options.data_dir = argv[++i];
      if (options.data_dir.empty()) return usage();
    } else if (arg == "--mailbox-retention-days" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long days = std::strtoull(argv[++i], &end, 10);
      if (!end || *end != '\0' || argv[i][0] == '\0' || argv[i][0] == '-' || errno == ERANGE || days == 0 ||
          days > UINT64_MAX / orv::test_relay::kDayMs) {
        return usage();
      }
      options.mailbox_retention_ms = days * orv::test_relay::kDayMs;
    } else if (arg == "--sfu-addr" && i + 1 < argc) {
      options.sfu_addr = argv[++i];
      if (options.sfu_addr->empty()) return usage();
    } else if (arg == "--sfu-cert-file" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "orvane-test-relay: cannot read %s\n", argv[i]);
        return 1;
      }
      options.sfu_cert_der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      return usage();
    }
  }

  // A call server is announced with both its address and its certificate,
  // or not at all.
  if (options.sfu_addr.has_value() == options.sfu_cert_der.empty()) return usage();

  if (const char* owner = std::getenv("ORVANE_OWNER")) orv::test_relay::apply_owner_setting(options, owner);

  auto relay = orv::test_relay::TestRelay::start(options);
  if (!relay) {
    std::fprintf(stderr, "orvane-test-relay: %s\n", relay.error().c_str());
    return 1;
  }
  auto id = (*relay)->relay_id();
  std::printf("url %s\nrelay id %s\n", (*relay)->base_url().c_str(),
              orv::hex_encode(id).c_str());
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Waiting for a signal; pause() returns when one arrives.
  while (!g_stop) pause();
  (*relay)->stop();
  return 0;
}
