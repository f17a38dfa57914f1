// The two self-report answers of the merchant service: the health document (153 members through
// the public sanitiser) and the metrics page (gauge refresh, wallet metrics with a node probe on
// loopback, the stored metrics read and printed).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/console.h"
#include "product/service/public.h"
#include "product/service/service.h"
#include "product/support/fake_node.h"
#include "product/support/scripted_engine.h"
#include "product/web/answer.h"
#include "product/web/front.h"
#include "product/web/health_routes.h"
#include "net/conn.h"

namespace kwo::product::web {
namespace {

namespace fs = std::filesystem;

// Works on fixed facts with no service or front behind them, so the time is only that of building
// the document, turning it into public values and writing the JSON.
void BM_HealthDocumentSanitised(benchmark::State& state) {
  HealthFacts facts;
  facts.blockCount = 123456;
  facts.counts = std::map<std::string, int64_t>{{"merchants", 10}, {"transfers", 500}, {"events", 9000}};
  facts.backgroundSyncInterval = std::chrono::seconds(10);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto doc = healthDocument(facts);
    // doc is const, so its entries are copied into the map rather than moved, and that copy is
    // part of the measured time.
    store::PublicValue::Map m(doc.begin(), doc.end());
    http::Response w;
    writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
    bytes += w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_HealthDocumentSanitised)->Unit(benchmark::kMicrosecond);

// Hands each request straight to handleMetrics through ServeConn, so the front's routing, rate
// limit and guards are not in the figure. Service, front and fake node are made once, before the
// timed loop.
void BM_MetricsPage(benchmark::State& state) {
  const fs::path dir = product::testing::ScratchDir();
  console::SetSinkForTest([](const std::string&) {});
  product::testing::FakeNode node;
  node.Script("getblockcount", {product::testing::FakeNodeReply::Result(4321)});
  service::Config cfg;
  cfg.DBPath = (dir / "merchantd.sqlite").string();
  cfg.WalletsRoot = (dir / "wallets").string();
  cfg.RPCURL = node.URL();
  auto svc = service::NewService(cfg);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return;
  }
  Front front(**svc);
  const std::string raw = "GET /metrics HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    auto conn = std::make_shared<net::BufferConn>(
        ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), "127.0.0.1:50000");
    http::ServeConn(conn, [&](http::Request& r) { return handleMetrics(front, r); }, http::Options{});
  }
  // The service goes before its directory is removed below, because its database path lies inside
  // it.
  svc->reset();
  console::SetSinkForTest(nullptr);
  std::error_code ec;
  // With an error_code, a failed removal is ignored instead of throwing.
  fs::remove_all(dir, ec);
}
// Wall time is used so that waiting on the loopback node counts too, which CPU time would leave
// out.
BENCHMARK(BM_MetricsPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
