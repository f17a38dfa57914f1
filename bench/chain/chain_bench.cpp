// Connecting empty blocks: per block, the index record with its cumulative work, the raw block,
// the canonical key and the head in one batch, then the rolling statistics the way a
// reorganisation to the new tip leaves them (the block's item, then the window brought in line
// with the tip). Reports blocks per second ("blocks/s"); the argument is the store's sync mode
// (0 "normal", 1 "safe").
//
// A 10-block reorganisation: two stored branches of 10 coinbase-only blocks above a common
// chain of 100, and each iteration switches the head from one branch tip to the other (10 blocks
// detached, 10 attached with their transparent state, key images, canonical keys and payload
// steps, all written as one batch). Reports time per switch; same argument.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "params/params.h"
#include "store/store.h"
#include "support/chain_peer.h"
#include "support/tempdir.h"
#include "wire/tx.h"

namespace {

using namespace kwo;
using chain::ChainTestPeer;

constexpr int64_t kBlocks = 10'000;

wire::BlockV1 EmptyBlock(const Hash32& prev, int64_t h, const params::ChainParams& p, uint64_t branch = 0) {
  wire::TxV1 cb;
  cb.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xffffffff;
  PutU64LE(in.ScriptSig, uint64_t(h));
  if (branch != 0) PutU64LE(in.ScriptSig, branch);
  in.Sequence = 0xffffffff;
  cb.TxIn.push_back(in);
  cb.TxOut.push_back(wire::TxOut{50'0000'0000, Bytes{0x51}});
  wire::BlockV1 b;
  b.Header.Version = 1;
  b.Header.PrevHash = prev;
  b.Header.Time = uint32_t(p.GenesisTime + 480 * h);
  b.Header.Bits = p.GenesisBits;
  b.Txns.push_back(cb);
  b.Header.MerkleRoot = cb.TxID();
  return b;
}

void BM_ConnectEmptyBlocks(benchmark::State& state) {
  const char* sync = state.range(0) == 0 ? "normal" : "safe";
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  for (auto _ : state) {
    state.PauseTiming();
    kwo::testing::TempDir dir;
    auto db = store::OpenWithBackend(dir.path(), {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = sync});
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    auto c = chain::NewChain(&*db, &p);
    state.ResumeTiming();

    Hash32 prev{};
    for (int64_t h = 0; h < kBlocks; ++h) {
      const wire::BlockV1 b = EmptyBlock(prev, h, p);
      const Hash32 hash = b.Header.HashLE();
      chain::BlockIndex bi;
      bi.Hash = hash;
      bi.Prev = prev;
      bi.Height = h;
      bi.Bits = b.Header.Bits;
      bi.Time = b.Header.Time;
      auto work = chain::CumWorkFromPrev(*db, prev, bi.Bits);
      if (!work) {
        state.SkipWithError(work.error().message().c_str());
        return;
      }
      bi.CumWork = *work;
      store::Batch batch;
      batch.Put(dbkeys::BlockIndex(hash), chain::EncodeBI(bi));
      batch.Put(dbkeys::BlockRawByHeight(h, hash), b.Serialize());
      batch.Put(dbkeys::CanonHeight(h), hash);
      batch.Put(dbkeys::MetaHead(), hash);
      if (auto st = db->WriteBatch(batch); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      ChainTestPeer(*c).updateRollingAfterCanonicalApply(h, b);
      if (auto st = ChainTestPeer(*c).rebuildRollingFromTip(); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      prev = hash;
    }
    benchmark::DoNotOptimize(c->RollingStatsSnapshot());

    state.PauseTiming();
    c.reset();
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["blocks/s"] = benchmark::Counter(double(kBlocks) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectEmptyBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Stores the block and its index record (as StoreBlock does) without connecting it.
Result<chain::BlockIndex> StoreOnly(store::DB& db, const wire::BlockV1& b, int64_t h) {
  chain::BlockIndex bi;
  bi.Hash = b.Header.HashLE();
  bi.Prev = b.Header.PrevHash;
  bi.Height = h;
  bi.Bits = b.Header.Bits;
  bi.Time = b.Header.Time;
  bi.CumWork = KWO_TRY(chain::CumWorkFromPrev(db, bi.Prev, bi.Bits));
  store::Batch batch;
  batch.Put(dbkeys::BlockIndex(bi.Hash), chain::EncodeBI(bi));
  batch.Put(dbkeys::BlockRawByHeight(h, bi.Hash), b.Serialize());
  KWO_TRY(db.WriteBatch(batch));
  return bi;
}

void BM_Reorg10Blocks(benchmark::State& state) {
  constexpr int64_t kBase = 100, kDepth = 10;
  const char* sync = state.range(0) == 0 ? "normal" : "safe";
  params::ChainParams p = params::Active(std::string(params::Mainnet));
  // The blocks here are not the network's: without its checkpoints any branch may win.
  p.Checkpoints.reset();
  kwo::testing::TempDir dir;
  auto db = store::OpenWithBackend(dir.path(), {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = sync});
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  auto c = chain::NewChain(&*db, &p);
  chain::BlockIndex tips[2];
  auto build = [&]() -> Status {
    Hash32 prev{};
    for (int64_t h = 0; h < kBase; ++h) {
      const wire::BlockV1 b = EmptyBlock(prev, h, p);
      const chain::BlockIndex bi = KWO_TRY(StoreOnly(*db, b, h));
      if (h == 0) {
        KWO_TRY(ChainTestPeer(*c).applyAsCanonical(bi, b));  // no head yet to switch from
      } else {
        KWO_TRY(ChainTestPeer(*c).reorgTo(bi));
      }
      prev = bi.Hash;
    }
    for (uint64_t branch = 0; branch < 2; ++branch) {
      Hash32 at = prev;
      for (int64_t h = kBase; h < kBase + kDepth; ++h) {
        tips[branch] = KWO_TRY(StoreOnly(*db, EmptyBlock(at, h, p, branch + 1), h));
        at = tips[branch].Hash;
      }
    }
    return ChainTestPeer(*c).reorgTo(tips[0]);
  };
  if (auto st = build(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  size_t next = 1;
  for (auto _ : state) {
    if (auto st = ChainTestPeer(*c).reorgTo(tips[next]); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    next ^= 1;
  }
  c.reset();
  (void)db->Close();
}
BENCHMARK(BM_Reorg10Blocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
