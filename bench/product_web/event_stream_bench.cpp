// The event stream's load on one store, a transfer send beside open streams, and the public
// transaction status, all through the whole front on loopback with the scripted node and ring wallet.
//
// BM_StreamPolls: n streams of one merchant held open for six seconds; "store_polls_per_s" is the
// rate of their store polls (each follows a ping), "events_per_s" what they delivered of one event
// stored every 100 ms.
// BM_SendBesideStreams: one server-side send (claim, quote, build, reservation, broadcast, outcome
// and event) while n streams poll the same store.
// BM_TxStatus: the public transaction status, one request at a time on a kept connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/hex.h"
#include "http/server.h"
#include "net/tcp.h"
#include "params/params.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/scripted_engine.h"
#include "product/support/stream_client.h"
#include "product/web/front.h"
#include "product/web/front_handler.h"
#include "product/web/route_families.h"
#include "wallet/ringwallet.h"

namespace kwo::product::web {
namespace {

namespace fs = std::filesystem;
using product::testing::FakeNode;
using product::testing::FakeNodeReply;
using product::testing::FakeRingWallet;
using product::testing::StreamClient;

// The node and the ring wallet are declared before the engine that is opened over them, so they
// outlive it. A failed step in the constructor records error and returns, leaving later members
// empty; check ok() before using the rig.
struct Rig {
  fs::path dir = product::testing::ScratchDir();
  FakeNode node;
  FakeRingWallet ring;
  std::optional<product::testing::ScriptedEngine> engine;
  std::unique_ptr<Front> front;
  std::unique_ptr<http::Server> srv;
  std::string key;
  std::string error;

