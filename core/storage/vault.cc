#include "core/storage/vault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/crypto/argon2.h"
#include "core/crypto/random.h"
#include "core/records/compact.h"
#include "core/records/versioned.h"
#include "core/storage/keys.h"

namespace orv::storage {
namespace {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

void put_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
  return v;
}

// check_vault_header applies the header checks in their order: length, magic
// and kind (Damaged), then version (UnsupportedVersion).
VaultResult<VaultHeader> check_vault_header(ByteView file) {
  if (file.size() < kVaultMinSize) return Err(VaultError::damaged());
  if (std::memcmp(file.data(), kMagic.data(), 4) != 0 || file[4] != kKindVault) {
    return Err(VaultError::damaged());
  }
  if (file[5] != kFormatVersion) return Err(VaultError::unsupported_version(file[5]));
  VaultHeader h;
  std::memcpy(h.bytes.data(), file.data(), kVaultHeaderSize);
  return h;
}

// refuse_non_regular fails with Io when a link or a special file (a pipe, a
// device) sits at path. Reads follow links, so a link planted at a vault
// file name would hand the vault someone else's bytes, and a pipe would
// block the read for ever; both are refused before reading. An absent path
// passes (the read reports it as Missing), and so does a folder, which no
// read or write gets through and which counts as no vault.
VaultResult<void> refuse_non_regular(fs::FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) return Err(vault_file_error_kind(info.error()));
  if (info->exists && !info->regular && !info->directory) {
    return Err(VaultError::io(info->symlink ? ELOOP : EINVAL));
  }
  return Ok();
}

VaultResult<Bytes> read_vault_named_file(fs::FileSystem& fs, const std::string& path) {
  ORV_TRY(refuse_non_regular(fs, path));
  return read_file_or_missing(fs, path);
}

VaultResult<std::pair<VaultHeader, Bytes>> read_checked_vault(fs::FileSystem& fs, const std::string& dir) {
  Bytes file = ORV_TRY(read_vault_named_file(fs, join_path(dir, kVaultFile)));
  VaultHeader h = ORV_TRY(check_vault_header(file));
  return std::make_pair(h, std::move(file));
}

CompactResult<IdentitySeed> read_identity_seed(CompactReader& r) {
  const uint32_t index = ORV_TRY(r.u32());
  ByteView seed = ORV_TRY(r.fixed(32));
  return IdentitySeed{index, Key32::from(seed)};
}

CompactResult<VaultSecret> read_secret(CompactReader& r) {
  const uint32_t variant = ORV_TRY(r.variant(2));
  if (variant == 0) {
    ByteView seed = ORV_TRY(r.bytes_view());
    if (seed.size() != 32) return Err(records::CompactError::kInvalidValue);
    return VaultSecret(MasterSeed{Key32::from(seed)});
  }
  auto seeds = ORV_TRY(records::read_sequence(r, read_identity_seed));
  return VaultSecret(std::move(seeds));
}

// open_wrapped_key opens the wrapped vault key at offsets 34-105.
VaultResult<Key32> open_wrapped_key(const Key32& kek, const VaultHeader& h, ByteView file) {
  SecretBuffer key = ORV_TRY(open_with_key(kek, file.subspan(34, 24), h.bytes, file.subspan(58, 48),
                                           VaultError::wrong_key()));
  if (key.size() != 32) return Err(VaultError::damaged());
  return Key32::from(key.span());
}

VaultResult<OpenedVault> open_body(Key32 vault_key, const VaultHeader& h, ByteView file) {
  VaultRecord record = ORV_TRY(decrypt_vault_body(vault_key, h, file.subspan(106, 24),
                                                  file.subspan(kVaultRecordOffset)));
  return OpenedVault{std::move(vault_key), std::move(record)};
}

// write_copy writes a copy beside its file: the old copy is removed, a new
// file made and synced. It only ever helps tell damage from a wrong key, so
// every failure is ignored; a torn copy proves nothing.
void write_copy(fs::FileSystem& fs, const std::string& dir, std::string_view name, ByteView bytes) {
  const std::string path = join_path(dir, name);
  (void)fs.remove(path);
  auto file = fs.open_for_write(path, fs::OpenMode::kCreateNew);
  if (!file) return;
  if ((*file)->write_all(bytes) && (*file)->sync()) {
    (void)(*file)->close();
    return;
  }
  (void)(*file)->close();
  (void)fs.remove(path);
}

