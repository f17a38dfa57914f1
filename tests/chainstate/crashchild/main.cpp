// Helper process for the chain-state crash test.
//   chainstate_crash_child <dir> <blocks>: opens the RocksDB store in dir, makes sure the
//   commitment index exists, writes '+' to stdout, then connects crash blocks 0 .. blocks-1 (the
//   ones already connected are skipped by their undo records) and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "../blocks.h"
#include "chainstate/chainstate.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chainstate_crash_child <dir> <blocks>\n");
    return 1;
  }
  auto db = kwo::store::OpenWithBackend(argv[1], {.Backend = "rocksdb", .SyncMode = "normal"});
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().what());
    return 2;
  }
  auto cs = kwo::chainstate::NewXolunNativeChainState(&*db);
  if (auto st = cs->ensureCommitmentIndex(); !st) {
    std::fprintf(stderr, "index: %s\n", st.error().what());
    return 3;
  }
  if (write(1, "+", 1) != 1) return 4;
  const uint64_t blocks = std::strtoull(argv[2], nullptr, 10);
  for (uint64_t k = 0; k < blocks; ++k) {
    using namespace kwo::chainstate::testing;
    if (auto st = cs->ConnectBlock(uint32_t(k + 1), CrashBlockHash(k), CrashBlock(k)); !st) {
      std::fprintf(stderr, "block %llu: %s\n", static_cast<unsigned long long>(k), st.error().what());
      return 5;
    }
  }
  return db->Close() ? 0 : 6;
}
