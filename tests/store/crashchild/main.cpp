// Helper process for the store tests.
//   store_crash_child write <backend> <dir>: opens the store, writes '+' to stdout, then writes
//     batches forever until it is killed. Batch i puts "b2:crash:" i j (j < 4) with value i,
//     moves the single "b2:crashdel:" key to i and sets "b2:crashmeta:last" to i, so a reader
//     can tell whether every batch is wholly present or wholly absent.
//   store_crash_child write-grouped <backend> <dir>: the same batches into a store with synced
//     commits whose syncs are grouped (DeferSyncs), with a durable point after every 16th batch.
//   store_crash_child hold <lockpath>: takes the lock file, writes '+', waits for stdin to close,
//     then exits without releasing it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "store/lock.h"
#include "store/store.h"

namespace {

std::string BE(uint64_t v) {
  kwo::Bytes b;
  kwo::PutU64BE(b, v);
  return std::string(b.begin(), b.end());
}

int Write(const char* backend, const char* dir, bool grouped) {
  auto db = kwo::store::OpenWithBackend(dir, {.Backend = backend, .SyncMode = grouped ? "safe" : "normal"});
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().what());
    return 2;
  }
  if (grouped && !db->DeferSyncs(true)) return 5;
  kwo::store::DeferrableCommits own;  // this thread's batches are the grouped ones
  uint64_t next = 0;
  if (auto last = db->Get("b2:crashmeta:last"); last && *last) next = kwo::GetU64BE((*last)->data()) + 1;
  if (write(1, "+", 1) != 1) return 3;
  for (uint64_t i = next;; ++i) {
    kwo::store::Batch b;
    kwo::Bytes v;
    kwo::PutU64BE(v, i);
    for (uint64_t j = 0; j < 4; ++j) b.Put("b2:crash:" + BE(i) + BE(j), v);
    if (i > 0) b.Del("b2:crashdel:" + BE(i - 1));
    b.Put("b2:crashdel:" + BE(i), v);
    b.Put("b2:crashmeta:last", v);
    if (auto st = db->WriteBatch(b); !st) {
      std::fprintf(stderr, "batch: %s\n", st.error().what());
      return 4;
    }
    if (grouped && i % 16 == 15 && !db->SyncNow()) return 6;
  }
}

int Hold(const char* path) {
  auto lock = kwo::store::AcquireLock(path);
  if (!lock) return 2;
  if (write(1, "+", 1) != 1) return 3;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(0);  // leaves the lock file behind, as a crash would
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) return Write(argv[2], argv[3], false);
  if (argc == 4 && std::strcmp(argv[1], "write-grouped") == 0) return Write(argv[2], argv[3], true);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return Hold(argv[2]);
  std::fprintf(stderr, "usage: store_crash_child write|write-grouped <backend> <dir> | hold <lockpath>\n");
  return 1;
}
