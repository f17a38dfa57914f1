// Relay transport throughput: one stream over a Session over loopback TCP, client to server, the
// client masking every frame. Bytes per second are the stream bytes delivered to the reader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "net/tcp.h"
#include "crypto/signature.h"
#include "relay/client.h"
#include "relay/mux.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

void BM_RelayStreamThroughput(benchmark::State& state) {
  const size_t writeSize = size_t(state.range(0));
  auto l = net::Listen("127.0.0.1:0");
  auto c = net::Dial((*l)->Addr(), 5s);
  auto s = (*l)->Accept();
  if (!l || !c || !s) {
    state.SkipWithError("loopback connection failed");
    return;
  }
  auto client = Session::NewSession(std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*c)), Bytes{}, true), true);
  auto server = Session::NewSession(std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*s)), Bytes{}, false), false);
  auto out = client->Open();
  if (!out->Write(Bytes{1})) {
    state.SkipWithError("first write failed");
    return;
  }
  auto in = server->Accept();
  if (!in) {
    state.SkipWithError("accept failed");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread reader([st = *in, &received] {
    Bytes buf(1 << 20);
    while (true) {
      auto n = st->Read(buf);
      if (!n) return;
      received += *n;
    }
  });
  Bytes data(writeSize, 0x5a);
  uint64_t sent = 1;
  for (auto _ : state) {
    if (!out->Write(data)) {
      state.SkipWithError("write failed");
      break;
    }
    sent += writeSize;
    // Keep the receiver's buffer from growing without bound: stay within 8 MiB of the reader.
    while (sent - received.load() > (8u << 20)) std::this_thread::yield();
  }
  while (received.load() < sent && !server->Done()) std::this_thread::yield();
  out->Close();
  reader.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(writeSize));
  (void)client->Close();
  (void)server->Close();
}
BENCHMARK(BM_RelayStreamThroughput)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// One hello as a client sends it: the default 16-bit proof-of-work search and one signature.
void BM_RelayHelloPoW16(benchmark::State& state) {
  auto kp = crypto::Dilithium2KeyGenDeterministic(Bytes(32, 1));
  if (!kp) {
    state.SkipWithError("key generation failed");
    return;
  }
  Identity id{nodeIDFromPub(kp->Pub), kp->Pub, kp->Priv};
  uint64_t t = 1'700'000'000;
  for (auto _ : state) {
    auto h = buildHello(id, 1, t++, DefaultCapsV1, "", kDefaultPoWBits);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_RelayHelloPoW16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kwo::relay
