// Writes seed inputs for mls_add_member_fuzzer: a control byte, then a key
// package as a relay hands it out, made and signed here from fixed keys (so
// every run writes the same bytes). Each must decode and encode back to the
// same bytes; those meant to pass validation are checked to.
//
//   mls_write_seeds <dir>   writes <dir>/mls_add_member_fuzzer/*
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/mls/key_package.h"

namespace {

using namespace orv;
using namespace orv::mls;

constexpr uint64_t kNow = 1'700'000'000;

std::filesystem::path g_out;

KeyPackage package(std::string_view name, uint8_t key_fill) {
  const auto signer =
      crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, key_fill)));
  const hpke::KeyPair init = hpke::derive_key_pair(as_bytes(std::string(name) + " init"));
  const hpke::KeyPair leaf = hpke::derive_key_pair(as_bytes(std::string(name) + " leaf"));
  KeyPackage kp;
  kp.init_key.assign(init.public_key.begin(), init.public_key.end());
  kp.leaf_node.encryption_key.assign(leaf.public_key.begin(), leaf.public_key.end());
  kp.leaf_node.signature_key.assign(signer.public_key().begin(), signer.public_key().end());
  kp.leaf_node.credential = Credential::basic(as_bytes(name));
  kp.leaf_node.capabilities = Capabilities::defaults();
  kp.leaf_node.source = LeafNodeSource::kKeyPackage;
  kp.leaf_node.lifetime = Lifetime{kNow - 86'400, kNow + 30 * 86'400};
  return kp;
}

// seed signs the package again (after the caller's changes) and writes it.
bool seed(const std::string& name, uint8_t control, KeyPackage kp, uint8_t key_fill, bool valid) {
  const auto signer =
      crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, key_fill)));
  kp.leaf_node.sign(signer, {}, 0);
  kp.sign(signer);
  auto bytes = encode_one(kp);
  if (!bytes) return false;
  auto back = decode_all<KeyPackage>(*bytes);
  if (!back || !(*back == kp) || validate_key_package(*bytes, kNow).has_value() != valid) {
    std::fprintf(stderr, "seed %s is not what it should be\n", name.c_str());
    return false;
  }
  const auto dir = g_out / "mls_add_member_fuzzer";
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.put(static_cast<char>(control));
  f.write(reinterpret_cast<const char*>(bytes->data()),
          static_cast<std::streamsize>(bytes->size()));
  return f.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mls_write_seeds <dir>\n");
    return 2;
  }
  g_out = argv[1];
  bool ok = true;

  // A plain package with the target's keys put in: added and joined.
  ok &= seed("joinable", 0x01, package("carol", 0x31), 0x31, true);

  // The package's own keys: added, but nobody here can join.
  ok &= seed("relay-keys", 0x00, package("dave", 0x32), 0x32, true);

  // An X.509 credential, every list of the capabilities filled and
  // extensions on both the leaf and the package.
  KeyPackage x509 = package("erin", 0x33);
  x509.leaf_node.credential =
      Credential{kCredentialX509, {}, {to_bytes("first cert"), to_bytes("second cert")}};
  x509.leaf_node.capabilities.credentials = {kCredentialBasic, kCredentialX509};
  x509.leaf_node.capabilities.extensions = {static_cast<uint16_t>(ExtensionType::kApplicationId),
                                            0xFF00};
  x509.leaf_node.capabilities.proposals = {static_cast<uint16_t>(ProposalType::kPreSharedKey)};
  x509.leaf_node.extensions = {
      Extension{static_cast<uint16_t>(ExtensionType::kApplicationId), to_bytes("erin")}};
  x509.extensions = {Extension{0xFF00, to_bytes("package extension")}};
  ok &= seed("x509-extensions", 0x01, std::move(x509), 0x33, true);

  // Signed under a key the group holds already: valid, but the commit
  // must refuse the second leaf with that key.
  ok &= seed("member-signature-key", 0x03, package("frank", 0x34), 0x34, true);

  // Capabilities that leave out the credential's own type: refused by
  // validation and by the commit alike.
  KeyPackage uncovered = package("grace", 0x35);
  uncovered.leaf_node.capabilities.credentials = {kCredentialX509};
  ok &= seed("uncovered-credential", 0x01, std::move(uncovered), 0x35, false);

  // Expired: the engine drops it; the groups stay as they were.
  KeyPackage expired = package("heidi", 0x36);
  expired.leaf_node.lifetime = Lifetime{kNow - 30 * 86'400, kNow - 86'400};
  ok &= seed("expired", 0x00, std::move(expired), 0x36, false);
  return ok ? 0 : 1;
}