// read_copy reads a copy of exactly `size` bytes that differs from `file`'s
// first bytes; nothing otherwise (absent, unreadable, another length, or
// the same bytes, which say the key is what does not fit).
std::optional<Bytes> read_copy(fs::FileSystem& fs, const std::string& dir, std::string_view name, size_t size,
                               ByteView file) {
  auto copy = read_vault_named_file(fs, join_path(dir, name));
  if (!copy || copy->size() != size || file.size() < size) return std::nullopt;
  if (std::equal(copy->begin(), copy->end(), file.begin())) return std::nullopt;
  return std::move(copy).value();
}

// key_copy_shows_damage is asked when the password did not open the
// wrapped key of "vault.bin" (header h, its password key kek): true when the
// copy proves the password right, that is the password opens the copy's
// wrapped key under the copy's own header and the vault key it gives opens
// the file's record under that header. What differs from the copy is then
// damage.
bool key_copy_shows_damage(fs::FileSystem& fs, const std::string& dir, std::string_view password,
                           const VaultHeader& h, const Key32& kek, ByteView file) {
  auto copy = read_copy(fs, dir, kVaultKeyCopyFile, kVaultKeyPartSize, file);
  if (!copy) return false;
  const ByteView c(*copy);
  if (std::memcmp(c.data(), kMagic.data(), 4) != 0 || c[4] != kKindVault || c[5] != kFormatVersion) return false;
  VaultHeader copied;
  std::memcpy(copied.bytes.data(), c.data(), kVaultHeaderSize);
  // Only the wrapped key differs: the password key is the one in hand.
  auto copy_kek = copied.bytes == h.bytes ? VaultResult<Key32>(kek.clone())
                                          : derive_vault_kek(password, copied.salt(), copied.params());
  if (!copy_kek) return false;
  auto vault_key = open_wrapped_key(*copy_kek, copied, c);
  if (!vault_key) return false;
  return decrypt_vault_body(*vault_key, copied, file.subspan(106, 24), file.subspan(kVaultRecordOffset))
      .has_value();
}

// seed_copy_shows_damage is asked when the seed-wrap key did not open
// "vault.key.seed": true when it opens the copy and the vault key there
// opens the record of "vault.bin".
bool seed_copy_shows_damage(fs::FileSystem& fs, const std::string& dir, const Key32& seed_wrap_key,
                            ByteView seed_file) {
  auto copy = read_copy(fs, dir, kSeedCopyFile, kSeedFileSize, seed_file);
  if (!copy) return false;
  const ByteView c(*copy);
  auto key = open_with_key(seed_wrap_key, c.first(24), as_bytes(kSeedWrapAad), c.subspan(24),
                           VaultError::wrong_key());
  if (!key || key->size() != 32) return false;
  auto vault = read_checked_vault(fs, dir);
  if (!vault) return false;
  const ByteView all(vault->second);
  return decrypt_vault_body(Key32::from(key->span()), vault->first, all.subspan(106, 24),
                            all.subspan(kVaultRecordOffset))
      .has_value();
}

