// Submission of a valid transfer over loopback RPC with 1 and 8 peers (the whole request, and the
// admission alone as it runs under the exclusive engine lock), and the rebroadcast of a pool of 64
// transfers. Peers are connections of the peer table that accept and drop every frame, so the
// figures are the node's own work, not a network's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "http/raw_client.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "net/conn.h"
#include "p2p/node.h"
#include "rpc/server.h"
#include "support/pool_fixture.h"
#include "support/ring_world.h"

using namespace kwo;

namespace {

constexpr uint64_t kFee = 2'000'000;

class DropConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrEOF); }
  Status Write(ByteSpan) override { return Ok(); }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "drop"; }
  std::string LocalAddr() const override { return "drop"; }
};

// A chain of 64 minting blocks, a peer node with `peers` dropping connections and an RPC server.
struct World {
  explicit World(int peers) {
    log::SetSinkForTest([](const std::string&) {});
    {
      chain::WriterLock lock(n->engineMu);
      w.MintBlocks(n);
    }
    node = p2p::NewNode(&n.params, n.db.get(), n.chain.get(), "", "", {}, 0);
    for (int i = 0; i < peers; ++i) {
      node->registerPeer("127.0.0." + std::to_string(i + 2) + ":1000", std::make_shared<DropConn>(), true, "",
                         nullptr);
    }
    srv = rpc::New("127.0.0.1:0", n.chain.get(), node->MP.get(), node->MP21.get(), n.db.get(), "bench-token");
    srv->SetP2P(node.get());
    (void)srv->Start();
  }
  ~World() {
    srv->Stop();
    node->Stop();
    log::SetSinkForTest(nullptr);
  }
  std::string Submit(const wire::XolunNativeTxV1& tx) {
    http::testing::RawClient c(srv->ListenAddr());
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"sendrawxolunnativetransaction","params":[")" +
                             HexEncode(tx.SerializeFull()) + "\"]}";
    (void)c.Send(http::testing::Post("/", body, "X-RPC-Token: bench-token\r\n"));
    auto r = c.Read();
    return r ? r->body : "";
  }
  void Remove(const Hash32& id) {
    chain::WriterLock lock(n->engineMu);
    node->MP21->RemoveTx(id);
  }

  chain::testing::Node n{chain::testing::HalvingEveryBlock()};
  chain::testing::RingWorld w;
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<rpc::Server> srv;
};

void BM_SubmitOverRPC(benchmark::State& state) {
  World world(int(state.range(0)));
  const wire::XolunNativeTxV1 tx = world.w.Transfer(world.w.mints[0].note, kFee, false);
  for (auto _ : state) {
    const std::string reply = world.Submit(tx);
    state.PauseTiming();
    if (reply.find("\"accepted\":true") == std::string::npos) state.SkipWithError("submission refused");
    world.Remove(tx.TxID());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SubmitOverRPC)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The step a submission spends under the exclusive engine lock: the tip height and the admission.
void BM_AdmissionUnderEngineLock(benchmark::State& state) {
  World world(0);
  const wire::XolunNativeTxV1 tx = world.w.Transfer(world.w.mints[0].note, kFee, false);
  for (auto _ : state) {
    {
      chain::WriterLock lock(world.n->engineMu);
      if (!world.node->MP21->AddTx(tx, world.n.TipBI().Height)) state.SkipWithError("admission refused");
    }
    state.PauseTiming();
    world.Remove(tx.TxID());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AdmissionUnderEngineLock)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RebroadcastPool64(benchmark::State& state) {
  World world(int(state.range(0)));
  // 64 spends of one note, differing in their fee, placed in the pool directly: admission would
  // keep only the first, and only the send path is measured here.
  {
    chain::WriterLock lock(world.n->engineMu);
    mempool::MempoolV21TestPeer peer(*world.node->MP21);
    for (uint64_t i = 0; i < 64; ++i) {
      mempool::EntryV21 e;
      e.Tx = world.w.Transfer(world.w.mints[0].note, kFee + i, false);
      e.TxID = e.Tx.TxID();
      peer.TxMap()[e.TxID] = std::move(e);
    }
  }
  for (auto _ : state) {
    auto r = world.node->RebroadcastXolunNativeMempool();
    if (!r) state.SkipWithError("rebroadcast failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_RebroadcastPool64)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
