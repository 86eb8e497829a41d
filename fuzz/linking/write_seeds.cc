// Writes seed inputs for link_proofs_fuzzer: proofs payloads signed under
// the target's fixed keys, each after the control byte that picks the
// code's identities and the re-signing (see link_proofs_fuzzer.cc). Every
// key and signature is deterministic, so the bytes are the same each run.
//
//   linking_write_seeds <dir>   writes <dir>/link_proofs_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/engine/sessions/device_linking/link_proofs.h"
#include "core/records/signing.h"
#include "fuzz/linking/link_proofs_world.h"

namespace {

using namespace orv;
using namespace orv::fuzz_link;

std::filesystem::path g_out;

engine::LinkProof proof(uint32_t index, uint8_t device, bool right_keys = true) {
  records::DeviceCert body;
  body.identity_key = right_keys ? held_keys()[index].identity_key() : records::Key32{};
  body.device_id.fill(device);
  body.olm_identity_key.fill(0x0c);
  body.olm_signing_key = right_keys ? device_key().public_key() : records::Key32{};
  body.issued_at_ms = 1700000000000 + index;
  engine::LinkProof p;
  p.index = index;
  p.cert = records::sign_device_cert(body, held_keys()[index].signing());
  p.possession = device_key().sign(possession_message(handshake_hash(kLinkHash), body));
  return p;
}

void seed(const std::string& name, uint8_t ctl, const std::vector<engine::LinkProof>& proofs) {
  Bytes out{ctl};
  const Bytes enc = engine::encode_link_proofs(proofs);
  auto back = engine::decode_link_proofs(enc);
  if (!back.has_value() || *back != proofs) {
    std::fprintf(stderr, "linking_write_seeds: %s does not round-trip\n", name.c_str());
    std::exit(1);
  }
  append(out, enc);
  const auto dir = g_out / "link_proofs_fuzzer";
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: linking_write_seeds <dir>\n");
    return 2;
  }
  g_out = argv[1];
  // Genuine proofs for a code of identities 0 and 2, checked as sent.
  seed("two-identities", 0x05, {proof(2, 0xa1), proof(0, 0xa1)});
  // Re-signed: three identities, in order.
  seed("resigned-three", 0x10 | 0x07, {proof(0, 0xb2), proof(1, 0xb2), proof(2, 0xb2)});
  // Re-signed with the keys set first, over certificates naming none.
  seed("resigned-fixed-keys", 0x90 | 0x09, {proof(3, 0xc3, false), proof(0, 0xc3, false)});
  // Re-signed under the next identity's key, and over another hash.
  seed("resigned-wrong-signer", 0x10 | 0x20 | 0x02, {proof(1, 0xd4)});
  seed("resigned-other-hash", 0x10 | 0x40 | 0x08, {proof(3, 0xe5)});
  // Two proofs for one identity: the count does not match the code.
  seed("one-identity-twice", 0x01, {proof(0, 0xf6), proof(0, 0xf7)});
  return 0;
}
