#include "core/crypto/argon2.h"

#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace orv::crypto {
namespace {
std::atomic<uint64_t> g_runs{0};
thread_local uint64_t t_runs = 0;
}  // namespace

uint64_t argon2id_run_count() { return g_runs.load(std::memory_order_acquire); }
uint64_t argon2id_runs_on_this_thread() { return t_runs; }

Result<void, Error> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                             std::span<uint8_t> out, ByteView secret, ByteView associated) {
  if (out.size() < ARGON2_MIN_OUTLEN || out.size() > UINT32_MAX || salt.size() < ARGON2_MIN_SALT_LENGTH ||
      password.size() > UINT32_MAX || params.lanes == 0) {
    return Err(Error::kBadLength);
  }
  g_runs.fetch_add(1, std::memory_order_acq_rel);
  ++t_runs;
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

}  // namespace orv::crypto