// keep_copies writes the copies a vault just opened by its password lacks
// (see open_vault_with_password): "vault.key.copy" from `file`, the bytes that
// just opened whole, when it is missing or holds other bytes. On a main
// device it also checks "vault.key.seed" now rather than on the day a
// recovery-phrase reset needs it: the master seed in the record gives the
// seed-wrap key, so a seed file that is missing, damaged or wraps another
// vault key is written again (with its copy) from the keys in hand, and a
// good seed file's copy that is missing or differs is written from it.
// Failures are ignored, as for every copy; the next open tries again.
void keep_copies(fs::FileSystem& fs, const std::string& dir, ByteView file, const OpenedVault& opened) {
  const ByteView part = file.first(kVaultKeyPartSize);
  auto copy = read_vault_named_file(fs, join_path(dir, kVaultKeyCopyFile));
  if (!copy || copy->size() != part.size() || !std::equal(copy->begin(), copy->end(), part.begin())) {
    write_copy(fs, dir, kVaultKeyCopyFile, part);
  }
  const auto* master = std::get_if<MasterSeed>(&opened.record.secret);
  if (master == nullptr) return;
  auto wrap_key = seed_wrap_key(master->seed);
  if (!wrap_key) return;
  auto seed = read_vault_named_file(fs, join_path(dir, kSeedFile));
  if (!seed) {
    // Anything but a missing file (a link, a special file, an I/O failure)
    // is left for the open functions to refuse.
    if (seed.error().kind == VaultErrorKind::kMissing) {
      (void)write_seed_wrapped_key(fs, dir, *wrap_key, opened.vault_key);
    }
    return;
  }
  const ByteView sf(*seed);
  bool good = false;
  if (sf.size() == kSeedFileSize) {
    auto key = open_with_key(*wrap_key, sf.first(24), as_bytes(kSeedWrapAad), sf.subspan(24), VaultError::wrong_key());
    good = key && constant_time_equal(key->span(), opened.vault_key.span());
  }
  if (!good) {
    (void)write_seed_wrapped_key(fs, dir, *wrap_key, opened.vault_key);
    return;
  }
  auto seed_copy = read_vault_named_file(fs, join_path(dir, kSeedCopyFile));
  if (!seed_copy || seed_copy->size() != sf.size() || !std::equal(seed_copy->begin(), seed_copy->end(), sf.begin())) {
    write_copy(fs, dir, kSeedCopyFile, sf);
  }
}

}  // namespace

bool VaultKdfParams::valid() const {
  return memory_kib >= 8 && memory_kib <= 1048576 && time_cost >= 1 && time_cost <= 16 && lanes >= 1 &&
         lanes <= 8 && static_cast<uint64_t>(memory_kib) >= 8ull * lanes;
}

VaultKdfParams VaultHeader::params() const {
  return {get_le32(bytes.data() + 6), get_le32(bytes.data() + 10), get_le32(bytes.data() + 14)};
}

bool is_valid_account_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 24) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  }
  return true;
}

VaultRecord VaultRecord::clone() const {
  VaultRecord r;
  if (const auto* m = std::get_if<MasterSeed>(&secret)) {
    r.secret = MasterSeed{m->seed.clone()};
  } else {
    IdentitySeeds seeds;
    for (const IdentitySeed& e : std::get<IdentitySeeds>(secret)) seeds.push_back({e.index, e.seed.clone()});
    r.secret = std::move(seeds);
  }
  r.account_name = account_name;
  r.device_id = device_id;
  r.identity_indexes = identity_indexes;
  r.active_identity = active_identity;
  r.relay_registered = relay_registered;
  return r;
}

bool VaultRecord::same_as(const VaultRecord& o) const {
  if (secret.index() != o.secret.index()) return false;
  if (const auto* m = std::get_if<MasterSeed>(&secret)) {
    if (!(m->seed == std::get<MasterSeed>(o.secret).seed)) return false;
  } else {
    const auto& a = std::get<IdentitySeeds>(secret);
    const auto& b = std::get<IdentitySeeds>(o.secret);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].index != b[i].index || !(a[i].seed == b[i].seed)) return false;
    }
  }
  return account_name == o.account_name && device_id == o.device_id && identity_indexes == o.identity_indexes &&
         active_identity == o.active_identity && relay_registered == o.relay_registered;
}

