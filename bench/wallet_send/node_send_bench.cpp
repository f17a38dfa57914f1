// A node-mode send and a fee quote against a node's RPC server over loopback: an in-process chain
// of 256 blocks whose ring mints all pay the wallet, its pool and peer node, and the wallet synced
// from it. The send is the command's whole node path: automatic fee (decoys and ring members over
// RPC, the real transfer builder with its proof, the fee estimate, the rebuilds the fee loop asks
// for), then the broadcast and the status call. Between sends the transfer leaves the pool and its
// input is released, so every send spends from the same wallet state.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "addr/addr.h"
#include "base/hex.h"
#include "chain/engine_lock.h"
#include "cmd/kwo/ringwallet_cmd.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "p2p/node.h"
#include "params/params.h"
#include "rpc/server.h"
#include "rpcclient/client.h"
#include "stealth/stealth.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"
#include "wallet/send.h"
#include "wallet/sent.h"
#include "wallet/sync.h"

namespace kwo::wallet {
namespace {

constexpr const char* kToken = "bench-token";
constexpr uint64_t kAmount = 100'000'000;
constexpr double kSafety = 1.1;

const params::ChainParams& mainParams() {
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

// A third party's address: the payee of every send.
std::string payee() {
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, 0x42)).value().public_key;
  return addr::EncodeRingAddress(&mainParams(), addr::RingAddress{key}).value();
}

struct World {
  World() {
    log::SetSinkForTest([](const std::string&) {});
    auto cfg = CreateRingWalletFromEntropy(walletDir, &mainParams(), Bytes(32, 9));
    if (!cfg) {
      err = "wallet: " + cfg.error().message();
      return;
    }
    w.miner.pk = HexDecode(cfg->MLKEMPub).value();
    w.miner.sk = HexDecode(cfg->MLKEMPriv).value();
    {
      chain::WriterLock lock(n->engineMu);
      w.MintBlocks(n, 256);
    }
    node = p2p::NewNode(&n.params, n.db.get(), n.chain.get(), "", "", {}, 0);
    srv = rpc::New("127.0.0.1:0", n.chain.get(), node->MP.get(), node->MP21.get(), n.db.get(), kToken);
    srv->SetP2P(node.get());
    if (auto st = srv->Start(); !st) {
      err = "rpc server: " + st.error().message();
      return;
    }
    client = rpcclient::Client::New("http://" + srv->ListenAddr() + "/", kToken, std::chrono::seconds(30));
    RPCOutputSource src(client.get());
    auto synced = SyncRingWalletFromSource(&src, walletDir, 0, 0, {});
    if (!synced.ok()) err = "sync: " + synced.Err->message();
  }
  ~World() {
    if (srv) srv->Stop();
    if (node) node->Stop();
    log::SetSinkForTest(nullptr);
  }
  // The transfer out of the pool and its input back to the wallet.
  void Undo(const Hash32& txid) {
    {
      chain::WriterLock lock(n->engineMu);
      node->MP21->RemoveTx(txid);
    }
    (void)ClearRingWalletFrozenForTx(walletDir, txid);
  }

  chain::testing::Node n;
  chain::testing::RingWorld w;
  testing::TempDir dir;
  std::string walletDir = dir / "wallet";
  std::string to = payee();
  std::unique_ptr<p2p::Node> node;
  std::unique_ptr<rpc::Server> srv;
  std::shared_ptr<rpcclient::Client> client;
  std::string err;
};

void BM_NodeModeSend(benchmark::State& state) {
  World world;
  if (!world.err.empty()) {
    state.SkipWithError(world.err.c_str());
    return;
  }
  uint64_t fee = 0, vweight = 0;
  for (auto _ : state) {
    auto built = cmd::buildRingSendRPC(world.client.get(), world.walletDir, world.to, kAmount, 0, kSafety, 0, "");
    if (!built) {
      state.SkipWithError(("build: " + built.error().message()).c_str());
      return;
    }
    auto rep = cmd::sendAndCheck(world.client.get(), built->RawHex);
    state.PauseTiming();
    world.Undo(built->TxID);
    if (!rep) {
      state.SkipWithError(("broadcast: " + rep.error().message()).c_str());
      return;
    }
    fee = built->Fee;
    vweight = built->VWeight;
    state.ResumeTiming();
  }
  state.counters["fee"] = double(fee);
  state.counters["vweight"] = double(vweight);
}
BENCHMARK(BM_NodeModeSend)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendQuote(benchmark::State& state) {
  World world;
  if (!world.err.empty()) {
    state.SkipWithError(world.err.c_str());
    return;
  }
  uint64_t fee = 0;
  for (auto _ : state) {
    auto q = QuoteXolunNativeFromWalletRPC(world.client.get(), world.walletDir, world.to, kAmount, 0, kSafety, 0, "");
    if (!q) {
      state.SkipWithError(("quote: " + q.error().message()).c_str());
      return;
    }
    fee = q->EstimatedFee;
  }
  state.counters["fee"] = double(fee);
}
BENCHMARK(BM_SendQuote)->Unit(benchmark::kMillisecond)->UseRealTime();

// One build with a manual fee, released again: the unit both figures above are made of (an
// automatic fee builds at least twice).
void BM_NodeModeBuild(benchmark::State& state) {
  World world;
  if (!world.err.empty()) {
    state.SkipWithError(world.err.c_str());
    return;
  }
  for (auto _ : state) {
    auto b = BuildXolunNativeFromWalletRPCWithMemo(world.client.get(), world.walletDir, world.to, kAmount,
                                                   2'000'000, "");
    state.PauseTiming();
    if (b.TxID != Hash32{}) (void)ClearRingWalletFrozenForTx(world.walletDir, b.TxID);
    if (!b.ok()) {
      state.SkipWithError(("build: " + b.Err->message()).c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["fee"] = 2'000'000;
}
BENCHMARK(BM_NodeModeBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet
