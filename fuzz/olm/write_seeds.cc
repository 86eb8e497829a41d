// Writes seed inputs for the Olm fuzz targets from a real conversation:
// pre-key and normal messages with the first byte each target expects, and
// session and account pickles in text and binary form.
//
//   olm_write_seeds <dir>   writes <dir>/olm_message_fuzzer/* and
//                           <dir>/olm_pickle_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/messaging/olm/account.h"
#include "core/messaging/olm/base64.h"

namespace {

using namespace orv;
using namespace orv::olm;

std::filesystem::path g_out;

void write(const std::string& target, const std::string& name, uint8_t first, ByteView body) {
  const auto dir = g_out / target;
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.put(static_cast<char>(first));
  f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

void message(const std::string& name, const EncryptedMessage& m) {
  const uint8_t kind = m.type == MessageType::kPreKey ? 1 : 0;
  write("olm_message_fuzzer", name, kind, m.bytes);
  write("olm_message_fuzzer", name + "-aimed", kind | 2, m.bytes);
  if (m.type == MessageType::kPreKey) {
    // The embedded normal message, as a normal message.
    write("olm_message_fuzzer", name + "-inner", 0, PreKeyMessage::parse(m.bytes).value().message().wire());
  }
}

void pickle(const std::string& name, const SecretBuffer& text) {
  write("olm_pickle_fuzzer", name + "-text", 0, text.span());
  auto bin = base64_decode_secret(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  write("olm_pickle_fuzzer", name + "-binary", 1, bin.value().span());
}

template <typename T>
T must(Result<T, Error> r) {
  if (!r.has_value()) {
    std::fprintf(stderr, "olm_write_seeds: %s\n", error_name(r.error()));
    std::exit(1);
  }
  return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: olm_write_seeds <dir>\n");
    return 2;
  }
  g_out = argv[1];
  auto alice = must(Account::create());
  auto bob = must(Account::create());
  if (!bob.generate_one_time_keys(3).has_value() || !bob.generate_fallback_key().has_value()) return 1;
  pickle("account-fresh", alice.pickle());
  pickle("account-keys", bob.pickle());

  auto a = must(alice.create_outbound_session(bob.curve25519_key(), bob.unpublished_one_time_keys()[0].key));
  pickle("session-outbound", a.pickle());
  auto first = must(a.encrypt(to_bytes("first")));
  message("pre-key", first);
  auto in = must(bob.create_inbound_session(must(PreKeyMessage::parse(first.bytes))));
  Session b = std::move(in.session);
  pickle("session-inbound", b.pickle());
  // Skip one message so the receiver keeps a skipped key.
  (void)must(b.encrypt(to_bytes("lost")));
  auto reply = must(b.encrypt(to_bytes("reply")));
  message("normal", reply);
  (void)must(a.decrypt(reply.type, reply.bytes));
  pickle("session-skipped", a.pickle());
  auto again = must(a.encrypt(to_bytes("again")));
  message("normal-new-chain", again);
  (void)must(b.decrypt(again.type, again.bytes));
  pickle("session-both-chains", b.pickle());
  return 0;
}