SecretBuffer encode_vault_record(const VaultRecord& record) {
  // Reserve the whole encoding up front so the writer's buffer never grows:
  // a reallocation would leave an unwiped copy of the seeds behind.
  size_t seeds = 1;
  if (const auto* s = std::get_if<IdentitySeeds>(&record.secret)) seeds = s->size();
  const size_t capacity = 1 + 5 + 10 + seeds * (5 + 33) + 10 + record.account_name.size() + 16 + 10 +
                          5 * record.identity_indexes.size() + 5 + 1 + 16;
  Bytes buf;
  buf.reserve(capacity);
  buf.push_back(records::kRecordVersion);
  CompactWriter w(std::move(buf));
  if (const auto* m = std::get_if<MasterSeed>(&record.secret)) {
    w.variant(0);
    w.bytes(m->seed);
  } else {
    const auto& list = std::get<IdentitySeeds>(record.secret);
    w.variant(1);
    w.length(list.size());
    for (const IdentitySeed& e : list) {
      w.u32(e.index);
      w.fixed(e.seed);
    }
  }
  w.text(record.account_name);
  w.fixed(record.device_id);
  records::write_sequence(w, record.identity_indexes, records::item::u32);
  w.u32(record.active_identity);
  w.boolean(record.relay_registered);
  Bytes out = std::move(w).take();
  SecretBuffer secret(out);
  secure_wipe(out.data(), out.size());
  return secret;
}

VaultResult<VaultRecord> decode_vault_record(ByteView plaintext) {
  if (plaintext.empty() || plaintext[0] != records::kRecordVersion) return Err(VaultError::damaged());
  CompactReader r(plaintext.subspan(1));
  auto decoded = [&]() -> CompactResult<VaultRecord> {
    VaultRecord rec;
    rec.secret = ORV_TRY(read_secret(r));
    rec.account_name = ORV_TRY(r.text());
    if (!is_valid_account_name(rec.account_name)) return Err(records::CompactError::kInvalidValue);
    rec.device_id = ORV_TRY(r.fixed_array<16>());
    rec.identity_indexes = ORV_TRY(records::read_sequence(r, records::item::read_u32));
    rec.active_identity = ORV_TRY(r.u32());
    rec.relay_registered = ORV_TRY(r.boolean());
    return rec;
  }();
  if (!decoded || !r.at_end()) return Err(VaultError::damaged());
  return std::move(decoded).value();
}

VaultResult<Key32> derive_vault_kek(std::string_view password, ByteView salt, const VaultKdfParams& params) {
  if (!params.valid()) return Err(VaultError::damaged());
  Key32 out;
  auto ran = crypto::argon2id(as_bytes(password), salt, {params.memory_kib, params.time_cost, params.lanes},
                              out.span());
  if (!ran) {
    secure_wipe(out.span());
    return Err(VaultError::kdf_failed());
  }
  return out;
}

VaultResult<Key32> create_vault(fs::FileSystem& fs, const std::string& dir, std::string_view password,
                                const VaultKdfParams& params, const VaultRecord& record) {
  if (password.empty()) return Err(VaultError::empty_password());
  if (ORV_TRY(vault_file_present(fs, dir))) return Err(VaultError::exists());
  if (auto made = fs.create_dirs(dir); !made) return Err(vault_file_error_kind(made.error()));
  auto key = crypto::random_secret<32>();
  if (!key) return Err(VaultError::random_failed());
  // A main device's "vault.key.seed" lands before "vault.bin": a crash in
  // between leaves a seed file with no vault (cleared by the next creation),
  // never a vault without its seed file, which would read as a linked device
  // and lock the recovery phrase out for good.
  const auto* master = std::get_if<MasterSeed>(&record.secret);
  const std::string seed_path = join_path(dir, kSeedFile);
  if (master != nullptr) {
    auto wrap_key = seed_wrap_key(master->seed);
    if (!wrap_key) return Err(VaultError::kdf_failed());
    ORV_TRY(write_seed_wrapped_key(fs, dir, *wrap_key, *key));
  }
  if (auto written = write_vault(fs, dir, password, params, *key, record); !written) {
    if (master != nullptr) {
      (void)shred_file(fs, seed_path);
      (void)shred_file(fs, join_path(dir, kSeedCopyFile));
    }
    return Err(written.error());
  }
  return std::move(key).value();
}

