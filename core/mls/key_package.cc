/*
 * Creates, stores, reloads and validates the signature keys and key packages a member needs to be
 * added to a group. Private keys live in Storage, signature seeds under their public key and key
 * package secrets under the package's reference, so a later load needs only that public value.
 * create_key_package fills and signs a package, stores its secrets and returns the encoding, which
 * validate_key_package can then check.
 */
#include "core/mls/key_package.h"

#include <algorithm>

#include "core/crypto/random.h"

namespace orv::mls {

void store_signature_key(Storage& storage, const crypto::Ed25519KeyPair& key) {
  storage.put(storage_key(StorageKind::kSignatureKey, key.public_key()), key.seed());
}

Result<crypto::Ed25519KeyPair, Error> generate_signature_key(Storage& storage) {
  auto key = crypto::Ed25519KeyPair::generate();
  if (!key) return Err(Error::kCrypto);
  store_signature_key(storage, *key);
  return std::move(*key);
}

Result<crypto::Ed25519KeyPair, Error> load_signature_key(const Storage& storage, ByteView public_key) {
  auto seed = storage.get(storage_key(StorageKind::kSignatureKey, public_key));
  // A missing entry and one of the wrong size are both reported as kNotFound.
  if (!seed || seed->size() != 32) return Err(Error::kNotFound);
  auto key = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(*seed));
  // The public key is derived again from the seed, so an entry whose seed does not belong to the
  // requested key is not returned.
  if (!std::equal(key.public_key().begin(), key.public_key().end(), public_key.begin(), public_key.end())) {
    return Err(Error::kNotFound);
  }
  return key;
}

void store_key_package_private(Storage& storage, const KeyPackagePrivate& priv) {
  // Layout is the 32-byte init key, the 32-byte leaf encryption key, then the encoded package.
  // load_key_package_private reads in this order, so both must change together.
  Writer w;
  w.raw(priv.init_key);
  w.raw(priv.encryption_key);
  priv.key_package.encode(w);
  SecretBuffer value(w.bytes());
  Bytes plain = w.bytes();
  secure_wipe(plain);
  storage.put(storage_key(StorageKind::kKeyPackage, priv.key_package.ref()), value);
}

Result<KeyPackagePrivate, Error> load_key_package_private(const Storage& storage, ByteView ref) {
  auto value = storage.get(storage_key(StorageKind::kKeyPackage, ref));
  if (!value) return Err(Error::kNotFound);
  Reader r(*value);
  KeyPackagePrivate p;
  p.init_key = hpke::PrivateKey::from(ORV_TRY(r.raw(32)));
  p.encryption_key = hpke::PrivateKey::from(ORV_TRY(r.raw(32)));
  p.key_package = ORV_TRY(KeyPackage::decode(r));
  ORV_TRY(r.finish());
  return p;
}

bool is_last_resort(const KeyPackage& kp) {
  return find_extension(kp.extensions, ExtensionType::kLastResort) != nullptr;
}

Result<Bytes, Error> create_key_package(Storage& storage, const crypto::Ed25519KeyPair& signer,
                                        const Credential& credential, const Lifetime& lifetime,
                                        KeyPackageUse use) {
  hpke::KeyPair init = ORV_TRY(hpke::generate_key_pair());
  hpke::KeyPair leaf = ORV_TRY(hpke::generate_key_pair());
  KeyPackagePrivate p;
  KeyPackage& kp = p.key_package;
  kp.init_key.assign(init.public_key.begin(), init.public_key.end());
  kp.leaf_node.encryption_key.assign(leaf.public_key.begin(), leaf.public_key.end());
  kp.leaf_node.signature_key.assign(signer.public_key().begin(), signer.public_key().end());
  kp.leaf_node.credential = credential;
  kp.leaf_node.capabilities = Capabilities::defaults();
  if (use == KeyPackageUse::kLastResort) {
    // An extension a package carries must be one its leaf says it supports.
    kp.leaf_node.capabilities.extensions.push_back(static_cast<uint16_t>(ExtensionType::kLastResort));
    kp.extensions.push_back(Extension{static_cast<uint16_t>(ExtensionType::kLastResort), {}});
  }
  kp.leaf_node.source = LeafNodeSource::kKeyPackage;
  kp.leaf_node.lifetime = lifetime;
  // The leaf is signed first because the package signature covers the signed leaf. Fields set
  // after their signature would make it fail to verify. A key package leaf belongs to no group
  // yet, hence the empty group id and index 0, which validation passes too.
  kp.leaf_node.sign(signer, {}, 0);
  kp.sign(signer);
  p.init_key = std::move(init.private_key);
  p.encryption_key = std::move(leaf.private_key);
  // Runs after signing because the reference is computed from the finished package; a later change
  // to kp would leave the secrets under a reference nobody looks up.
  store_key_package_private(storage, p);
  return encode_one(kp);
}

namespace {
bool contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
}  // namespace

Result<void, Error> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now_seconds) {
  // Another version or suite gives kUnsupported, while the checks below give kInvalid, so callers
  // can tell the two apart.
  if (kp.version != kProtocolVersion || kp.cipher_suite != kCipherSuite) return Err(Error::kUnsupported);
  const LeafNode& leaf = kp.leaf_node;
  if (leaf.source != LeafNodeSource::kKeyPackage) return Err(Error::kInvalid);
  if (kp.init_key.size() != hpke::kPublicKeySize || leaf.encryption_key.size() != hpke::kPublicKeySize) {
    return Err(Error::kInvalid);
  }
  // The init key protects the Welcome and the leaf key the tree's path secrets, so one key must
  // not serve both.
  if (kp.init_key == leaf.encryption_key) return Err(Error::kInvalid);
  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.versions, kProtocolVersion) || !contains(caps.cipher_suites, kCipherSuite) ||
      !contains(caps.credentials, leaf.credential.type)) {
    return Err(Error::kInvalid);
  }
  if (const Extension* last = find_extension(kp.extensions, ExtensionType::kLastResort);
      last != nullptr && !last->data.empty()) {
    return Err(Error::kInvalid);
  }
  ORV_TRY(kp.verify_signature());
  ORV_TRY(leaf.verify({}, 0));
  // Both bounds are inclusive: with a lifetime of 100 to 200, times 100 and 200 pass while 99 and
  // 201 fail. Without a time the check is skipped.
  if (now_seconds && (*now_seconds < leaf.lifetime.not_before || *now_seconds > leaf.lifetime.not_after)) {
    return Err(Error::kInvalid);
  }
  return Ok();
}

Result<KeyPackage, Error> validate_key_package(ByteView bytes, std::optional<uint64_t> now_seconds) {
  KeyPackage kp = ORV_TRY(decode_all<KeyPackage>(bytes));
  ORV_TRY(validate_key_package(kp, now_seconds));
  return kp;
}

}  // namespace orv::mls
