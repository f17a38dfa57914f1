// The address book over the ordered store with a full book: the two selections the dialer and
// the getaddr handler make, and announced addresses taken in while every addition evicts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "p2p/addrman.h"
#include "store/store.h"

using namespace kwo;

namespace {

std::string addrOf(uint32_t i) {
  return std::to_string(11 + (i >> 24)) + "." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
         "." + std::to_string(i & 255) + ":9333";
}

struct FullBook {
  FullBook() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kwo-bench-addrman-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    auto opened = store::OpenWithBackend(dir, store::OpenOptions{.Backend = "rocksdb", .SyncMode = "fast"});
    if (!opened) std::abort();
    db = std::move(*opened);
    book = p2p::NewAddrMan(&db, nullptr);
    for (uint32_t i = 0; i < p2p::AddrMan::kMaxEntries; i++) {
      book->AddCandidate(addrOf(i));
      if (i % 7 == 0) book->MarkFailure(addrOf(i));
      if (i % 5 == 0) book->MarkSuccess(addrOf(i));  // the good peers GetGoodPeers draws from
    }
  }
  ~FullBook() {
    book.reset();
    (void)db.Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  store::DB db;
  std::unique_ptr<p2p::AddrMan> book;
};

void BM_AddrManGetGoodPeers128(benchmark::State& state) {
  FullBook fb;
  for (auto _ : state) benchmark::DoNotOptimize(fb.book->GetGoodPeers(128));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AddrManGetGoodPeers128)->Unit(benchmark::kMillisecond);

void BM_AddrManGetRandomPeers250(benchmark::State& state) {
  FullBook fb;
  for (auto _ : state) benchmark::DoNotOptimize(fb.book->GetRandomPeers(250));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AddrManGetRandomPeers250)->Unit(benchmark::kMillisecond);

// Every addition is a new address into a full book, so each one evicts the most-failed entry.
void BM_AddrManAddCandidateFull(benchmark::State& state) {
  FullBook fb;
  uint32_t next = p2p::AddrMan::kMaxEntries;
  for (auto _ : state) fb.book->AddCandidate(addrOf(next++));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_AddrManAddCandidateFull);

}  // namespace
