// The metrics answer: the text itself (eighteen atomic reads), and whole scrapes over loopback
// on one kept-alive connection through the node's HTTP server.
#include <benchmark/benchmark.h>

#include <string>

#include "http/server.h"
#include "metrics/metrics.h"
#include "net/tcp.h"

using namespace kwo;

namespace {

void BM_MetricsRender(benchmark::State& state) {
  metrics::ChainHeight.store(1'234'567);
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Render());
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_MetricsRender);

void BM_MetricsScrape(benchmark::State& state) {
  if (Status st = metrics::Start("127.0.0.1:0"); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  auto conn = net::Dial(metrics::Addr(), std::chrono::seconds(5));
  if (!conn) {
    metrics::Stop();
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: b\r\n\r\n";
  const size_t want = [] {
    std::string body = metrics::Render();
    return body.size();
  }();
  std::string in;
  uint8_t buf[8192];
  for (auto _ : state) {
    if (!(*conn)->Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) break;
    // The reply ends with the last value line; the body's length does not change between scrapes.
    in.clear();
    size_t head = std::string::npos;
    while (head == std::string::npos || in.size() < head + 4 + want) {
      auto n = (*conn)->Read(buf);
      if (!n) break;
      in.append(reinterpret_cast<const char*>(buf), *n);
      head = in.find("\r\n\r\n");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  (*conn)->Close();
  metrics::Stop();
}
BENCHMARK(BM_MetricsScrape)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
