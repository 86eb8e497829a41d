#include "core/crypto/argon2.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <functional>

#include "core/crypto/internal/argon2_paths.h"
#include "core/crypto/internal/sodium_init.h"

namespace orv::crypto {
namespace {
std::atomic<uint64_t> g_runs{0};
std::atomic<uint64_t> g_sodium_runs{0};
std::atomic<uint64_t> g_libargon2_runs{0};
thread_local uint64_t t_runs = 0;

// overlaps reports whether two byte ranges share memory, counting an empty
// range that starts where the other does (libsodium refuses an output that
// starts at the password, even an empty one).
bool overlaps(ByteView a, std::span<const uint8_t> b) {
  if (a.data() == nullptr || b.data() == nullptr) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(a.data());
  const auto b0 = reinterpret_cast<uintptr_t>(b.data());
  if (a0 == b0) return true;
  return a0 < b0 + b.size() && b0 < a0 + a.size();
}

// sodium_computes_it: libsodium's crypto_pwhash_argon2id is Argon2id v0x13
// with one lane, a 16-byte salt and neither secret nor associated data, so
// for exactly those calls, with every length and cost inside its limits, it
// gives the same bytes as libargon2, about twice as fast (its SIMD block
// function against the portable one in Debian's libargon2). It also clears
// the output before it reads the inputs, so an output sharing memory with
// the password or salt stays on libargon2, which hashes its inputs first.
bool sodium_computes_it(ByteView password, ByteView salt, const Argon2Params& params, std::span<uint8_t> out,
                        ByteView secret, ByteView associated) {
  const uint64_t memory_bytes = static_cast<uint64_t>(params.memory_kib) * 1024u;
  return params.lanes == 1 && salt.size() == crypto_pwhash_argon2id_SALTBYTES && secret.empty() &&
         associated.empty() && out.size() >= crypto_pwhash_argon2id_BYTES_MIN &&
         out.size() <= crypto_pwhash_argon2id_BYTES_MAX && password.size() <= crypto_pwhash_argon2id_PASSWD_MAX &&
         params.passes >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
         params.passes <= crypto_pwhash_argon2id_OPSLIMIT_MAX && memory_bytes >= crypto_pwhash_argon2id_MEMLIMIT_MIN &&
         memory_bytes <= crypto_pwhash_argon2id_MEMLIMIT_MAX && !overlaps(password, out) && !overlaps(salt, out);
}

Result<void, Error> run_sodium(ByteView password, ByteView salt, const Argon2Params& params,
                               std::span<uint8_t> out) {
  internal::ensure_sodium();
  g_sodium_runs.fetch_add(1, std::memory_order_relaxed);
  // libsodium declares the password pointer non-null even for an empty
  // password, which an empty span may not provide.
  static const char kNoPassword = 0;
  const char* pwd = password.empty() ? &kNoPassword : reinterpret_cast<const char*>(password.data());
  errno = 0;
  const int rc = crypto_pwhash_argon2id(out.data(), out.size(), pwd, password.size(), salt.data(), params.passes,
                                        static_cast<size_t>(params.memory_kib) * 1024u,
                                        crypto_pwhash_argon2id_ALG_ARGON2ID13);
  if (rc == 0) return Ok();
  const int err = errno;
  secure_wipe(out);
  // libsodium sets EINVAL or EFBIG when it refuses a length or cost (which
  // the choice above should already have ruled out) and returns -1 without
  // either when it cannot get the memory: the same kinds as libargon2's.
  if (err == EINVAL || err == EFBIG) return Err(Error::kBadLength);
  return Err(Error::kInternal);
}

Result<void, Error> run_libargon2(ByteView password, ByteView salt, const Argon2Params& params,
                                  std::span<uint8_t> out, ByteView secret, ByteView associated) {
  g_libargon2_runs.fetch_add(1, std::memory_order_relaxed);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 takes non-const pointers but does not write through them unless
  // the clear flags are set, which they are not.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = const_cast<uint8_t*>(associated.data());
  ctx.adlen = static_cast<uint32_t>(associated.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  ctx.threads = std::min(params.lanes, kArgon2MaxThreads);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2id_ctx(&ctx);
  if (rc == ARGON2_OK) return Ok();
  secure_wipe(out);
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL) return Err(Error::kInternal);
  return Err(Error::kBadLength);
}

}  // namespace

uint64_t argon2id_run_count() { return g_runs.load(std::memory_order_acquire); }
uint64_t argon2id_runs_on_this_thread() { return t_runs; }

namespace internal {
uint64_t argon2id_sodium_runs() { return g_sodium_runs.load(std::memory_order_relaxed); }
uint64_t argon2id_libargon2_runs() { return g_libargon2_runs.load(std::memory_order_relaxed); }
}  // namespace internal

Result<void, Error> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                             std::span<uint8_t> out, ByteView secret, ByteView associated) {
  if (out.size() < ARGON2_MIN_OUTLEN || out.size() > UINT32_MAX || salt.size() < ARGON2_MIN_SALT_LENGTH ||
      password.size() > UINT32_MAX || params.lanes == 0) {
    return Err(Error::kBadLength);
  }
  g_runs.fetch_add(1, std::memory_order_acq_rel);
  ++t_runs;
  if (sodium_computes_it(password, salt, params, out, secret, associated)) {
    return run_sodium(password, salt, params, out);
  }
  return run_libargon2(password, salt, params, out, secret, associated);
}

}  // namespace orv::crypto
