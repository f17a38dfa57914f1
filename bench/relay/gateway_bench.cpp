// The gateway on loopback: bridged throughput between two relay clients (byte limits off, one
// stream), plain and with the end-to-end layer, and hellos admitted per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "crypto/signature.h"
#include "relay/client.h"
#include "relay/e2e.h"
#include "relay/gateway.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

// The gateway, the dialing clients and the end-to-end layer are all given this one value.
constexpr uint32_t kMagic = 0x4b574f31;

Identity BenchIdentity(uint8_t seed) {
  auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, seed));
  return Identity{nodeIDFromPub(kp.Pub), kp.Pub, kp.Priv};
}

// The server holds a reference to gw, so gw is declared first and destroyed last. If Listen fails,
// nothing is served.
struct LoopbackGateway {
  Gateway gw;
  GatewayServer srv{gw};
  Context ctx = Context::WithCancel(Context::Background());
  std::future<Status> serving;
  std::string url;
  LoopbackGateway() {
    gw.Magic = kMagic;
    if (!srv.Listen("127.0.0.1:0", "", "", "")) return;
    url = "ws://" + srv.Addr() + "/ws";
    serving = std::async(std::launch::async, [this] { return srv.Serve(ctx); });
  }
  ~LoopbackGateway() {
    // Serve runs under this context, so it is cancelled before waiting for the future; the other
    // order could wait forever. The future is not valid if Listen failed.
    ctx.Cancel();
    if (serving.valid()) (void)serving.get();
  }
  std::unique_ptr<Client> Connect(const Identity& id) {
    // Read before dialing, since an admission that came first would already be in the count and
    // the wait below would miss it. The comparison suits one Connect at a time, as the callers
    // here do.
    const size_t before = gw.AdmittedSessions();
    DialOptions o;
    // No proof-of-work search, so its cost does not enter the hello figure.
    o.PoWBits = 0;
    auto c = DialWithOptions(url, &id, kMagic, o);
    if (!c) return nullptr;
    while (gw.AdmittedSessions() <= before && !(*c)->session().Done()) std::this_thread::sleep_for(100us);
    return (*c)->session().Done() ? nullptr : std::move(*c);
  }
};

void BM_GatewayBridgeThroughput(benchmark::State& state) {
  const bool e2e = state.range(0) != 0;
  LoopbackGateway g;
  const Identity a = BenchIdentity(1), b = BenchIdentity(2);
  auto ca = g.Connect(a), cb = g.Connect(b);
  if (!ca || !cb) {
    state.SkipWithError("gateway sessions failed");
    return;
  }
  // Accept blocks until the bridged stream arrives, so it waits on another thread while this one
  // sends the request.
  auto accepted = std::async(std::launch::async, [&] { return cb->Accept(); });
  auto st = ca->session().Open();
  Bytes open{kOpOpenRequest};
  // The length covers what follows it: one byte plus the 32 bytes of the node id, 33 in all.
  PutU32LE(open, 33);
  open.push_back(1);
  Append(open, b.NodeID);
  auto status = st->Write(open) ? readPrefixed(*st) : Result<PrefixedRecord>(Fail(ErrBadPreamble));
  auto acc = accepted.get();
  if (!status || status->Content != Bytes{kStatusOpen} || !acc) {
    state.SkipWithError("bridge failed");
    return;
  }
  // Both ends are held as net::Conn, so the secured connections can take their place and the same
  // loop measures both modes.
  std::unique_ptr<net::Conn> out = std::make_unique<NamedConn>(st, "relay", "relay");
  std::unique_ptr<net::Conn> in = std::make_unique<NamedConn>(acc->Conn, "relay", "relay");
  if (e2e) {
    auto resp = std::async(std::launch::async, [&] { return SecureWrap(std::move(in), false, &b, b.NodeID, a.NodeID, kMagic); });
    auto init = SecureWrap(std::move(out), true, &a, a.NodeID, b.NodeID, kMagic);
    // The responder's lambda uses in by reference, so it must have finished before in is assigned
    // again.
    auto r = resp.get();
    if (!init || !r) {
      state.SkipWithError("end-to-end handshake failed");
      return;
    }
    out = std::move(*init);
    in = std::move(*r);
  }
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    Bytes buf(1 << 20);
    while (true) {
      auto n = in->Read(buf);
      if (!n) return;
      received += *n;
    }
  });
  Bytes data(1 << 20, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!out->Write(data)) {
      state.SkipWithError("write failed");
      break;
    }
    // With writes of 1 MiB, a ninth undelivered write exceeds the 8 MiB limit, and the loop then
    // waits for the reader to catch up.
    sent += data.size();
    while (sent - received.load() > (8u << 20)) std::this_thread::yield();
  }
  while (received.load() < sent && !cb->session().Done()) std::this_thread::yield();
  state.SetBytesProcessed(int64_t(sent));
  // Closing the connections makes the reader's Read fail, so this has to come before the join.
  out->Close();
  in->Close();
  ca->Close();
  cb->Close();
  reader.join();
}
// Argument 0 measures the plain bridge, 1 the bridge with the end-to-end layer.
BENCHMARK(BM_GatewayBridgeThroughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Dial, upgrade, hello (signed by the client, verified by the gateway), admission, close.
void BM_GatewayHelloAdmitted(benchmark::State& state) {
  LoopbackGateway g;
  const Identity a = BenchIdentity(3);
  for (auto _ : state) {
    auto c = g.Connect(a);
    if (!c) {
      state.SkipWithError("hello refused");
      break;
    }
    // The wait after this brings the admitted count back to zero, so the next Connect starts from
    // a settled number and sessions do not pile up.
    c->Close();
    while (g.gw.AdmittedSessions() != 0) std::this_thread::yield();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_GatewayHelloAdmitted)->UseRealTime();

}  // namespace
}  // namespace kwo::relay
