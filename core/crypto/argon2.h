// Argon2id (RFC 9106, version 0x13) through libsodium or libargon2.
//
// One lane with a 16-byte salt and no secret or associated data (every
// product call) runs libsodium's crypto_pwhash_argon2id on the calling
// thread; anything else runs libargon2, whose work takes at most
// kArgon2MaxThreads threads (it starts and joins them). Both compute the same
// function, so the output never depends on the choice. Call it from a
// blocking worker, never from a task that others wait on.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::crypto {

struct Argon2Params {
  uint32_t memory_kib = 65536;
  uint32_t passes = 3;
  uint32_t lanes = 1;
  bool operator==(const Argon2Params&) const = default;
};

inline constexpr uint32_t kArgon2MaxThreads = 4;

// argon2id fills out (4 bytes or more) from the password and salt (8 bytes or
// more). Parameters libargon2 refuses are kBadLength; an allocation failure
// is kInternal.
Result<void, Error> argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                             std::span<uint8_t> out, ByteView secret = {}, ByteView associated = {});

// argon2id_run_count counts argon2id calls in this process (either
// library); tests use it to show a check ran before any stretching.
uint64_t argon2id_run_count();
// argon2id_runs_on_this_thread counts the calls made on the calling thread;
// tests use it to show that the stretching ran on a worker, not the caller.
uint64_t argon2id_runs_on_this_thread();

}  // namespace orv::crypto
