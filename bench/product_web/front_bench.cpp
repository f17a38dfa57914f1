// One merchant-API request through the whole front on a real store file, parsed from memory so no
// socket cost is counted: the rate-limit token take (one write transaction), the gate, the
// multiplexer and the merchant guard (key look-up, rotation and policy reads, usage count), then
// the answer written. Threads share the one service as connection threads do; each request comes
// from its own client address, so no bucket runs dry.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "front_rig.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/merchants.h"
#include "product/service/service.h"
#include "product/web/front.h"

namespace kwo::product::web {
namespace {

struct Bench : FrontRig {
  Bench() {
    if (!openService(false)) return;
    auto boot = svc->RegisterMerchant({"Shop", ""});
    if (!boot) {
      error = boot.error().message();
      return;
    }
    openFront();
    request = "GET /api/v1/me HTTP/1.1\r\nHost: shop.example\r\nX-API-Key: " + boot->APIKey.Plaintext + "\r\n\r\n";
    // What is measured must be the guarded answer, not a refusal.
    auto conn = std::make_shared<net::BufferConn>(
        ByteSpan(reinterpret_cast<const uint8_t*>(request.data()), request.size()), "10.255.255.255:1");
    http::ServeConn(conn, handler, http::Options{});
    const Bytes& out = conn->Written();
    if (!std::string_view(reinterpret_cast<const char*>(out.data()), out.size()).starts_with("HTTP/1.1 200"))
      error = "the guarded request was not answered 200";
  }
};
using Run = RunRig<Bench>;

void BM_MerchantRequestThroughTheFront(benchmark::State& state) {
  Bench& b = *Run::rig;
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
BENCHMARK(BM_MerchantRequestThroughTheFront)
    ->Setup(Run::SetUp)
    ->Teardown(Run::TearDown)
    ->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
