// The cost of refusing a transfer whose ring names a member the chain does not have, against a
// privacy output set of 200,000 outputs in RocksDB, next to the precheck of an honest transfer.
// Each refused transfer names a fresh fabricated member (the last of its 64), so nothing learnt
// from an earlier refusal helps; the pool runs every stage up to the ring-member check.
//
// BM_PrecheckHonest: the structural precheck of an honest one-input transfer (about 64 KB).
// BM_RingMemberCheck/1: the ring-member check of that transfer (64 members, all stored).
// BM_RingMemberCheck/0: the same check of a transfer whose last member is fabricated.
// BM_AdmitHonest: the pool's admission of the honest transfer, every stage but the proof.
// BM_AdmitFabricatedMember/1: the pool's refusal of a fabricated member, the index built.
// BM_AdmitFabricatedMember/0: the same with the index not built (a walk of the set per miss), as
// every miss cost before a built index answered on its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chainstate/chainstate.h"
#include "dbkeys/dbkeys.h"
#include "log/log.h"
#include "store/store.h"
#include "support/pool_fixture.h"
#include "support/tempdir.h"

namespace {

using namespace kwo;
using namespace kwo::mempool::testpool;

constexpr uint64_t kOutputs = 200'000;
constexpr uint32_t kMemberSeed = 1000;  // the ring members of Transfer(): seeds 1000..1063
constexpr int kFabricated = 256;

Hash32 Numbered(uint64_t n, uint8_t tag) {
  Hash32 h{};
  h[0] = tag;
  for (int i = 0; i < 8; ++i) h[1 + i] = uint8_t(n >> (8 * i));
  return h;
}

// A transfer whose ring is the 64 stored members with the last one replaced by a commitment no
// output has; its linking tag is fresh as well.
wire::XolunNativeTxV1 FabricatedMemberTx(uint32_t n) {
  using namespace wire::testfx;
  Parts p = Transfer(1, 2, kFee);
  std::vector<Bytes> members;
  for (uint32_t j = 0; j < 63; ++j) members.push_back(Commitment(kMemberSeed + j));
  members.push_back(Commitment(7'000'000 + n));
  p.rings = {RingOf(members)};
  p.tags = {LinkingTag(100'000 + n)};
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.Fee = kFee;
  tx.RangeProof = p.Build();
  auto dec = wire::ParseXolunNativeTxV1(tx.SerializeFull());
  if (!dec) std::abort();
  return dec->Tx;
}

// 200,000 outputs: the 64 ring members first, then outputs with small notes; the index built.
struct World {
  kwo::testing::TempDir dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<chainstate::XolunNativeChainState> cs;
  std::unique_ptr<mempool::MempoolV21> pool;
  params::ChainParams params = TestParams();
  wire::XolunNativeTxV1 honest = RealV3(1, kFee);
  std::vector<wire::XolunNativeTxV1> fabricated;

  World() {
    auto opened = store::OpenWithBackend(dir.path(), {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = "normal"});
    if (!opened) std::abort();
    db = std::make_unique<store::DB>(std::move(*opened));
    cs = chainstate::NewXolunNativeChainState(db.get());
    wire::testfx::MapResolver members;
    PutRingMembers(members);
    uint64_t g = 0;
    while (g < kOutputs) {
      store::Batch b;
      for (uint64_t k = 0; k < 10'000 && g < kOutputs; ++k, ++g) {
        wire::TxOutXolunNative out;
        if (g < 64) {
          out = members.outs.at(kMemberSeed + g);
        } else {
          out.OneTimePub = Numbered(g, 0x0A);
          out.Commitment = Numbered(g, 0xC0);
          out.ECDHInfo = wire::testfx::Field(1, Bytes(120, uint8_t(g)));
        }
        if (!cs->OutSet->PutOutput(&b, g, out, chainstate::OutMeta{.Height = uint32_t(g / 100)})) std::abort();
      }
      cs->OutSet->setOutCountBatch(&b, g);
      if (!cs->OutSet->WriteBatch(b)) std::abort();
    }
    if (!cs->OutSet->EnsureCommitmentIndex()) std::abort();
    // Every refusal is logged; the lines would only measure the terminal.
    log::SetSinkForTest([](const std::string&) {});
    pool = mempool::NewMempoolV21(&params, mempool::NewChainStateReader(cs.get()));
    pool->Rules = std::make_shared<TestRules>();
    for (uint32_t n = 0; n < kFabricated; ++n) fabricated.push_back(FabricatedMemberTx(n));
  }

  void SetIndexBuilt(bool built) {
    store::Batch b;
    if (built) {
      if (!cs->OutSet->EnsureCommitmentIndex()) std::abort();
      return;
    }
    b.Del(dbkeys::OutCommitmentIndexBuilt());
    if (!cs->OutSet->WriteBatch(b)) std::abort();
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_PrecheckHonest(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto s = xolunconsensus::PrecheckTxV3(w.honest, xolunconsensus::DefaultConsensusLimits());
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(s->InputCount);
  }
  state.counters["artifact_bytes"] = double(w.honest.RangeProof.size());
}
BENCHMARK(BM_PrecheckHonest)->Unit(benchmark::kMicrosecond);

void BM_RingMemberCheck(benchmark::State& state) {
  World& w = TheWorld();
  const bool honest = state.range(0) == 1;
  std::vector<wire::XolunArtifactSummary> summaries;
  for (const auto& tx : honest ? std::vector<wire::XolunNativeTxV1>{w.honest} : w.fabricated) {
    summaries.push_back(*wire::ParseXolunArtifactSummary(tx.RangeProof));
  }
  size_t next = 0;
  for (auto _ : state) {
    const Status st = xolunconsensus::VerifyRingMembersExist(summaries[next++ % summaries.size()], w.cs.get());
    if (bool(st) != honest) {
      state.SkipWithError(st ? "a fabricated member was found" : st.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RingMemberCheck)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_AdmitHonest(benchmark::State& state) {
  World& w = TheWorld();
  const Hash32 txid = w.honest.TxID();
  for (auto _ : state) {
    auto st = w.pool->AddTx(w.honest, 5);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    state.PauseTiming();
    w.pool->RemoveTx(txid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdmitHonest)->Unit(benchmark::kMicrosecond);

void BM_AdmitFabricatedMember(benchmark::State& state) {
  World& w = TheWorld();
  const bool built = state.range(0) == 1;
  w.SetIndexBuilt(built);
  size_t next = 0;
  for (auto _ : state) {
    const auto& tx = w.fabricated[next++ % w.fabricated.size()];
    auto st = w.pool->AddTx(tx, 5);
    if (st || !st.error().message().starts_with(mempool::stage::kRingMembers)) {
      state.SkipWithError(st ? "a fabricated member was admitted" : st.error().message().c_str());
      break;
    }
  }
  w.SetIndexBuilt(true);
  state.counters["outputs"] = double(kOutputs);
}
BENCHMARK(BM_AdmitFabricatedMember)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdmitFabricatedMember)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
