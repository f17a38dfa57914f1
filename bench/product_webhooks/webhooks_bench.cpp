// Webhook delivery and the store's per-request bookkeeping: queued rows drained by back-to-back
// delivery passes to a loopback receiver answering 204 (the client keeps its connection), one
// rate-limit token on a real file, and queueing one outbox row.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/console.h"
#include "http/server.h"
#include "product/service/service.h"

namespace kwo::product::service {
namespace {

// The path stays empty when mkdtemp fails, and the destructor then removes nothing. The benchmarks
// declare it before the service or store, so it is destroyed after them and the files go last.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// On failure the state is already marked as skipped and null is returned, so the caller has only
// to return.
std::unique_ptr<Service> openService(const TempDir& dir, benchmark::State& state) {
  Config cfg;
  cfg.DBPath = (dir.path / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir.path / "wallets").string();
  cfg.WebhookAllowedNets = "127.0.0.0/8";
  // Console lines are swallowed only while the service is being created. The sink is reset before
  // the result is checked, so the failure path does not leave it in place.
  console::SetSinkForTest([](const std::string&) {});
  auto svc = NewService(cfg);
  console::SetSinkForTest(nullptr);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return nullptr;
  }
  return std::move(*svc);
}

void BM_WebhookDrain2000(benchmark::State& state) {
  TempDir dir;
  auto svc = openService(dir, state);
  if (!svc) return;
  // Declared before the server, whose handler refers to it, so it outlives the handler.
  std::atomic<int64_t> received{0};
  http::Server rx([&received](http::Request& r) {
    (void)r.ReadBody();  // the delivery is read whole, as a receiver does
    received.fetch_add(1, std::memory_order_relaxed);
    return http::Response{204, {}, ""};
  }, http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) {
    state.SkipWithError(l.error().message().c_str());
    return;
  }
  rx.Start(std::move(*l));
  // The receiver was bound to port 0, so the system picks the port and the URL has to be built
  // from the address it reports.
  auto ep = svc->CreateWebhook("mrc_1", {"http://" + rx.Addr() + "/hook", "secret", ""});
  if (!ep) {
    state.SkipWithError(ep.error().message().c_str());
    return;
  }
  const std::string payload = R"({"id":"tr_0123456789abcdef01234567","amount":"1.5 KWO","state":"pending"})";
  for (auto _ : state) {
    // Queueing the 2000 rows is kept out of the measured time; only the delivery passes count.
    state.PauseTiming();
    for (int i = 0; i < 2000; ++i) svc->Store().RecordWebhookOutbox("evt_" + std::to_string(i), ep->ID, "mrc_1", payload);
    state.ResumeTiming();
    for (;;) {
      // One row is enough to tell whether work is left. An error from the store ends the loop too,
      // and the count after the loop then shows the rows that were not delivered.
      auto due = svc->Store().ListPendingWebhookOutbox(1);
      if (!due || due->empty()) break;
      svc->processWebhookOutbox(Context::Background());
    }
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  rx.Stop();
  // A failed delivery leaves its row waiting for a retry and would pass for a fast drain.
  if (received.load() != int64_t(state.iterations()) * 2000) state.SkipWithError("not every row was delivered");
}
// Three iterations of 2000 rows make 6000 deliveries, the number the receiver must have counted.
BENCHMARK(BM_WebhookDrain2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TakeRateLimitToken(benchmark::State& state) {
  TempDir dir;
  auto st = store::Store::Open((dir.path / "merchantd.sqlite").string());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  // The key is the same each time, so every iteration works on one bucket.
  for (auto _ : state) benchmark::DoNotOptimize((*st)->TakeRateLimitToken("203.0.113.7|/v1/x|GET", 1 << 30, std::chrono::hours(1)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeRateLimitToken)->UseRealTime();

void BM_RecordWebhookOutbox(benchmark::State& state) {
  TempDir dir;
  auto st = store::Store::Open((dir.path / "merchantd.sqlite").string());
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) (*st)->RecordWebhookOutbox("evt_1", "wh_1", "mrc_1", R"({"id":"tr_1"})");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWebhookOutbox)->UseRealTime();

}  // namespace
}  // namespace kwo::product::service