  Rig() {
    console::SetSinkForTest([](const std::string&) {});
    // The node reports the transaction as accepted, and the status reply below says the same, so
    // the read-back after a broadcast agrees with the broadcast.
    node.Script("sendrawxolunnativetransaction",
                {FakeNodeReply::Result({{"accepted", true}, {"state", "accepted"}, {"txid", std::string(64, 'c')}})});
    node.Script("gettxstatus", {FakeNodeReply::Result({{"state", "accepted"}, {"location", "mempool_v21"},
                                                       {"txid", std::string(64, 'd')}})});
    wallet::AutoFeeDiagnostics d;
    d.SuggestedFee = 4000;
    d.VWeight = 40000;
    d.InputCount = 1;
    ring.ScriptDiagnosis(d);
    auto e = product::testing::OpenScriptedEngine(dir, node, ring);
    if (!e) {
      error = e.error().message();
      return;
    }
    engine = std::move(*e);
    store::APIKey k;
    k.ID = store::newID("key");
    k.MerchantID = engine->merchant;
    k.Label = "bench";
    k.Plaintext = store::newAPIKey();
    k.Prefix = k.Plaintext.substr(0, 12);
    // The key is stored first, and its policy only if that succeeded. The policy refers to the key
    // by its ID and lists what the key may do.
    if (!engine->svc->Store().CreateAPIKey(k) ||
        !engine->svc->Store().UpsertAPIKeyPolicy({k.ID, "wallet.read,transfer.*", "", {}})) {
      error = "api key";
      return;
    }
    key = k.Plaintext;
    front = std::make_unique<Front>(*engine->svc);
    // The routes behind their layers, without the per-client request limit a loop reaches at once.
    RouteHandlers routes;
    // The routes must be bound before they are moved into BuildFrontHandler below.
    bindRouteFamilies(*front, routes);
    LayerHooks hooks = FrontLayerHooks(*front);
    // Only this hook is replaced; the others stay as the front supplies them.
    hooks.takeToken = [](std::string_view, int64_t, std::chrono::nanoseconds) { return true; };
    srv = std::make_unique<http::Server>(BuildFrontHandler(std::move(routes), std::move(hooks)), http::Options{});
    auto l = http::ListenTCP("127.0.0.1:0");
    if (!l) {
      error = "listen";
      return;
    }
    srv->Start(std::move(*l));
  }
  ~Rig() {
    // Teardown runs against the direction of use: the server stops before the front its handlers
    // call, and the front goes before the engine whose service it uses. The directory is removed
    // last, once the store has been released.
    if (srv) srv->Stop();
    srv.reset();
    front.reset();
    engine.reset();
    console::SetSinkForTest(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool ok() const { return error.empty() && srv != nullptr; }

  // Writes an event straight into the store under the merchant that owns the API key, without
  // running a transfer. Each call makes a new event ID, while the object ID stays the same. A
  // failed write is ignored and shows only as a lower event rate.
  void storeEvent() {
    store::Event e;
    e.ID = store::newID("evt");
    e.MerchantID = engine->merchant;
    e.Type = "transfer.updated";
    e.ObjectType = "transfer";
    e.ObjectID = "tr_bench";
    e.PayloadJSON = R"({"state":"pending"})";
    e.State = "created";
    e.CreatedAt = e.UpdatedAt = std::chrono::system_clock::now();
    (void)engine->svc->Store().CreateEvent(e);
  }
};

// n open streams, each read on a thread of its own that counts pings and events.
struct Streams {
  std::vector<std::unique_ptr<StreamClient>> clients;
  std::vector<std::thread> readers;
  // Atomic because the reader threads add to both counters while the benchmark thread reads them.
  std::atomic<uint64_t> pings{0}, events{0};
  bool ok = true;

  // All streams are opened, and their response heads checked, before the first reader starts. One
  // refusal turns ok false for the whole set. With n = 0 there are no clients or threads and ok
  // stays true.
  Streams(Rig& rig, int n) {
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<StreamClient>(
          rig.srv->Addr(), "/api/v1/stream", std::vector<std::pair<std::string, std::string>>{{"X-API-Key", rig.key}}));
      ok = ok && clients.back()->Head().starts_with("HTTP/1.1 200");
    }
    for (auto& c : clients)
      readers.emplace_back([this, cl = c.get()] {
        // The loop ends when NextChunk has nothing more to give, which is how a reader thread
        // finishes.
        while (auto chunk = cl->NextChunk()) {
          if (*chunk == ": ping\n\n") {
            ++pings;
            continue;
          }
          // One chunk may carry several events, so the id lines are counted, not the chunks. After
          // the first match only an id at the start of a line counts: "id: a", a blank line and
          // "id: b" in one chunk add two.
          for (size_t at = chunk->find("id: "); at != std::string::npos; at = chunk->find("\nid: ", at + 1)) ++events;
        }
      });
  }
  ~Streams() {
    // The connections are shut down before the joins, because a reader may be blocked waiting for
    // its next chunk.
    for (auto& c : clients) c->Shutdown();
    for (auto& t : readers) t.join();
  }
};

void BM_StreamPolls(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) return state.SkipWithError(rig.error.c_str());
  // Declared after the rig and so destroyed before it: the streams are closed and their readers
  // joined while the server is still up.
  Streams streams(rig, static_cast<int>(state.range(0)));
  if (!streams.ok) return state.SkipWithError("stream refused");
  double seconds = 0;
  for (auto _ : state) {
    // The counters have been running since the streams opened, so only the growth from here on is
    // counted.
    const uint64_t p0 = streams.pings, e0 = streams.events;
    const auto start = std::chrono::steady_clock::now();
    // The 60 sleeps of 100 ms make six seconds, and the store writes add a little more. The rates
    // are therefore divided by the measured time.
    for (int i = 0; i < 60; ++i) {
      rig.storeEvent();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["store_polls_per_s"] = double(streams.pings - p0) / seconds;
    // An event counts once for each stream that receives it. With 100 streams and close to ten
    // events stored per second, full delivery comes to nearly 1,000 per second.
    state.counters["events_per_s"] = double(streams.events - e0) / seconds;
  }
}
// One pass is already a whole measuring window, so the count is fixed at one.
BENCHMARK(BM_StreamPolls)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SendBesideStreams(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) return state.SkipWithError(rig.error.c_str());
  Streams streams(rig, static_cast<int>(state.range(0)));
  if (!streams.ok) return state.SkipWithError("stream refused");
  service::Service& s = *rig.engine->svc;
  const store::WalletRecord& w = rig.engine->wallet;
  const params::ChainParams p = params::Active("mainnet");
  service::CreateTransferRequest req;
  req.WalletID = w.ID;
  req.ToAddress = wallet::GenerateRingWalletConfig(&p).value().Address;
  req.Amount = 100000000;
  uint64_t n = 0;
  for (auto _ : state) {
    // A new key for each pass makes it a new transfer and not a repeat of the last one.
    req.IdempotencyKey = "bench-" + std::to_string(++n);
    store::WorkflowOutcome out = s.CreateTransfer(rig.engine->merchant, req);
    if (out.error || !out.transfer) return state.SkipWithError(out.error ? out.error->message().c_str() : "no transfer");
    // The output just spent is unfrozen and its reservation released with the clock stopped, so
    // the next pass can spend it again.
    state.PauseTiming();
    (void)rig.ring.ClearRingWalletFrozenForTx(w.WalletDir, HexDecode32(out.transfer->TxID).value());
    s.Store().UpdateReservationsForTransfer(out.transfer->ID, "released");
    state.ResumeTiming();
  }
}
// The run with no streams is the baseline for the run with 100.
BENCHMARK(BM_SendBesideStreams)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TxStatus(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) return state.SkipWithError(rig.error.c_str());
  auto c = net::Dial(rig.srv->Addr(), std::chrono::seconds(5));
  if (!c) return state.SkipWithError("dial");
  // No API key is sent, since this route is public.
  const std::string req = "GET /api/v1/wallet-lite/tx-status?txid=" + std::string(64, 'a') + " HTTP/1.1\r\nHost: b\r\n\r\n";
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    if (!(*c)->Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size())))
      return state.SkipWithError("write");
    std::string got;
    size_t end;
    // Reads until the head and the whole body are in. The length is looked up only once the blank
    // line has been found, so end is valid there. With the blank line at 150 and a Content-Length
    // of 80, the loop stops at 150 + 4 + 80 = 234 bytes. Without that header the body counts as
    // empty.
    while ((end = got.find("\r\n\r\n")) == std::string::npos || got.size() < end + 4 + [&] {
             const size_t at = got.find("Content-Length: ");
             return at == std::string::npos ? size_t{0} : std::stoul(got.substr(at + 16));
           }()) {
      auto r = (*c)->Read(std::span<uint8_t>(buf.data(), buf.size()));
      // A read of zero bytes means the server closed the connection, so the rest of the response
      // will not come.
      if (!r || *r == 0) return state.SkipWithError("read");
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    if (got.compare(9, 3, "200") != 0) return state.SkipWithError("status");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxStatus)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
