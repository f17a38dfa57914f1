/*
 * Times snapshot export, snapshot import and the v14 migration on fabricated RocksDB stores. Each
 * store is written and closed before the code under test opens the same path. Export and import
 * run through their command entry points with output sent to /dev/null, while the migration works
 * on a chain opened in this process and holds its writer lock.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "chain/block_index.h"
#include "chain/engine_lock.h"
#include "cmd/kwo/open_chain.h"
#include "cmd/kwo/snapshot.h"
#include "dbkeys/dbkeys.h"
#include "ops/migrate_v14.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace {

using namespace kwo;

// VmHWM is the high-water mark of the whole process and does not fall when memory is freed, so a
// benchmark also reports peaks reached by its own setup and by benchmarks run before it. The
// kernel gives it in kB: 204800 becomes 200 MiB.
double PeakRSSMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Distinct heights give distinct hashes, since bytes 1 to 8 hold the whole height, low byte first:
// 258 gives ab 02 01 00 and so on.
Hash32 HashOf(int64_t h) {
  Hash32 x{};
  x[0] = 0xab;
  for (int i = 0; i < 8; ++i) x[size_t(1 + i)] = uint8_t(h >> (8 * i));
  return x;
}

// A canonical chain 0..tip and `pairs` unspent pairs shaped like real ones (amount, one-byte
// script, height, coinbase flag); old-layout raw blocks and undo records when asked.
void Fabricate(const std::string& path, int64_t tip, int64_t pairs, bool oldLayout) {
  auto db = store::OpenWithBackend(path, store::OpenOptions{.Backend = "rocksdb", .SyncMode = "fast"});
  store::Batch b;
  for (int64_t h = 0; h <= tip; ++h) {
    chain::BlockIndex bi;
    bi.Hash = HashOf(h);
    if (h > 0) bi.Prev = HashOf(h - 1);
    bi.Height = h;
    b.Put(dbkeys::BlockIndex(bi.Hash), chain::EncodeBI(bi));
    b.Put(dbkeys::CanonHeight(h), ByteSpan(bi.Hash));
    if (oldLayout) {
      b.Put(dbkeys::BlockRaw(bi.Hash), Bytes(600, uint8_t(h)));
      b.Put(dbkeys::Undo(bi.Hash), Bytes(120, uint8_t(h)));
    }
  }
  b.Put(dbkeys::MetaHead(), ByteSpan(HashOf(tip)));
  (void)db->WriteBatch(b);  // fabricated input; a failure shows as an empty export
  // Both loops advance the same i, so a batch ends at 50,000 pairs or at the last pair, whichever
  // comes first; 100,000 pairs take two batches. This bounds the memory one batch holds.
  for (int64_t i = 0; i < pairs;) {
    store::Batch pb;
    for (int64_t n = 0; n < 50000 && i < pairs; ++n, ++i) {
      Hash32 txid = HashOf(i * 7919);
      txid[31] = uint8_t(i);
      pb.Put(dbkeys::UTXO(txid, uint32_t(i % 3)), Bytes{0x10, 0x27, 0, 0, 0, 0, 0, 0, 1, 0x51, 2, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    (void)db->WriteBatch(pb);  // as above
  }
  (void)db->Close();  // as above
}

// Both streams share one FILE, so callers close io.out alone; closing io.err as well would close
// it twice.
cmd::CmdStreams Quiet() {
  cmd::CmdStreams io;
  io.out = std::fopen("/dev/null", "w");
  io.err = io.out;
  return io;
}

void BM_SnapshotExport(benchmark::State& state) {
  kwo::testing::TempDir dir;
  Fabricate(dir / "src/mainnet/db", 2, state.range(0), false);
  const std::string out = dir / "snap.gz";
  auto io = Quiet();
  for (auto _ : state) {
    std::vector<std::string> args{"-datadir", dir / "src", "-out", out};
    if (cmd::runSnapshotExport(args, io) != 0) state.SkipWithError("export failed");
  }
  std::fclose(io.out);
  state.counters["pairs"] = double(state.range(0));
  state.counters["file_MiB"] = double(std::filesystem::file_size(out)) / (1 << 20);
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_SnapshotExport)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SnapshotImport(benchmark::State& state) {
  kwo::testing::TempDir dir;
  Fabricate(dir / "src/mainnet/db", 2, state.range(0), false);
  const std::string snap = dir / "snap.gz";
  auto io = Quiet();
  std::vector<std::string> eargs{"-datadir", dir / "src", "-out", snap};
  if (cmd::runSnapshotExport(eargs, io) != 0) state.SkipWithError("export failed");
  int run = 0;
  for (auto _ : state) {
    // A new destination per iteration (dst0, dst1, ...) keeps an import from meeting the data of
    // the one before. The snapshot itself is exported once, ahead of the timed loop.
    std::vector<std::string> args{"-datadir", dir / ("dst" + std::to_string(run++)), "-in", snap, "-unsafe"};
    if (cmd::runSnapshotImport(args, io) != 0) state.SkipWithError("import failed");
  }
  std::fclose(io.out);
  state.counters["pairs"] = double(state.range(0));
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_SnapshotImport)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MigrateV14(benchmark::State& state) {
  // Fabricate writes heights 0 to tip inclusive, so an argument of 20,000 gives tip 19,999 and
  // exactly 20,000 blocks.
  const int64_t tip = state.range(0) - 1;
  for (auto _ : state) {
    // The migration changes its store, so every iteration needs a fresh one in the old layout;
    // building and opening it stay off the clock.
    state.PauseTiming();
    kwo::testing::TempDir dir;
    const std::string path = dir / "d/mainnet/db";
    Fabricate(path, tip, 0, true);
    auto oc = cmd::openChain("mainnet", dir / "d", "rocksdb", 64, "safe", "");
    state.ResumeTiming();
    std::optional<Error> err;
    {
      chain::WriterLock lock(oc.Chain->engineMu);
      auto r = ops::MigrateV14Schema(*oc.DB, *oc.Chain, ops::MigrateV14Options{}, err);
      benchmark::DoNotOptimize(r);
    }
    if (err) state.SkipWithError(err->message().c_str());
    state.PauseTiming();
    // The chain goes before the store it was opened on is closed.
    oc.Chain.reset();
    (void)oc.DB->Close();  // the directory goes with the iteration
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MigrateV14)->Arg(20000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
