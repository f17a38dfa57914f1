// The public output feed and the client-signed submit's local work, on the shared wallet chain's
// records and transfer (captured by the test support: run the product tests once first).
//
//   BM_FeedWindowUncached   one whole window request whose answer is not kept: the node call to the
//                           scriptable node, the record checks and the encoding of 2048 records
//   BM_FeedWindowCachedWrk  wrk on loopback against a kept window (requests/s as "wrk_rps"), plain
//                           (0) and by a client that accepts gzip (1)
//   BM_SubmitDecodeBreakdown the submit body's decode, the base64 text and the size breakdown
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "base/timefmt.h"
#include "product/support/chain_capture.h"
#include "product/support/front_harness.h"
#include "product/web/client_scan.h"
#include "product/web/client_transfer.h"

namespace kwo::product::testing {
namespace {

// 2048 records shaped as the captured chain's (its 64 repeated with running indexes).
nlohmann::json FixtureWindow() {
  const SharedChain& c = CaptureSharedChain();
  nlohmann::json outs = nlohmann::json::array();
  for (uint64_t g = 0; g < web::kOutputFeedWindow && !c.records.empty(); ++g) {
    nlohmann::json r = c.records[g % c.records.size()];
    r["gidx"] = g;
    outs.push_back(std::move(r));
  }
  return {{"start", 0}, {"limit", 2048}, {"total_outs", 2048}, {"tip_height", 64}, {"outputs", std::move(outs)}};
}

struct FeedRig {
  FeedRig() : clock(std::chrono::system_clock::now()), front(options()) {
    front.node().Script("getoutputsrange", {FakeNodeReply::Result(FixtureWindow())});
    front.node().Script("getwalletsynchint", {FakeNodeReply::Result(CaptureSharedChain().syncHint)});
  }
  // The feed route alone, without the middleware's per-client rate limit, which would answer most
  // of a load generator's requests with 429.
  FrontHarnessOptions options() {
    FrontHarnessOptions o;
    o.configure = [this](service::Config& c) { c.clock = &clock; };
    o.handler = [this](service::Service& s) -> http::Handler {
      feedFront = std::make_unique<web::Front>(s);
      return [this](http::Request& r) { return web::handleClientScanOutputs(*feedFront, r); };
    };
    return o;
  }
  ManualClock clock;
  std::unique_ptr<web::Front> feedFront;
  FrontHarness front;
};

void BM_FeedWindowUncached(benchmark::State& state) {
  FeedRig rig;
  size_t bytes = 0;
  for (auto _ : state) {
    rig.clock.Advance(web::kOutputFeedReuse);
    auto r = rig.front.Do("GET", "/api/v1/client-scan/outputs?start=0");
    if (r.status != 200) {
      state.SkipWithError("feed request failed");
      return;
    }
    bytes += r.body.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedWindowUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeedWindowCachedWrk(benchmark::State& state) {
  FeedRig rig;
  if (rig.front.Do("GET", "/api/v1/client-scan/outputs?start=0").status != 200) {
    state.SkipWithError("feed request failed");
    return;
  }
  // The clock stands still, so the window stays kept for the whole run.
  // Arg 1: the client accepts gzip and gets the kept compressed parts.
  const std::string gzip = state.range(0) != 0 ? "-H 'Accept-Encoding: gzip' " : "";
  const std::string cmd =
      "wrk -t4 -c16 -d5s " + gzip + "'" + rig.front.URL("/api/v1/client-scan/outputs?start=7") + "' 2>&1";
  int64_t failed = 0;
  double rps = 0, transfer = 0;
  char unit[8] = "";
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("wrk not runnable");
      return;
    }
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) {
      std::sscanf(line, "Requests/sec: %lf", &rps);
      long long n = 0;
      if (std::sscanf(line, "  Non-2xx or 3xx responses: %lld", &n) == 1) failed = n;
      std::sscanf(line, "Transfer/sec: %lf%7s", &transfer, unit);
    }
    pclose(p);
  }
  state.counters["wrk_rps"] = rps;
  state.counters["non_2xx"] = double(failed);
  const double scale = unit[0] == 'G' ? 1e9 : unit[0] == 'M' ? 1e6 : unit[0] == 'K' ? 1e3 : 1;
  state.counters["wire_MB_per_s"] = transfer * scale / 1e6;
}
BENCHMARK(BM_FeedWindowCachedWrk)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SubmitDecodeBreakdown(benchmark::State& state) {
  auto t = BuildTransferAToB(CaptureSharedChain());
  if (!t) {
    state.SkipWithError(t.error().message().c_str());
    return;
  }
  const std::string body =
      nlohmann::json{{"raw_tx_b64", Base64Encode(HexDecode(t->rawHex).value())}, {"wallet_id", "wal_1"}}.dump();
  for (auto _ : state) {
    auto req = web::decodeClientTransferSubmitRequest(body);
    auto hex = web::decodeClientTransferRawTxR1C21C(*req);
    auto m = web::r1c21CArtifactSizeBreakdown(*hex);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(body.size()) * state.iterations());
  state.counters["raw_tx_bytes"] = double(t->rawHex.size() / 2);
}
BENCHMARK(BM_SubmitDecodeBreakdown)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kwo::product::testing
