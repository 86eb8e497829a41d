/*
 * Encrypts small files under a 32-byte key, writes and reads them whole, and destroys them. A
 * write goes from write_sealed_file through seal_with_key to write_file_atomic; a read goes the
 * other way and checks length, header and version before it decrypts. The six header bytes stay
 * readable but are authenticated as associated data. The wipe is built on shred_file and deals
 * with the wrapped vault key before anything else, so its order of steps matters.
 */
#include "core/storage/sealed_file.h"

#include <algorithm>
#include <cstring>

#include "core/crypto/random.h"
#include "core/records/compact.h"
#include "core/storage/file_names.h"

namespace orv::storage {
namespace {

std::array<uint8_t, kSealedHeaderSize> sealed_header(uint8_t kind) {
  return {'O', 'R', 'V', 'N', kind, kFormatVersion};
}

bool has_prefix(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir gives the bare name, and a dir that already ends in a slash gets no second one.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

VaultResult<Sealed> seal_with_key(const Key32& key, ByteView aad, ByteView plaintext) {
  Sealed out;
  // XChaCha20-Poly1305 must not see the same nonce twice under one key, so a failed random source
  // ends the call before anything is encrypted.
  if (!crypto::random_fill(out.nonce)) return Err(VaultError::random_failed());
  out.ciphertext = crypto::xchacha20poly1305_seal(key, out.nonce, aad, plaintext);
  return out;
}

VaultResult<SecretBuffer> open_with_key(const Key32& key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                        VaultError on_failure) {
  // Checked first because the memcpy below reads 24 bytes whatever the view holds.
  if (nonce.size() != 24) return Err(on_failure);
  crypto::XNonce n;
  std::memcpy(n.data(), nonce.data(), n.size());
  auto opened = crypto::xchacha20poly1305_open(key, n, aad, ciphertext);
  if (!opened) return Err(on_failure);
  // The cipher returns the plaintext in an ordinary buffer. It is wiped once the SecretBuffer has
  // its copy, or the secret would stay behind in freed memory.
  SecretBuffer out(*opened);
  secure_wipe(opened->data(), opened->size());
  return out;
}

VaultResult<void> write_file_atomic(fs::FileSystem& fs, const std::string& path, ByteView bytes) {
  auto written = fs::write_file_atomic(fs, path, bytes);
  if (!written) return Err(vault_file_error_kind(written.error()));
  return Ok();
}

VaultResult<Bytes> read_file_or_missing(fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path, kMaxSmallFile);
  if (!bytes) return Err(vault_file_error_kind(bytes.error()));
  return std::move(bytes).value();
}

VaultResult<void> write_sealed_file(fs::FileSystem& fs, const std::string& path, uint8_t kind,
                                    const Key32& key, ByteView plaintext) {
  const auto header = sealed_header(kind);
  Sealed sealed = ORV_TRY(seal_with_key(key, header, plaintext));
  Bytes file;
  file.reserve(header.size() + sealed.nonce.size() + sealed.ciphertext.size());
  append(file, header);
  append(file, sealed.nonce);
  append(file, sealed.ciphertext);
  return storage::write_file_atomic(fs, path, file);
}

VaultResult<SecretBuffer> read_sealed_file(fs::FileSystem& fs, const std::string& path, uint8_t kind,
                                           const Key32& key) {
  Bytes file = ORV_TRY(read_file_or_missing(fs, path));
  // 30 bytes are the header and nonce, the least the fixed offsets below need. A file of exactly
  // 30 passes here and fails in open_with_key, as it has no tag.
  if (file.size() < kSealedMinSize) return Err(VaultError::damaged());
  const auto header = sealed_header(kind);
  // Only the magic and kind, five bytes, are compared, so that another version gets its own error
  // on the next line instead of counting as damage.
  if (!std::equal(header.begin(), header.begin() + 5, file.begin())) return Err(VaultError::damaged());
  if (file[5] != kFormatVersion) return Err(VaultError::unsupported_version(file[5]));
  const ByteView all(file);
  return open_with_key(key, all.subspan(6, 24), all.first(kSealedHeaderSize), all.subspan(kSealedMinSize),
                       VaultError::damaged());
}

VaultResult<void> shred_file(fs::FileSystem& fs, const std::string& path) {
  // The stat has to describe a link itself and not its target; the symlink branch below depends on
  // it.
  auto info = fs.stat(path);
  if (!info) return Err(vault_file_error_kind(info.error()));
  if (!info->exists) return Ok();
  // A link is removed as itself: what it points to is not the account's to
  // overwrite.
  if (info->symlink) {
    auto removed = fs.remove(path);
    if (!removed && !removed.error().not_found()) return Err(vault_file_error_kind(removed.error()));
    return Ok();
  }
  auto file = fs.open_for_write(path, fs::OpenMode::kExisting);
  if (!file) return Err(vault_file_error_kind(file.error()));
  static const std::array<uint8_t, 8192> kZeros{};
  auto overwrite = [&]() -> fs::FsResult<void> {
    // n is never more than what is left, so the file does not grow: 20,000 bytes take writes of
    // 8,192, 8,192 and 3,616, and an empty file takes none.
    for (uint64_t at = 0; at < info->size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kZeros.size(), info->size - at));
      ORV_TRY((*file)->write_at(at, ByteView(kZeros).first(n)));
      at += n;
    }
    // The zeros are flushed before the delete. Otherwise the file's blocks could be freed with the
    // old contents still on disk.
    ORV_TRY((*file)->sync());
    ORV_TRY((*file)->close());
    return fs.remove(path);
  };
  auto done = overwrite();
  if (!done) {
    (void)(*file)->close();
    return Err(vault_file_error_kind(done.error()));
  }
  return Ok();
}