VaultResult<void> write_vault(fs::FileSystem& fs, const std::string& dir, std::string_view password,
                              const VaultKdfParams& params, const Key32& vault_key, const VaultRecord& record) {
  VaultHeader h;
  if (!crypto::random_fill(std::span<uint8_t>(h.bytes).subspan(18, 16))) {
    return Err(VaultError::random_failed());
  }
  std::memcpy(h.bytes.data(), kMagic.data(), 4);
  h.bytes[4] = kKindVault;
  h.bytes[5] = kFormatVersion;
  put_le32(h.bytes.data() + 6, params.memory_kib);
  put_le32(h.bytes.data() + 10, params.time_cost);
  put_le32(h.bytes.data() + 14, params.lanes);

  Key32 kek = ORV_TRY(derive_vault_kek(password, h.salt(), params));
  Sealed wrapped = ORV_TRY(seal_with_key(kek, h.bytes, vault_key));
  SecretBuffer plain = encode_vault_record(record);
  Sealed body = ORV_TRY(seal_with_key(vault_key, h.bytes, plain));
  Bytes file;
  file.reserve(kVaultRecordOffset + body.ciphertext.size());
  append(file, h.bytes);
  append(file, wrapped.nonce);
  append(file, wrapped.ciphertext);
  append(file, body.nonce);
  append(file, body.ciphertext);
  // The copy of the old wrapped key goes first: left behind, it would still
  // open the vault under the old password.
  if (auto removed = fs.remove(join_path(dir, kVaultKeyCopyFile)); !removed && !removed.error().not_found()) {
    return Err(vault_file_error_kind(removed.error()));
  }
  ORV_TRY(storage::write_file_atomic(fs, join_path(dir, kVaultFile), file));
  write_copy(fs, dir, kVaultKeyCopyFile, ByteView(file).first(kVaultKeyPartSize));
  return Ok();
}

VaultResult<VaultRecord> decrypt_vault_body(const Key32& vault_key, const VaultHeader& header, ByteView nonce,
                                            ByteView ciphertext) {
  SecretBuffer plain = ORV_TRY(open_with_key(vault_key, nonce, header.bytes, ciphertext, VaultError::damaged()));
  return decode_vault_record(plain);
}

namespace {

// open_by_password is open_vault_with_password; with `keep` it also writes
// the copies the vault lacks (keep_copies).
VaultResult<OpenedVault> open_by_password(fs::FileSystem& fs, const std::string& dir, std::string_view password,
                                          bool keep) {
  auto [h, file] = ORV_TRY(read_checked_vault(fs, dir));
  Key32 kek = ORV_TRY(derive_vault_kek(password, h.salt(), h.params()));
  auto vault_key = open_wrapped_key(kek, h, file);
  if (!vault_key) {
    if (vault_key.error() == VaultError::wrong_key() && key_copy_shows_damage(fs, dir, password, h, kek, file)) {
      return Err(VaultError::damaged());
    }
    return Err(vault_key.error());
  }
  OpenedVault opened = ORV_TRY(open_body(std::move(vault_key).value(), h, file));
  if (keep) keep_copies(fs, dir, file, opened);
  return opened;
}

}  // namespace

VaultResult<OpenedVault> open_vault_with_password(fs::FileSystem& fs, const std::string& dir,
                                                  std::string_view password) {
  return open_by_password(fs, dir, password, true);
}

VaultResult<OpenedVault> open_vault_with_seed(fs::FileSystem& fs, const std::string& dir,
                                              const Key32& seed_wrap_key) {
  Bytes seed_file = ORV_TRY(read_vault_named_file(fs, join_path(dir, kSeedFile)));
  // The file is always written whole at its one length.
  if (seed_file.size() != kSeedFileSize) return Err(VaultError::damaged());
  const ByteView sf(seed_file);
  auto opened =
      open_with_key(seed_wrap_key, sf.first(24), as_bytes(kSeedWrapAad), sf.subspan(24), VaultError::wrong_key());
  if (!opened) {
    if (seed_copy_shows_damage(fs, dir, seed_wrap_key, sf)) return Err(VaultError::damaged());
    return Err(opened.error());
  }
  SecretBuffer key = std::move(opened).value();
  if (key.size() != 32) return Err(VaultError::damaged());
  auto [h, file] = ORV_TRY(read_checked_vault(fs, dir));
  return open_body(Key32::from(key.span()), h, file);
}

