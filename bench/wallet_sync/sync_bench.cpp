// Wallet sync: outputs read, offered to the scanner and stored per second, from an in-memory
// source (no owned outputs, and 1 % owned), and from a node's chain of 1k, 4k and 16k one-mint
// blocks both over its RPC server on loopback and from its store in process; the first
// sync of a restored wallet over a 2,000-block chain with 500 transfers (its key images and spend
// scan included); and the first-index search of a rescan over 100,000 outputs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "consensus/consensus.h"
#include "params/params.h"
#include "rpc/server.h"
#include "rpcclient/client.h"
#include "support/lattice_proof_fixture.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"
#include "support/tempdir.h"
#include "wallet/keyimage.h"
#include "xolun_lattice.h"
#include "wallet/ringwallet.h"
#include "wallet/sync.h"

namespace kwo::wallet {
namespace {

const params::ChainParams& mainParams() {
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

class VectorSource final : public OutputSource {
 public:
  std::vector<OutputRecord> outs;
  Result<uint64_t> GetOutCount() override { return uint64_t(outs.size()); }
  Result<std::optional<OutputRecord>> GetOutputRecord(uint64_t gidx) override {
    if (gidx >= outs.size()) return std::optional<OutputRecord>();
    return std::optional<OutputRecord>(outs[gidx]);
  }
  Status GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                         uint64_t* total) override {
    *total = outs.size();
    for (uint64_t i = start; i < outs.size() && records->size() < limit; ++i) records->push_back(outs[i]);
    return Ok();
  }
  Result<std::optional<Hash32>> GetBlockHash(uint64_t height) override {
    Hash32 h{};
    h[0] = uint8_t(height);
    return std::optional<Hash32>(h);
  }
  // Blocks without privacy transactions up to the last output's height.
  Result<std::optional<std::vector<BlockSpend>>> GetBlockSpends(uint64_t height) override {
    if (outs.empty() || height > outs.back().Height) return std::optional<std::vector<BlockSpend>>();
    return std::optional<std::vector<BlockSpend>>(std::vector<BlockSpend>{});
  }
};

// A wallet and a source of n real sealed notes, every 1/ownEvery-th sealed to the wallet.
struct Fixture {
  testing::TempDir dir;
  std::string walletFile;
  VectorSource src;
  Fixture(uint64_t n, uint64_t ownEvery) {
    auto cfg = CreateRingWalletFromEntropy(dir / "template", &mainParams(), Bytes(32, 9));
    walletFile = RingWalletPath(dir / "template");
    lattice_test::Chain toy;
    lattice_test::Recipient me, other;
    me.pk = HexDecode(cfg->MLKEMPub).value();
    me.sk = HexDecode(cfg->MLKEMPriv).value();
    for (uint64_t i = 0; i < n; ++i) {
      const bool mine = ownEvery != 0 && i % ownEvery == 0;
      lattice_test::Mint m = lattice_test::MintTo(toy, mine ? me : other, 1000);
      OutputRecord r{i, i / 10, {}, 0, toy.Output(m.note.gidx)};
      r.TxID[0] = uint8_t(i);
      r.TxID[1] = uint8_t(i >> 8);
      r.TxID[2] = uint8_t(i >> 16);
      src.outs.push_back(std::move(r));
    }
  }
  // A fresh wallet directory with the template's keys and an empty database.
  std::string Fresh(int n) {
    const std::string d = dir / ("w" + std::to_string(n));
    std::filesystem::create_directories(d);
    std::filesystem::copy_file(walletFile, d + "/ringwallet.json");
    return d;
  }
};

void BM_SyncInMemory(benchmark::State& state) {
  static std::map<int64_t, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[state.range(0)];
  if (!f) f = std::make_unique<Fixture>(10000, uint64_t(state.range(0)));
  static int n = 0;  // the benchmark function runs several times; every run needs new directories
  for (auto _ : state) {
    state.PauseTiming();
    const std::string d = f->Fresh(n++);
    state.ResumeTiming();
    auto out = SyncRingWalletFromSource(&f->src, d, 0, 0, {});
    if (!out.ok()) state.SkipWithError(out.Err->message().c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f->src.outs.size()));
}
// Argument: one owned output in every n (0: none).
BENCHMARK(BM_SyncInMemory)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A source timing the reads the sync makes of it: the output ranges and the spend scan's blocks.
class TimedSource final : public OutputSource {
 public:
  explicit TimedSource(OutputSource* s) : inner(s) {}
  OutputSource* inner;
  std::chrono::nanoseconds rangeReads{0}, spendReads{0};
  uint64_t blocksRead = 0;
  Result<uint64_t> GetOutCount() override { return inner->GetOutCount(); }
  Result<std::optional<OutputRecord>> GetOutputRecord(uint64_t g) override { return inner->GetOutputRecord(g); }
  Status GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                         uint64_t* total) override {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = inner->GetOutputsRange(start, limit, records, total);
    rangeReads += std::chrono::steady_clock::now() - t0;
    return r;
  }
  Result<std::optional<Hash32>> GetBlockHash(uint64_t h) override { return inner->GetBlockHash(h); }
  Result<std::optional<std::vector<BlockSpend>>> GetBlockSpends(uint64_t h) override {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = inner->GetBlockSpends(h);
    spendReads += std::chrono::steady_clock::now() - t0;
    ++blocksRead;
    return r;
  }
};

// A node whose chain holds n blocks of one mint each (n privacy outputs of about 6.5 KB), sealed
// to the wallet's keys or to a stranger's, and its RPC server on loopback. Built once per
// argument pair and shared by the RPC and in-process runs, so both read the very same chain.
struct NodeWorld {
  chain::testing::Node node;
  chain::testing::RingWorld w;
  testing::TempDir dir;
  std::unique_ptr<rpc::Server> srv;
  std::shared_ptr<rpcclient::Client> client;
  uint64_t total = 0;
  int runs = 0;
  NodeWorld(int n, bool owned) {
    auto cfg = CreateRingWalletFromEntropy(dir / "template", &mainParams(), Bytes(32, 9));
    if (owned) {
      w.miner.pk = HexDecode(cfg->MLKEMPub).value();
      w.miner.sk = HexDecode(cfg->MLKEMPriv).value();
    }
    {
      chain::WriterLock lock(node->engineMu);
      w.MintBlocks(node, n);
    }
    srv = rpc::New("127.0.0.1:0", node.chain.get(), nullptr, nullptr, node.db.get(), "");
    if (!srv->Start()) throw std::runtime_error("rpc server");
    client = rpcclient::Client::New("http://" + srv->ListenAddr() + "/", "", std::chrono::seconds(30));
    total = uint64_t(n);
  }
  ~NodeWorld() { srv->Stop(); }
  std::string Fresh() {
    const std::string d = dir / ("w" + std::to_string(runs++));
    std::filesystem::create_directories(d);
    std::filesystem::copy_file(RingWalletPath(dir / "template"), d + "/ringwallet.json");
    return d;
  }
};

NodeWorld& worldOf(int n, bool owned) {
  static std::map<std::pair<int, bool>, std::unique_ptr<NodeWorld>> worlds;
  auto& w = worlds[{n, owned}];
  if (!w) w = std::make_unique<NodeWorld>(n, owned);
  return *w;
}

// A first sync of the whole chain into a fresh wallet (the spend scan's block reads included),
// from the given source; outputs per second.
// Counters: the shares of the wall time spent waiting for output ranges and for the spend scan's
// blocks.
void runSync(benchmark::State& state, NodeWorld& world, OutputSource* src) {
  TimedSource timed(src);
  std::chrono::nanoseconds wall{0};
  for (auto _ : state) {
    state.PauseTiming();
    const std::string d = world.Fresh();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = SyncRingWalletFromSource(&timed, d, 0, 0, {});
    wall += std::chrono::steady_clock::now() - t0;
    if (!out.ok()) state.SkipWithError(out.Err->message().c_str());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(world.total));
  state.counters["range_share"] = double(timed.rangeReads.count()) / double(wall.count());
  state.counters["spend_share"] = double(timed.spendReads.count()) / double(wall.count());
}

// Arguments: outputs on the chain; 1 when every output is the wallet's, 0 when none is.
void BM_SyncOverLoopbackRPC(benchmark::State& state) {
  NodeWorld& world = worldOf(int(state.range(0)), state.range(1) != 0);
  RPCOutputSource src(world.client.get());
  runSync(state, world, &src);
}
BENCHMARK(BM_SyncOverLoopbackRPC)
    ->ArgsProduct({{1024, 4096, 16384}, {0}})
    ->Args({4096, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The spend scan's block reads alone over loopback RPC, one after another (argument 0) or
// announced first so the source fetches ahead (1); blocks per second.
void BM_BlockSpendsOverRPC(benchmark::State& state) {
  NodeWorld& world = worldOf(4096, false);
  RPCOutputSource src(world.client.get());
  const uint64_t n = world.total;
  for (auto _ : state) {
    if (state.range(0) != 0) src.WillReadBlocks(1, n);
    for (uint64_t h = 1; h <= n; ++h) {
      auto got = src.GetBlockSpends(h);
      if (!got || !got->has_value()) state.SkipWithError("block read");
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_BlockSpendsOverRPC)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same sync of the same chain read from the node's store in process.
void BM_SyncInProcess(benchmark::State& state) {
  NodeWorld& world = worldOf(int(state.range(0)), state.range(1) != 0);
  chainOutputSource src(world.node.chain.get());
  runSync(state, world, &src);
}
BENCHMARK(BM_SyncInProcess)
    ->ArgsProduct({{1024, 4096, 16384}, {0}})
    ->Args({4096, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A transfer of `in` over a ring of the first outputs of the chain and `in` itself, paying a third
// party 1,000,000 and the rest back to the wallet; its outputs join the toy set.
wire::XolunNativeTxV1 transferOf(chain::testing::RingWorld& w, const lattice_test::OwnedNote& in, uint64_t fee) {
  lattice_test::BindWalletRuntime();
  std::vector<uint64_t> ring;
  for (uint64_t g = 0; ring.size() < 63; ++g) {
    if (g != in.gidx) ring.push_back(g);
  }
  const auto at = std::lower_bound(ring.begin(), ring.end(), in.gidx);
  const size_t real = size_t(at - ring.begin());
  ring.insert(at, in.gidx);
  const uint64_t toOther = 1'000'000;
  const auto req = lattice_test::WriteTransferRequest(w.toy, in, ring, real,
                                                      {{&w.alice, toOther}, {&w.miner, in.amount - toOther - fee}}, fee);
  const auto answer = lattice_test::Prove(req.bytes);
  if (answer.rc != XOLUN_OK || answer.status != XOLUN_STATUS_OK) throw std::runtime_error("prove: " + answer.message);
  lattice_test::Confirm(w.toy, answer.artifact);
  return lattice_test::TxV3(answer.artifact, ring);
}

// The first sync of a restored wallet: a 2,000-block chain whose blocks each mint the subsidy to
// the wallet and 500 of which also carry a transfer of one of the wallet's earlier mints (paying a
// third party and the change back), read over loopback RPC into a fresh database. Counters: outputs
// and blocks per second, the spend scan's block reads as a share of the time, and the key-image
// derivations of the owned outputs as a share (measured apart, after the timed runs).
void BM_RestoredWalletSync(benchmark::State& state) {
  constexpr int kBlocks = 2000, kTransfers = 500;
  constexpr uint64_t kFee = 2'000'000;
  chain::testing::Node node;
  chain::testing::RingWorld w;
  testing::TempDir dir;
  auto cfg = CreateRingWalletFromEntropy(dir / "template", &mainParams(), Bytes(32, 9));
  w.miner.pk = HexDecode(cfg->MLKEMPub).value();
  w.miner.sk = HexDecode(cfg->MLKEMPriv).value();
  {
    chain::WriterLock lock(node->engineMu);
    w.MintBlocks(node, 100);
    std::vector<lattice_test::OwnedNote> notes;  // the wallet's mints, oldest first
    for (const auto& m : w.mints) notes.push_back(m.note);
    int transfers = 0;
    size_t spend = 0;
    for (int b = 100; b < kBlocks; ++b) {
      const int64_t height = node.TipBI().Height + 1;
      const uint64_t subsidy = uint64_t(consensus::Subsidy(node.params, height));
      const bool transfer = transfers < kTransfers && b % 3 == 1;
      chain::RingPayload payload;
      lattice_test::Mint m = w.Mint(subsidy + (transfer ? kFee : 0));
      payload.push_back(m.tx);
      notes.push_back(m.note);
      if (transfer) {
        payload.push_back(transferOf(w, notes[spend++], kFee));
        ++transfers;
      }
      chain::testing::Feed(node, chain::testing::MineWithPayload(node.params, node.TipBI(), 5000 + uint64_t(b),
                                                                 std::move(payload)));
    }
  }
  auto srv = rpc::New("127.0.0.1:0", node.chain.get(), nullptr, nullptr, node.db.get(), "");
  if (!srv->Start()) {
    state.SkipWithError("rpc server");
    return;
  }
  auto client = rpcclient::Client::New("http://" + srv->ListenAddr() + "/", "", std::chrono::seconds(30));
  RPCOutputSource rpcSrc(client.get());
  const uint64_t total = rpcSrc.GetOutCount().value_or(0);
  static int n = 0;  // as above
  std::chrono::nanoseconds wall{0}, spendReads{0};
  std::string last;
  for (auto _ : state) {
    state.PauseTiming();
    last = dir / ("r" + std::to_string(n++));
    std::filesystem::create_directories(last);
    std::filesystem::copy_file(RingWalletPath(dir / "template"), last + "/ringwallet.json");
    TimedSource src(&rpcSrc);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto out = SyncRingWalletFromSource(&src, last, 0, 0, {});
    wall += std::chrono::steady_clock::now() - t0;
    spendReads += src.spendReads;
    if (!out.ok()) state.SkipWithError(out.Err->message().c_str());
  }
  // The derivations alone, over the outputs the last run stored (after the timed loop).
  std::chrono::nanoseconds derive{0};
  if (auto opened = OpenRingSQLite(last)) {
    const auto outs = opened->Store->ListRecentOutputs(0).value_or(std::vector<store::OwnedOutput>{});
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& o : outs) (void)DeriveOutputKeyImage(o, opened->Config.Address);
    derive = std::chrono::steady_clock::now() - t0;
    state.counters["owned_outputs"] = double(outs.size());
    if (auto st = RingWalletStatus(last)) state.counters["spendable_outputs"] = (*st)["spendable_outputs"].get<double>();
    opened->Store->Close();
  }
  const double secs = std::chrono::duration<double>(wall).count();
  const double runs = double(state.iterations());
  state.counters["outputs_per_s"] = double(total) * runs / secs;
  state.counters["blocks_per_s"] = double(kBlocks) * runs / secs;
  state.counters["spend_scan_share"] = std::chrono::duration<double>(spendReads).count() / secs;
  state.counters["key_image_share"] = std::chrono::duration<double>(derive).count() * runs / secs;
  srv->Stop();
}
BENCHMARK(BM_RestoredWalletSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FindFirstGIDXForHeight(benchmark::State& state) {
  VectorSource src;
  for (uint64_t i = 0; i < 100000; ++i) src.outs.push_back(OutputRecord{i, i / 10, {}, 0, {}});
  for (auto _ : state) {
    auto g = findFirstGIDXForHeight(&src, 9999);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_FindFirstGIDXForHeight)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet
