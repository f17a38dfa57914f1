// Helper process for the reorganisation crash test.
//   chain_reorg_crash_child <datadir> <block hash hex> <kill after>: opens the node store in
//   datadir (RocksDB, WAL on) over a backend that counts the writes reaching it, opens the chain
//   with the parameters of the ring-payload test chains, then stores the block already held in the
//   store under that hash again (which connects it, reorganising when it has more work). With
//   kill after 0 the process ends itself with SIGKILL at the first write, before it reaches the
//   store; with k > 0 right after the k-th write. A run that is not killed prints "writes=<n>"
//   and exits 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ring_world.h"
#include "base/hex.h"
#include "chain/chain.h"
#include "store/rocksdb_kv.h"
#include "store/store.h"

namespace {

using kwo::Bytes;
using kwo::ByteSpan;
using kwo::Result;
using kwo::Status;
using namespace kwo::store;

class KillingKV final : public KvBackend {
 public:
  KillingKV(std::unique_ptr<KvBackend> inner, long killAfter) : inner_(std::move(inner)), killAfter_(killAfter) {}
  Status Close() override { return inner_->Close(); }
  Result<std::optional<Bytes>> Get(std::string_view key) override { return inner_->Get(key); }
  Status IterPrefix(std::string_view prefix, const IterFn& fn) override { return inner_->IterPrefix(prefix, fn); }
  Status Del(std::string_view key) override {
    Before();
    return After(inner_->Del(key));
  }
  Status Put(std::string_view key, ByteSpan value) override {
    Before();
    return After(inner_->Put(key, value));
  }
  Status WriteBatch(const Batch& batch) override {
    Before();
    return After(inner_->WriteBatch(batch));
  }
  Status DeleteRange(std::string_view start, std::string_view end) override {
    Before();
    return After(inner_->DeleteRange(start, end));
  }
  Status CompactRange(std::string_view start, std::string_view end) override {
    return inner_->CompactRange(start, end);
  }
  bool HasRangeDeletion() const override { return inner_->HasRangeDeletion(); }

  bool armed = false;
  long writes = 0;

 private:
  void Before() const {
    if (armed && killAfter_ == 0) raise(SIGKILL);
  }
  Status After(Status st) {
    if (!armed) return st;
    if (++writes == killAfter_) raise(SIGKILL);
    return st;
  }
  std::unique_ptr<KvBackend> inner_;
  long killAfter_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: chain_reorg_crash_child <datadir> <block hash hex> <kill after>\n");
    return 1;
  }
  auto inner = OpenRocksDB(std::string(argv[1]) + "/" + std::string(kRocksDBBackend), {.Backend = "rocksdb", .SyncMode = "normal"}, false);
  if (!inner) {
    std::fprintf(stderr, "open: %s\n", inner.error().what());
    return 2;
  }
  auto killing = std::make_unique<KillingKV>(std::move(*inner), std::strtol(argv[3], nullptr, 10));
  KillingKV* kv = killing.get();
  DB db(std::move(killing));
  const kwo::params::ChainParams params = kwo::chain::testing::HalvingEveryBlock();
  auto chain = kwo::chain::NewChain(&db, &params);

  const auto hash = kwo::HexDecode32(argv[2]);
  if (!hash) return 3;
  const auto block = chain->loadBlock(*hash);
  if (!block) {
    std::fprintf(stderr, "load: %s\n", block.error().what());
    return 4;
  }
  kv->armed = true;
  if (auto h = chain->StoreBlock(*block); !h) {
    std::fprintf(stderr, "store: %s\n", h.error().what());
    return 5;
  }
  kv->armed = false;
  std::printf("writes=%ld\n", kv->writes);
  std::fflush(stdout);
  chain.reset();
  return db.Close() ? 0 : 6;
}