VaultResult<VaultKdfParams> read_vault_file(fs::FileSystem& fs, const std::string& dir) {
  auto [h, file] = ORV_TRY(read_checked_vault(fs, dir));
  return h.params();
}

VaultResult<void> rewrite_vault_body(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                                     const VaultRecord& record) {
  auto [h, file] = ORV_TRY(read_checked_vault(fs, dir));
  const ByteView all(file);
  // The key in hand must fit the file before the file is replaced.
  if (!decrypt_vault_body(vault_key, h, all.subspan(106, 24), all.subspan(kVaultRecordOffset))) {
    return Err(VaultError::wrong_key());
  }
  SecretBuffer plain = encode_vault_record(record);
  Sealed body = ORV_TRY(seal_with_key(vault_key, h.bytes, plain));
  Bytes out;
  out.reserve(kVaultRecordOffset + body.ciphertext.size());
  append(out, all.first(106));
  append(out, body.nonce);
  append(out, body.ciphertext);
  return storage::write_file_atomic(fs, join_path(dir, kVaultFile), out);
}

VaultResult<void> change_vault_password(fs::FileSystem& fs, const std::string& dir, std::string_view old_password,
                                        std::string_view new_password) {
  if (new_password.empty()) return Err(VaultError::empty_password());
  // The copy is written anew after the file: none is kept on the way.
  OpenedVault v = ORV_TRY(open_by_password(fs, dir, old_password, false));
  VaultKdfParams params = ORV_TRY(read_vault_file(fs, dir));
  return write_vault(fs, dir, new_password, params, v.vault_key, v.record);
}

VaultResult<OpenedVault> reset_vault_password(fs::FileSystem& fs, const std::string& dir,
                                              const Key32& seed_wrap_key, std::string_view new_password) {
  if (new_password.empty()) return Err(VaultError::empty_password());
  OpenedVault v = ORV_TRY(open_vault_with_seed(fs, dir, seed_wrap_key));
  VaultKdfParams params = ORV_TRY(read_vault_file(fs, dir));
  ORV_TRY(write_vault(fs, dir, new_password, params, v.vault_key, v.record));
  return v;
}

VaultResult<void> write_seed_wrapped_key(fs::FileSystem& fs, const std::string& dir, const Key32& seed_wrap_key,
                                         const Key32& vault_key) {
  Sealed s = ORV_TRY(seal_with_key(seed_wrap_key, as_bytes(kSeedWrapAad), vault_key));
  Bytes out;
  out.reserve(kSeedFileSize);
  append(out, s.nonce);
  append(out, s.ciphertext);
  ORV_TRY(storage::write_file_atomic(fs, join_path(dir, kSeedFile), out));
  write_copy(fs, dir, kSeedCopyFile, out);
  return Ok();
}

namespace {
bool is_regular(fs::FileSystem& fs, const std::string& path) {
  auto info = fs.stat(path);
  return info && info->exists && info->regular;
}
}  // namespace

VaultResult<bool> vault_file_present(fs::FileSystem& fs, const std::string& dir) {
  for (std::string_view name : kVaultFileNames) ORV_TRY(refuse_non_regular(fs, join_path(dir, name)));
  return has_vault_file(fs, dir);
}

bool has_vault_file(fs::FileSystem& fs, const std::string& dir) { return is_regular(fs, join_path(dir, kVaultFile)); }
bool has_seed_file(fs::FileSystem& fs, const std::string& dir) { return is_regular(fs, join_path(dir, kSeedFile)); }

bool is_linked_device(fs::FileSystem& fs, const std::string& dir, const VaultRecord* unlocked) {
  if (unlocked != nullptr) return unlocked->is_linked();
  return has_vault_file(fs, dir) && !has_seed_file(fs, dir);
}

Result<void, records::EngineError> require_main_device(fs::FileSystem& fs, const std::string& dir,
                                                       const VaultRecord* unlocked) {
  if (is_linked_device(fs, dir, unlocked)) return Err(records::EngineError::not_on_linked_device());
  return Ok();
}

}  // namespace orv::storage
