// Throughput of the RocksDB store: batched writes of 40-byte keys with 100-byte values, and a
// full prefix scan over them. Reports keys per second (items_per_second).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/store.h"

namespace {

using kwo::Bytes;
using kwo::store::Batch;
using kwo::store::DB;

constexpr std::string_view kPrefix = "b2:bnch:";  // 8 bytes + 32 bytes = 40-byte keys
constexpr size_t kBatchKeys = 10000;

// One step of the splitmix64 generator. It advances the caller's s, so repeated calls on one
// variable yield successive words.
uint64_t SplitMix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A hash-like key: keys arrive in no particular order, as transaction ids and hashes do.
std::string Key(uint64_t i) {
  std::string k(kPrefix);
  // Seeding with i makes a key reproducible. The mixing is a bijection on 64 bits, so different i
  // give a different first word and no two keys collide; the scan's count relies on that.
  uint64_t s = i;
  for (int w = 0; w < 4; ++w) {
    uint64_t v = SplitMix(s);
    for (int b = 0; b < 8; ++b) k.push_back(char(uint8_t(v >> (8 * b))));
  }
  return k;
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "kwo-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside t itself, so t holds the real directory name once it
    // succeeds.
    path = mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Writes keys 0 to n-1 in batches, 1,000,000 keys making 100 of them. The first failed batch ends
// the fill and, when state is given, marks the benchmark as skipped.
void Fill(DB& db, uint64_t n, benchmark::State* state) {
  const Bytes value(100, 0x5a);
  for (uint64_t i = 0; i < n;) {
    Batch b;
    for (size_t j = 0; j < kBatchKeys && i < n; ++j, ++i) b.Put(Key(i), value);
    if (auto st = db.WriteBatch(b); !st) {
      if (state) state->SkipWithError(st.error().what());
      return;
    }
  }
}

void BM_RocksDBBatchWrite(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  const char* mode = state.range(1) == 0 ? "normal" : "safe";
  for (auto _ : state) {
    state.PauseTiming();
    // Declared ahead of db, so it is destroyed after it and the directory outlives the open store.
    TempDir dir;
    auto db = kwo::store::OpenWithBackend(dir.path, {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = mode});
    if (!db) {
      state.SkipWithError(db.error().what());
      return;
    }
    state.ResumeTiming();
    // The timed part includes generating the keys and filling the batches, not the store's writes
    // alone.
    Fill(*db, n, &state);
    state.PauseTiming();
    (void)db->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetLabel(mode);
}
BENCHMARK(BM_RocksDBBatchWrite)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RocksDBPrefixScan(benchmark::State& state) {
  const uint64_t n = uint64_t(state.range(0));
  TempDir dir;
  auto db = kwo::store::OpenWithBackend(dir.path, {.Backend = "rocksdb", .CacheMB = 64, .SyncMode = "normal"});
  if (!db) {
    state.SkipWithError(db.error().what());
    return;
  }
  // Filled and compacted once, before timing. The compaction's upper bound ends in ';', the byte
  // after ':', so the range covers every key with the prefix.
  Fill(*db, n, &state);
  (void)db->CompactRange(std::string(kPrefix), std::string("b2:bnch;"));
  for (auto _ : state) {
    uint64_t seen = 0;
    auto st = db->IterPrefix(kPrefix, [&](const std::string& k, const Bytes& v) {
      benchmark::DoNotOptimize(k.data());
      benchmark::DoNotOptimize(v.data());
      ++seen;
      return true;
    });
    // Only Fill writes to this store and its keys are distinct, so a complete scan sees exactly n;
    // a fill that stopped early is caught here too.
    if (!st || seen != n) state.SkipWithError("scan did not see every key");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_RocksDBPrefixScan)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
