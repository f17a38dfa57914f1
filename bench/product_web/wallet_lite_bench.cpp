// The wallet side's public answers over loopback: the status, download and vault-policy documents
// (the program digests kept), the seed registry, the liveness probe, the capability document, a kept
// chain summary, a summary built afresh over 120 blocks from a
// node answering each call after 1 ms or 20 ms, and a HEAD on a 50 MB companion program with its
// digest kept and with the file changed before every request.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/hex.h"
#include "http/server.h"
#include "net/tcp.h"
#include "product/service/service.h"
#include "product/support/fake_node.h"
#include "product/web/front.h"
#include "product/web/front_handler.h"
#include "product/web/route_families.h"
#include "product/web/gyl_chain.h"
#include "wire/tx.h"

namespace kwo::product::web {
namespace {

namespace fs = std::filesystem;
using product::testing::FakeNode;
using product::testing::FakeNodeReply;

constexpr std::string_view kExe = "/downloads/kwo-wallet-companion/windows-amd64/kwo_windows_amd64_companion.exe";

// A block with a reward and eight spends, as hex.
std::string blockHex() {
  wire::BlockV1 b;
  b.Header.Time = 1'700'000'000;
  for (int i = 0; i < 9; ++i) {
    wire::TxV1 tx;
    tx.Version = 1;
    wire::TxIn in;
    if (i == 0) in.PreviousOutPoint.Index = 0xFFFFFFFFu;
    else in.PreviousOutPoint.Hash.fill(uint8_t(i));
    in.ScriptSig = Bytes(40, uint8_t(i));
    tx.TxIn.push_back(in);
    tx.TxOut.push_back({1000, Bytes(25, 0x51)});
    b.Txns.push_back(tx);
  }
  return HexEncode(b.Serialize());
}

struct Rig {
  fs::path dir;
  FakeNode node;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<Front> front;
  std::unique_ptr<http::Server> srv;

