// Connecting empty blocks: per block, the index record with its cumulative work, the raw block,
// the canonical key and the head in one batch, then the rolling statistics the way a
// reorganisation to the new tip leaves them (the block's item, then the window brought in line
// with the tip). Reports blocks per second ("blocks/s"); the argument is the store's sync mode
// (0 "normal", 1 "safe").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "params/params.h"
#include "store/store.h"
#include "wire/tx.h"

namespace {

using namespace kwo;

constexpr int64_t kBlocks = 10'000;

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-chain-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

wire::BlockV1 EmptyBlock(const Hash32& prev, int64_t h, const params::ChainParams& p) {
  wire::TxV1 cb;
  cb.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xffffffff;
  PutU64LE(in.ScriptSig, uint64_t(h));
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
    TempDir dir;
    auto db = store::OpenWithBackend(dir.path, {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = sync});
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
      c->updateRollingAfterCanonicalApply(h, b);
      if (auto st = c->rebuildRollingFromTip(); !st) {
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

}  // namespace
