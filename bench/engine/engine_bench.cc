// Password work at the product's costs (Argon2id 64 MiB, 3 passes, 1 lane):
// one bare Argon2id run, OPAQUE registration and login round trips (client
// and server halves, in process), and an unlock from a locked engine. The
// unlock reports its time as a multiple of one Argon2id run of Debian's
// libargon2 called directly ("x_libargon2"), a yardstick that does not move
// with the layer's choice of library; the goal is at most 0.6.
//
// The unlock benchmark times the unlock and the yardstick in the same rounds,
// so a load change on a shared machine reaches both alike, and runs the
// yardstick on the engine's blocking pool, where the unlock stretches the
// password: a thread that wakes for the work can wait for a processor far
// longer than one that was running. It divides the medians of wall time
// ("x_libargon2") and of the process's CPU time ("x_libargon2_cpu", which
// leaves those waits out). "x_argon2id" and "x_argon2id_cpu" set the unlock
// beside one Argon2id run of the layer on the pool in the same rounds:
// anything the unlock does besides that one run shows there.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "core/crypto/argon2.h"
#include "core/crypto/random.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/sessions/lifecycle/password.h"
#include "core/opaque/opaque.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"

namespace orv::engine {
namespace {

const crypto::Argon2Params kProduct{65536, 3, 1};
const storage::VaultKdfParams kProductVault{65536, 3, 1};

void run_argon2_once() {
  std::array<uint8_t, 64> out{};
  std::array<uint8_t, 16> salt{};
  auto r = crypto::argon2id(as_bytes(std::string_view("correct horse battery")), salt, kProduct, out);
  if (!r) std::abort();
  benchmark::DoNotOptimize(out);
}

// One libargon2 run with the same inputs, straight through its own API.
void run_libargon2_once() {
  std::array<uint8_t, 64> out{};
  std::array<uint8_t, 16> salt{};
  const std::string_view password = "correct horse battery";
  if (argon2id_hash_raw(kProduct.passes, kProduct.memory_kib, kProduct.lanes, password.data(), password.size(),
                        salt.data(), salt.size(), out.data(), out.size()) != ARGON2_OK) {
    std::abort();
  }
  benchmark::DoNotOptimize(out);
}

// Spent is one side's wall time and the CPU time of the whole process (every
// thread: the unlock stretches the password on a worker) over one run.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
Spent spent_on(F&& f) {
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  Spent s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = process_cpu_seconds() - cpu0;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_Argon2idOnce(benchmark::State& state) {
  for (auto _ : state) run_argon2_once();
}
BENCHMARK(BM_Argon2idOnce)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpaqueRegistrationRoundTrip(benchmark::State& state) {
  auto setup = opaque::ServerSetup::generate();
  const ByteView password = as_bytes(std::string_view("correct horse battery"));
  for (auto _ : state) {
    auto start = start_password_registration(password);
    auto response = opaque::server_registration_response(*setup, start->request, as_bytes(std::string_view("alice")));
    auto fin = finish_password_registration(std::move(start->state), password, *response, kProductVault);
    auto record = opaque::RegistrationRecord::decode(fin->upload);
    if (!record) std::abort();
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_OpaqueRegistrationRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpaqueLoginRoundTrip(benchmark::State& state) {
  auto setup = opaque::ServerSetup::generate();
  const ByteView password = as_bytes(std::string_view("correct horse battery"));
  const ByteView name = as_bytes(std::string_view("alice"));
  auto start = start_password_registration(password);
  auto response = opaque::server_registration_response(*setup, start->request, name);
  auto fin = finish_password_registration(std::move(start->state), password, *response, kProductVault);
  auto record = opaque::RegistrationRecord::decode(fin->upload);
  for (auto _ : state) {
    auto login = start_password_login(password);
    auto ke2 = opaque::server_login_start(*setup, &*record, name, login->request, ByteView());
    auto done = finish_password_login(std::move(login->state), password, ke2->ke2, kProductVault);
    auto session = opaque::server_login_finish(std::move(ke2->state), done->finalization);
    if (!session) std::abort();
    benchmark::DoNotOptimize(session);
  }
}
BENCHMARK(BM_OpaqueLoginRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5);

// An engine over a vault made at the product's costs; no relay answers and
// the sync is the do-nothing one, so the unlock is the local work alone.
void BM_UnlockFromLocked(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "orv-engine-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  storage::VaultRecord record;
  record.secret = storage::MasterSeed{*crypto::random_secret<32>()};
  record.account_name = "alice";
  record.identity_indexes = {0};
  if (!storage::create_vault(fs::PosixFileSystem::instance(), dir, "correct horse battery", kProductVault, record)) {
    std::abort();
  }
  EngineConfig config;
  config.data_dir = dir;
  config.relay_url = "http://127.0.0.1:9";
  config.vault_kdf = kProductVault;
  auto client = relay::RelayHttpClient::create(config.relay_url);
  auto engine = Engine::create(std::move(config), *client, std::make_shared<TestClock>());
  const ByteView password = as_bytes(std::string_view("correct horse battery"));
  // The first unlock makes the identity's files; time the later ones.
  if (!unlock_engine(*engine, password)) std::abort();
  lock_engine(*engine);
  // Each round runs the unlock, the yardstick and the layer's Argon2id once
  // each, in the next of the six orders, so each follows each other as often
  // and none always meets the machine just after another has left its caches
  // and pages behind.
  enum Side : size_t { kUnlock, kYardstick, kLayer, kSides };
  std::vector<double> wall[kSides];
  std::vector<double> cpu[kSides];
  size_t order[kSides] = {kUnlock, kYardstick, kLayer};
  for (auto _ : state) {
    for (const size_t side : order) {
      Spent spent;
      if (side == kUnlock) {
        bool ok = false;
        spent = spent_on([&] { ok = unlock_engine(*engine, password).has_value(); });
        if (!ok) std::abort();
        lock_engine(*engine);
      } else {
        // The unlock stretches the password on the engine's blocking pool;
        // the other two run there as well, so all three wait alike for a
        // processor on a busy machine.
        void (*run)() = side == kYardstick ? run_libargon2_once : run_argon2_once;
        spent = spent_on([&] {
          if (!engine->run_blocking([run]() -> EngineResult<bool> {
                run();
                return true;
              })) {
            std::abort();
          }
        });
      }
      wall[side].push_back(spent.wall);
      cpu[side].push_back(spent.cpu);
    }
    state.SetIterationTime(wall[kUnlock].back());
    std::next_permutation(std::begin(order), std::end(order));
  }
  state.counters["libargon2_ms"] = median(wall[kYardstick]) * 1e3;
  state.counters["x_libargon2"] = median(wall[kUnlock]) / median(wall[kYardstick]);
  state.counters["x_libargon2_cpu"] = median(cpu[kUnlock]) / median(cpu[kYardstick]);
  // The unlock over one Argon2id run of the layer: what the unlock does
  // besides stretching the password.
  state.counters["x_argon2id"] = median(wall[kUnlock]) / median(wall[kLayer]);
  state.counters["x_argon2id_cpu"] = median(cpu[kUnlock]) / median(cpu[kLayer]);
  engine.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UnlockFromLocked)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace
}  // namespace orv::engine

BENCHMARK_MAIN();
