// Connecting blocks that carry a real ring payload (a coinbase mint with its lattice proof and
// encrypted note) into a RocksDB store in the default, synced mode ("safe"): what a node syncing
// from a peer pays per block for the store writes of connection. The blocks are made once, before
// any timing; each iteration opens a fresh store, holds the genesis block and then connects them.
//
// BM_ConnectPayloadBlocks/0: the block, then its payload, then the payload's application, each a
//   call of its own (a sidecar that arrives after its block).
// BM_ConnectPayloadBlocks/1: the block with its payload in one call (a sidecar that arrived first,
//   or the miner's own block).
// Reports blocks per second ("blocks/s") and the stored size of block plus payload ("bytes/block").
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/chain.h"
#include "chain/payload.h"
#include "consensus/consensus.h"
#include "store/store.h"
#include "support/ring_world.h"
#include "support/tempdir.h"

namespace {

using namespace kwo;
using chain::testing::PayloadBlock;

constexpr int kBlocks = 200;

struct Blocks {
  params::ChainParams params = chain::testing::EasyParams();
  std::vector<PayloadBlock> chain;
  double bytes = 0;  // mean stored bytes per block: block plus payload
};

// A chain of kBlocks payload blocks on the parameters' genesis, mined once through a scratch node.
const Blocks& PayloadChain() {
  static const Blocks made = [] {
    Blocks out;
    chain::testing::Node n(out.params);
    chain::WriterLock lock(n->engineMu);
    chain::testing::RingWorld w;
    for (int i = 0; i < kBlocks; ++i) {
      const chain::BlockIndex tip = n.TipBI();
      const auto mint = w.Mint(uint64_t(consensus::Subsidy(n.params, tip.Height + 1)));
      out.chain.push_back(chain::testing::MineWithPayload(n.params, tip, 900 + uint64_t(i), {mint.tx}));
      chain::testing::Feed(n, out.chain.back());
      out.bytes += double(out.chain.back().block.Serialize().size() +
                          chain::EncodeRingBlockPayload(out.chain.back().payload).size());
    }
    out.bytes /= kBlocks;
    return out;
  }();
  return made;
}

void BM_ConnectPayloadBlocks(benchmark::State& state) {
  const bool together = state.range(0) == 1;
  const Blocks& blocks = PayloadChain();
  for (auto _ : state) {
    state.PauseTiming();
    kwo::testing::TempDir dir;
    auto db = store::OpenWithBackend(dir.path(), {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = "safe"});
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    auto c = chain::NewChain(&*db, &blocks.params);
    {
      chain::WriterLock lock(c->engineMu);
      if (auto g = c->StoreBlock(chain::testing::GenesisBlock(blocks.params)); !g) {
        state.SkipWithError(g.error().message().c_str());
        return;
      }
    }
    state.ResumeTiming();

    for (const PayloadBlock& pb : blocks.chain) {
      chain::WriterLock lock(c->engineMu);  // per block, as the peer network holds it
      Result<Hash32> stored = together ? c->StoreBlock(pb.block, &pb.payload) : c->StoreBlock(pb.block);
      Status st = stored ? Ok() : Status(Fail(stored.error()));
      if (st && !together) {
        st = c->StoreXolunNativeBlockPayload(pb.Hash(), pb.payload);
        if (st) st = c->MaybeApplyStoredXolunNativeForCanonicalBlock(c->GetBI(pb.Hash()).value().value());
      }
      if (!st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }

    state.PauseTiming();
    c.reset();
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(kBlocks) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes/block"] = blocks.bytes;
}
BENCHMARK(BM_ConnectPayloadBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
