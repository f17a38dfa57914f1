// The dashboard: decoding a large submit body (the hex clean-up and transaction parse) and
// "/api/status" answered over loopback HTTP from a real RocksDB chain.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/hex.h"
#include "cmd/kwo/dashboard.h"
#include "cmd/kwo/open_chain.h"
#include "httpclient/client.h"
#include "wire/tx.h"

namespace {

using namespace kwo;

// A transaction of about 1 MiB (many outputs), written in hex with line breaks every 64 digits.
std::string BigBody() {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Hash[0] = 1;
  in.Sequence = 0xffffffff;
  tx.TxIn.push_back(in);
  // The 32-byte fields alone make 25,000 * 32 = 800,000 bytes; the fill byte wraps, so output 256
  // is filled with 0 again.
  for (int i = 0; i < 25'000; ++i) tx.TxOut.push_back(wire::TxOut{i, Bytes(32, uint8_t(i))});
  const std::string hex = HexEncode(tx.Serialize(true));
  std::string body = "0x";
  // substr stops at the end of the text, so the last line may be short: 130 digits give lines of
  // 64, 64 and 2.
  for (size_t i = 0; i < hex.size(); i += 64) body += hex.substr(i, 64) + "\n";
  return body;
}

void BM_DecodeSubmitBody(benchmark::State& state) {
  const std::string body = BigBody();
  for (auto _ : state) benchmark::DoNotOptimize(cmd::decodeSubmitBody(body));
  // Counts the characters of the text, prefix and line breaks included, which is a little over
  // twice the bytes of the transaction.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_DecodeSubmitBody)->Unit(benchmark::kMillisecond);

void BM_StatusRoute(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "kwo-bench-dashboard").string();
  // The path is the same on each run, so a folder left by an earlier run is removed to start from
  // a new chain.
  std::filesystem::remove_all(dir);
  cmd::OpenedChain oc = cmd::openChain("mainnet", dir, "rocksdb", 8, "fast", "");
  if (!oc.ok()) {
    state.SkipWithError("open chain failed");
    return;
  }
  // The server gets plain pointers into oc, so oc has to outlive its serving.
  http::Server server(cmd::NewDashboardServer(cmd::DashboardDeps{oc.Params.get(), oc.Chain.get(),
                                                                 [] { return nullptr; }, nullptr, dir, dir + "/p.json"}),
                      http::Options{});
  server.Start(std::move(*http::ListenTCP("127.0.0.1:0")));
  httpclient::Client client;
  httpclient::Request req;
  req.url = "http://" + server.Addr() + "/api/status";
  for (auto _ : state) benchmark::DoNotOptimize(client.Do(Context::Background(), req));
  state.SetItemsProcessed(int64_t(state.iterations()));
  // The order matters: requests end first, then the chain that they read goes, then its database
  // is closed, and only then are the files deleted.
  server.Stop();
  oc.Chain.reset();
  if (oc.DB) (void)oc.DB->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusRoute)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
