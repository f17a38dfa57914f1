// What the per-request context costs: a trivial route on a real loopback server, each client
// thread sending keep-alive requests one after another, with and without the watcher that ends a
// request's context when its client goes away. Arg 1 is the watcher on, arg 0 off.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"
#include "net/tcp.h"

namespace kwo::http {
namespace {

Server& ServerFor(bool watch) {
  static std::mutex mu;
  static std::map<bool, std::unique_ptr<Server>> servers;
  std::lock_guard<std::mutex> lock(mu);
  auto& s = servers[watch];
  if (!s) {
    Options o;
    o.watchPeerClose = watch;
    s = std::make_unique<Server>(
        [](Request& r) {
          return Response{.status = 200, .headers = {{"Content-Type", "text/plain"}},
                          .body = r.Ctx().Done() ? "gone" : "ok"};
        },
        o);
    auto l = ListenTCP("127.0.0.1:0");
    if (!l) std::abort();
    s->Start(std::move(*l));
  }
  return *s;
}

void BM_TrivialRoute(benchmark::State& state) {
  Server& srv = ServerFor(state.range(0) != 0);
  auto c = net::Dial(srv.Addr(), std::chrono::seconds(5));
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  const std::string req = "GET /ping HTTP/1.1\r\nHost: b\r\n\r\n";
  std::string in;
  uint8_t buf[4096];
  for (auto _ : state) {
    if (!(*c)->Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) {
      state.SkipWithError("write");
      return;
    }
    // The answer ends with its two-byte body.
    while (in.size() < 2 || in.compare(in.size() - 2, 2, "ok") != 0) {
      auto n = (*c)->Read(buf);
      if (!n) {
        state.SkipWithError("read");
        return;
      }
      in.append(reinterpret_cast<const char*>(buf), *n);
    }
    in.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrivialRoute)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace kwo::http
