// The cost of one vault password check (one 210,000-round PBKDF2-SHA256 and the verifier), which
// bounds logins per core, and the latency of "/health" on a companion that is busy with 8 logins
// at once: each request has its own thread, so a cheap route is not queued behind the key
// derivations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "companion/server.h"
#include "companion/vault_store.h"
#include "http/server.h"
#include "product/support/http_call.h"
#include "support/tempdir.h"

namespace {

using namespace kwo;
using namespace kwo::companion;

// Fills in a vault as if it had been registered with this password. The verifier depends on the
// password, the salt and the email, so a login has to give the same email and password. The fixed
// salt makes the result the same on each run.
clientVaultFileR1C19 vaultOf(std::string_view email, std::string_view password) {
  clientVaultFileR1C19 v;
  v.email = std::string(email);
  v.network = "mainnet";
  const Bytes salt(16, 5);
  v.salt_b64 = Base64Encode(salt);
  v.verifier_b64 = Base64Encode(vaultVerifierR1C19(deriveVaultKeyR1C19(password, salt), email));
  return v;
}

void BM_VaultPasswordCheck(benchmark::State& state) {
  const clientVaultFileR1C19 v = vaultOf("bench@example.org", "bench-password");
  for (auto _ : state) benchmark::DoNotOptimize(verifyVaultPasswordR1C19(v, "bench-password"));
}
BENCHMARK(BM_VaultPasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthDuringLogins(benchmark::State& state) {
  // Declared first and so destroyed last, after the companion and the server that work with the
  // vault inside it.
  kwo::testing::TempDir dir;
  ::setenv("KWO_COMPANION_VAULT_DIR", dir.path().c_str(), 1);
  clientVaultFileR1C19 v = vaultOf("bench@example.org", "bench-password");
  (void)saveVaultR1C19(v);

  clientScannerServer companion("mainnet");
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) {
    state.SkipWithError("listen failed");
    return;
  }
  const std::string addr = (*l)->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  http::Server server(wrapRequests({.webOrigins = {}, .listenFlag = addr, .port = port},
                                   [&companion](http::Request& r) { return companion.route(r); }),
                      http::Options{});
  server.Start(std::move(*l));

  const int logins = int(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> busy;
  // Each thread sends its next login as soon as the last is answered, which keeps up to this many
  // in flight. The threads use locals by reference and must be joined before those go.
  for (int i = 0; i < logins; ++i)
    busy.emplace_back([&] {
      while (!stop.load()) {
        auto r = product::testing::HttpCall("POST", "http://" + addr + "/v1/vault/login",
                                            {{"Content-Type", "application/json"}},
                                            R"({"email":"bench@example.org","password":"bench-password"})");
        if (r.status == 200) done.fetch_add(1);
      }
    });
  // Gives the logins time to reach their key derivations before the first timed request.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (auto _ : state) {
    auto r = product::testing::HttpCall("GET", "http://" + addr + "/health");
    benchmark::DoNotOptimize(r.status);
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  // Read after the joins, so it also counts logins from the warm-up and those finished after stop
  // was set.
  state.counters["logins_done"] = double(done.load());
  ::unsetenv("KWO_COMPANION_VAULT_DIR");
}
// Argument 0 is the idle baseline for the 8 logins.
BENCHMARK(BM_HealthDuringLogins)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
