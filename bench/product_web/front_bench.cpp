// One merchant-API request through the whole front on a real store file, parsed from memory so no
// socket cost is counted: the rate-limit token take (one write transaction), the gate, the
// multiplexer and the merchant guard (key look-up, rotation and policy reads, usage count), then
// the answer written. Threads share the one service as connection threads do; each request comes
// from its own client address, so no bucket runs dry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/console.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/merchants.h"
#include "product/service/service.h"
#include "product/web/front.h"

namespace kwo::product::web {
namespace {

struct Bench {
  std::filesystem::path dir;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<Front> front;
  http::Handler handler;
  std::string request;
  std::atomic<uint64_t> next{0};
  std::string error;

  Bench() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp";
      return;
    }
    dir = tmpl;
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.DataEncryptionKey = std::string(64, 'd');
    auto s = service::NewService(cfg);
    if (!s) {
      error = s.error().message();
      return;
    }
    svc = std::move(*s);
    auto boot = svc->RegisterMerchant({"Shop", ""});
    if (!boot) {
      error = boot.error().message();
      return;
    }
    front = std::make_unique<Front>(*svc);
    handler = front->Handler();
    request = "GET /api/v1/me HTTP/1.1\r\nHost: shop.example\r\nX-API-Key: " + boot->APIKey.Plaintext + "\r\n\r\n";
    // What is measured must be the guarded answer, not a refusal.
    auto conn = std::make_shared<net::BufferConn>(
        ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()), "10.255.255.255:1");
    http::ServeConn(conn, handler, http::Options{});
    const Bytes& out = conn->Written();
    if (!std::string_view(reinterpret_cast<const char*>(out.data()), out.size()).starts_with("HTTP/1.1 200"))
      error = "the guarded request was not answered 200";
  }
  ~Bench() {
    front.reset();
    svc.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Bench* g_bench = nullptr;

// Once per run, before any thread starts and after all have ended.
void setUp(const benchmark::State&) {
  console::SetSinkForTest([](const std::string&) {});
  g_bench = new Bench;
}
void tearDown(const benchmark::State&) {
  delete g_bench;
  g_bench = nullptr;
  console::SetSinkForTest(nullptr);
}

void BM_MerchantRequestThroughTheFront(benchmark::State& state) {
  Bench& b = *g_bench;
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    const uint64_t n = b.next.fetch_add(1);
    const std::string peer = "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
                             std::to_string(n & 255) + ":1";
    auto conn = std::make_shared<net::BufferConn>(
        ByteSpan(reinterpret_cast<const uint8_t*>(b.request.data()), b.request.size()), peer);
    http::ServeConn(conn, b.handler, http::Options{});
    benchmark::DoNotOptimize(conn->Written());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MerchantRequestThroughTheFront)->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