VaultResult<void> wipe_vault_files(fs::FileSystem& fs, const std::string& dir) {
  std::optional<VaultError> first;
  // Keeps the first error and lets the wipe go on, so one stuck file does not spare the others.
  auto note = [&](VaultResult<void> r) {
    if (!r && !first) first = r.error();
  };

  // 1. Destroy the wrapped vault key in place before anything is removed, so
  // a wipe interrupted later still leaves a vault that no password opens;
  // its copy goes just before, or the password would open the vault
  // through it.
  note(shred_file(fs, join_path(dir, kVaultKeyCopyFile)));
  const std::string vault = join_path(dir, kVaultFile);
  note([&]() -> VaultResult<void> {
    auto file = fs.open_for_write(vault, fs::OpenMode::kExisting);
    if (!file) {
      if (file.error().not_found()) return Ok();
      // The open never follows a link; a link planted at the name goes
      // itself, its target is left alone.
      auto info = fs.stat(vault);
      if (info && info->exists && info->symlink) return shred_file(fs, vault);
      return Err(vault_file_error_kind(file.error()));
    }
    auto info = fs.stat(vault);
    if (!info) {
      (void)(*file)->close();
      return Err(vault_file_error_kind(info.error()));
    }
    // 72 bytes from offset 34 end at 106. A shorter vault is left alone here, as the write would
    // run past its end; step 4 still shreds it by its prefix.
    if (info->size >= 106) {
      std::array<uint8_t, 72> noise;
      if (!crypto::random_fill(noise)) {
        (void)(*file)->close();
        return Err(VaultError::random_failed());
      }
      auto w = (*file)->write_at(34, noise);
      if (w) w = (*file)->sync();
      if (!w) {
        (void)(*file)->close();
        return Err(vault_file_error_kind(w.error()));
      }
    }
    auto closed = (*file)->close();
    if (!closed) return Err(vault_file_error_kind(closed.error()));
    return Ok();
  }());

  // 2-3. The other key files by name.
  note(shred_file(fs, join_path(dir, kProtectedKeyFile)));
  note(shred_file(fs, join_path(dir, kSeedFile)));
  note(shred_file(fs, join_path(dir, kSeedCopyFile)));

  // 4. Everything else of the account, by prefix.
  auto listing = fs.list_dir(dir);
  if (!listing) {
    if (!listing.error().not_found() && !first) {
      first = VaultError::io(vault_file_error_kind(listing.error()).detail);
    }
    // A missing folder is success, unless an earlier step has already failed.
    return first ? Result<void, VaultError>(Err(*first)) : Ok();
  }
  // The listing is complete before the loop starts, so deleting files along the way cannot make it
  // skip an entry.
  for (const fs::DirEntry& e : *listing) {
    // Folders stay; links are removed without touching their targets.
    if (e.type == fs::EntryType::kDirectory) continue;
    if (!records::is_valid_utf8(as_bytes(e.name))) continue;
    const bool account_file = std::any_of(kAccountFilePrefixes.begin(), kAccountFilePrefixes.end(),
                                          [&](std::string_view prefix) { return has_prefix(e.name, prefix); });
    if (account_file) note(shred_file(fs, join_path(dir, e.name)));
  }
  if (first) return Err(*first);
  return Ok();
}

void remove_identity_files(fs::FileSystem& fs, const std::string& dir, uint32_t n) {
  const std::string db = join_path(dir, store_file_name(n));
  (void)fs.remove(join_path(dir, device_state_file_name(n)));
  (void)fs.remove(join_path(dir, account_state_file_name(n)));
  (void)fs.remove(db);
  // SQLite finds these siblings by the database's name, so one left behind could be applied to a
  // new database with the same index.
  for (std::string_view suffix : kStoreSiblingSuffixes) (void)fs.remove(db + std::string(suffix));
}

}  // namespace orv::storage