  explicit Rig(std::chrono::milliseconds perCall = std::chrono::milliseconds(0), size_t exeSize = 0) {
    std::string tmpl = (fs::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    ::setenv("KWO_COMPANION_DOWNLOAD_DIR", (dir / "companion").c_str(), 1);
    if (exeSize > 0) {
      fs::create_directories(dir / "companion/windows-amd64");
      std::ofstream(dir / "companion/windows-amd64/kwo_windows_amd64_companion.exe", std::ios::binary)
          << std::string(exeSize, 'x');
    }
    node.Script("getblockcount", {FakeNodeReply::Result(5000).After(perCall)});
    node.Script("getbestblockhash", {FakeNodeReply::Result(std::string(64, 'a')).After(perCall)});
    node.Script("estimatefee", {FakeNodeReply::Result({{"fee_per_kb", 2000}}).After(perCall)});
    node.Script("getblockbyheight",
                {FakeNodeReply::Result({{"height", 4999}, {"hash", std::string(64, 'b')}, {"raw", blockHex()}})
                     .After(perCall)});
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.DataEncryptionKey = std::string(64, 'd');
    cfg.RPCURL = node.URL();
    auto s = service::NewService(cfg);
    if (!s) return;
    svc = std::move(*s);
    front = std::make_unique<Front>(*svc);
    // The routes behind their layers, but without the per-client limit of 120 requests a minute,
    // which a loop on one connection reaches at once.
    RouteHandlers routes;
    bindRouteFamilies(*front, routes);
    LayerHooks hooks = FrontLayerHooks(*front);
    hooks.takeToken = [](std::string_view, int64_t, std::chrono::nanoseconds) { return true; };
    srv = std::make_unique<http::Server>(BuildFrontHandler(std::move(routes), std::move(hooks)), http::Options{});
    auto l = http::ListenTCP("127.0.0.1:0");
    if (!l) return;
    srv->Start(std::move(*l));
  }
  ~Rig() {
    if (srv) srv->Stop();
    srv.reset();
    front.reset();
    svc.reset();
    ::unsetenv("KWO_COMPANION_DOWNLOAD_DIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool ok() const { return srv != nullptr; }
};

// One request on a kept connection; false unless it answered 200 and its body was read.
bool exchange(net::Conn& c, std::string_view method, std::string_view path) {
  const std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: b\r\n\r\n";
  if (!c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) return false;
  std::string head;
  std::vector<uint8_t> buf(1 << 16);
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(std::span<uint8_t>(buf.data(), 4096));
    if (!n || *n == 0) return false;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (head.compare(9, 3, "200") != 0) return false;
  if (method == "HEAD") return true;
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  const uint64_t len = std::stoull(head.substr(at + 16));
  uint64_t got = head.size() - end - 4;
  while (got < len) {
    auto n = c.Read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), len - got)));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

void runRequests(benchmark::State& state, Rig& rig, std::string_view method, std::string_view path,
                 const std::function<void()>& beforeEach = {}) {
  if (!rig.ok()) return state.SkipWithError("rig");
  auto c = net::Dial(rig.srv->Addr(), std::chrono::seconds(5));
  if (!c) return state.SkipWithError("dial");
  if (!exchange(**c, method, path)) return state.SkipWithError("warm-up request failed");
  for (auto _ : state) {
    if (beforeEach) {
      state.PauseTiming();
      beforeEach();
      state.ResumeTiming();
    }
    if (!exchange(**c, method, path)) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WalletLiteStatus(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/api/v1/wallet-lite/status");
}
BENCHMARK(BM_WalletLiteStatus)->UseRealTime();

void BM_WalletLiteDownloads(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/api/v1/wallet-lite/downloads");
}
BENCHMARK(BM_WalletLiteDownloads)->UseRealTime();

void BM_WalletLiteVaultPolicy(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/api/v1/wallet-lite/vault-policy");
}
BENCHMARK(BM_WalletLiteVaultPolicy)->UseRealTime();

// The public seed registry (the built-in rows, built anew per request), the liveness probe and the
// wallet core's capability document.
void BM_SeedRegistry(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/api/v1/seed-registry");
}
BENCHMARK(BM_SeedRegistry)->UseRealTime();

void BM_Livez(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/livez");
}
BENCHMARK(BM_Livez)->UseRealTime();

void BM_WalletCoreCapabilities(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/api/v1/wallet-core/capabilities");
}
BENCHMARK(BM_WalletCoreCapabilities)->UseRealTime();

void BM_GylSummaryKept(benchmark::State& state) {
  Rig rig;
  runRequests(state, rig, "GET", "/api/v1/gyl-chain/summary?window=120");
}
BENCHMARK(BM_GylSummaryKept)->UseRealTime();

// Arg: the node's delay per call in ms.
void BM_GylSummaryBuild120(benchmark::State& state) {
  Rig rig(std::chrono::milliseconds(state.range(0)));
  if (!rig.ok()) return state.SkipWithError("rig");
  for (auto _ : state) {
    GylChainSource src(*rig.svc, [&] { return rig.svc->nodeCallContext(Context::Background()); });
    auto r = src.buildGylChainResponse(120);
    if (!r || r->blocks.size() != 120) return state.SkipWithError("build failed");
    benchmark::DoNotOptimize(r->stats.avgWeight);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GylSummaryBuild120)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompanionHead50MB(benchmark::State& state) {
  const bool changeEachTime = state.range(0) != 0;
  Rig rig(std::chrono::milliseconds(0), size_t{50} << 20);
  const std::string file = (rig.dir / "companion/windows-amd64/kwo_windows_amd64_companion.exe").string();
  int64_t tick = 1'700'000'000;
  runRequests(state, rig, "HEAD", kExe, [&] {
    if (!changeEachTime) return;
    const struct timespec times[2] = {{++tick, 0}, {tick, 0}};
    (void)::utimensat(AT_FDCWD, file.c_str(), times, 0);  // a new stamp: the digest is not reused
  });
}
BENCHMARK(BM_CompanionHead50MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
