// The chain engine and the privacy pool driven together by a program of operations: mining blocks on
// the tip or on side branches (so that reorganisations happen), with ring payloads that are stored,
// withheld and delivered later, or that fail their checks; admitting, removing and selecting pooled
// transfers; rewinding (with and without pruning) and draining the replay queue. After every
// operation the chain's and the pool's consistency checks must pass; any broken invariant stops the
// run. Operations may fail (a refused block or transaction is an ordinary outcome): only the
// invariants are judged.
//
// Each run starts from the same easy-difficulty chain of 64 blocks that mint the ring members, copied
// into a fresh RocksDB store in a temporary directory (removed at the end of the run). The transfers
// and mints a program may use are built once at start-up, because every transfer proof costs
// milliseconds; two of the transfers spend the same note.
//
// Program: one byte per operation, then its argument bytes (missing bytes read as 0); at most
// kMaxOps operations.
//   0 mine      parent, payload    parent: bit 7 set picks a known leaf block (low bits, modulo the
//                                  count), else the canonical block (low 3 bits) below the tip.
//                                  payload: low 2 bits 0 or 3 none, 1 the pool's selection, 2 the
//                                  transfers in the mask byte that follows; bit 2 adds a coinbase
//                                  mint of the fees, bit 3 makes the mint one fee too large, bit 4
//                                  withholds the payload, bits 5-6 choose the block interval
//                                  (kIntervals).
//   1 deliver   which              stores a withheld payload and asks for its application.
//   2 add       which              offers a transfer to the pool at the next height.
//   3 remove    which              removes a transfer from the pool.
//   4 select    weight, cost       selects for a block within the budgets and checks the selection.
//   5 rewind    depth              rewinds below the tip (bit 7: prune the detached blocks).
//   6 drain                        settles the pool with the chain and offers it the replay queue.
// After every block and every payload the program settles the pool the same way, as the peer network
// does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "chain/chain.h"
#include "chain/payload.h"
#include "fuzz.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "mempool/rules.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"

using namespace kwo;
using chain::testing::KeyDump;
using chain::testing::Node;

namespace {

constexpr size_t kMaxOps = 48;
constexpr uint64_t kFee = 2'000'000;  // above the pool's floor for a one-input transfer
// Mints of 0 to 6 fees: every fee sum of non-conflicting transfers, and one fee more.
constexpr uint64_t kMaxFeeMultiple = 7;
constexpr size_t kMintCopies = 3;
// Block intervals: the target spacing; a short one, which makes the block at least twice as hard
// (more work: a sibling of the tip takes over); a long one, which eases the next target fourfold.
constexpr uint32_t kSpacing = 480, kShort = 120, kLong = 480 + 2 * 2880;
constexpr uint32_t kIntervals[4] = {kSpacing, kShort, kLong, kSpacing};

// What every run starts from.
struct World {
  params::ChainParams params;
  KeyDump base;                                          // the store after the 64 mint blocks
  std::vector<wire::XolunNativeTxV1> transfers;          // 0 and 1 spend the same note
  std::vector<std::vector<wire::XolunNativeTxV1>> mints;  // by fee multiple, kMintCopies each
};
World* g_world = nullptr;
bool g_trace = false;  // KWO_FUZZ_TRACE set: one line per operation on stderr

[[noreturn]] void Broken(size_t op, const std::string& what, const Error& err) {
  std::fprintf(stderr, "invariant broken after operation %zu (%s): %s\n", op, what.c_str(), err.message().c_str());
  std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool more() const { return at_ < n_; }
  uint8_t next() { return at_ < n_ ? d_[at_++] : 0; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t at_ = 0;
};

// One run: a node on a copy of the base store, its pool, and what the program has made so far.
class Run {
 public:
  Run() : node(g_world->params, /*withGenesis=*/false) {
    store::Batch b;
    for (const auto& [k, v] : g_world->base) b.Put(k, v);
    if (!node.db->WriteBatch(b)) std::abort();
    node.chain = chain::NewChain(node.db.get(), &node.params);  // sees the copied chain
    pool = mempool::NewMempoolV21(&node.params, mempool::NewChainStateReader(node->RingState.get()));
    leaves.push_back(Tip().Hash);
  }

  void Step(Reader& in, size_t op) {
    const uint8_t code = in.next() % 7;
    std::string what;
    switch (code) {
      case 0: what = Mine(in); break;
      case 1: what = Deliver(in.next()); break;
      case 2: what = Add(in.next()); break;
      case 3: what = Remove(in.next()); break;
      case 4: {
        const uint8_t w = in.next(), c = in.next();  // in this order: argument order is unspecified
        what = Select(w, c, op);
        break;
      }
      case 5: what = Rewind(in.next()); break;
      default: what = Drain(); break;
    }
    if (g_trace) {
      std::fprintf(stderr, "%zu %s -> tip %lld, outputs %llu, pool %zu\n", op, what.c_str(), (long long)Tip().Height,
                   (unsigned long long)node->RingState->OutSet->GetOutCount().value_or(0), pool->TxIDBytes().size());
    }
    if (auto st = node->CheckState(); !st) Broken(op, what, st.error());
    if (auto st = pool->Check(); !st) Broken(op, what, st.error());
    if (auto st = CheckPoolAgainstChain(); !st) Broken(op, what, st.error());
  }

 private:
  struct Withheld {
    Hash32 hash;
    chain::RingPayload payload;
  };

  chain::BlockIndex Tip() {
    auto tip = node->Tip();
    if (!tip || !*tip) std::abort();  // the genesis block is never detached
    return **tip;
  }
  int64_t NextHeight() { return Tip().Height + 1; }
  const wire::XolunNativeTxV1& Transfer(uint8_t which) {
    return g_world->transfers[which % g_world->transfers.size()];
  }

  // The parent a mine operation names; nothing when that block is gone (pruned).
  std::optional<chain::BlockIndex> Parent(uint8_t a) {
    if (a & 0x80) {
      auto bi = node->GetBI(leaves[(a & 0x7f) % leaves.size()]);
      return bi ? *bi : std::nullopt;
    }
    const int64_t h = std::max<int64_t>(0, Tip().Height - (a & 7));
    auto hash = node->CanonHash(h);
    if (!hash || !*hash) return std::nullopt;
    auto bi = node->GetBI(**hash);
    return bi ? *bi : std::nullopt;
  }

  std::string Mine(Reader& in) {
    const uint8_t a = in.next(), b = in.next();
    chain::RingPayload payload;
    uint64_t fees = 0;
    if ((b & 3) == 1) {
      payload = pool->SelectForBlockV21WithDiagnostics(UINT32_MAX, UINT64_MAX).Txs;
    } else if ((b & 3) == 2) {
      const uint8_t mask = in.next();
      for (size_t i = 0; i < g_world->transfers.size(); ++i) {
        if (mask & (1u << i)) payload.push_back(g_world->transfers[i]);
      }
    }
    for (const auto& tx : payload) fees += tx.Fee;
    if (b & 4) {
      const uint64_t multiple = std::min<uint64_t>(fees / kFee + ((b & 8) ? 1 : 0), kMaxFeeMultiple - 1);
      const auto& copies = g_world->mints[multiple];
      payload.insert(payload.begin(), copies[mined % copies.size()]);
    }
    const auto parent = Parent(a);
    if (!parent) return "mine on a pruned block";
    uint32_t dt = kIntervals[(b >> 5) & 3];
    // Only a parent at the easiest target gets a harder child, so that mining stays cheap.
    if (dt == kShort && parent->Bits != node.params.PowLimitBits) dt = kLong;
    chain::testing::BlockSpec spec = chain::testing::Spec(++mined).Dt(dt);
    if (!payload.empty()) spec.Commit(chain::ringPayloadCommitmentHex(payload));
    const wire::BlockV1 blk = chain::testing::Mine(node.params, *parent, spec);
    const Hash32 hash = blk.Header.HashLE();
    (void)node->StoreBlock(blk);  // a refusal is an outcome like any other
    Settle();
    std::replace(leaves.begin(), leaves.end(), parent->Hash, hash);
    if (std::find(leaves.begin(), leaves.end(), hash) == leaves.end()) leaves.push_back(hash);
    if (b & 0x10) {
      if (!payload.empty()) withheld.push_back({hash, payload});
    } else {
      Apply(hash, payload);
    }
    return "mine at height " + std::to_string(parent->Height + 1) + " with " + std::to_string(payload.size()) +
           " payload transactions";
  }

  // The peer network's steps when a payload arrives: store it, ask for its application, and settle
  // the pool with the chain.
  void Apply(const Hash32& hash, const chain::RingPayload& payload) {
    if (payload.empty()) return;
    if (!node->StoreXolunNativeBlockPayload(hash, payload)) return;
    auto bi = node->GetBI(hash);
    if (!bi || !*bi) return;
    (void)node->MaybeApplyStoredXolunNativeForCanonicalBlock(**bi);
    Settle();
  }

  // What the peer network does after applying a block or a payload: the pool lets go of every
  // spend of a key image now spent on chain and is offered the replay queue.
  void Settle() { (void)node->DrainReorgRingTransactions(pool.get(), NextHeight()); }

  // Between the chain and the pool, after every operation: since every operation that spends key
  // images on chain settles the pool, no pooled transaction spends a key image the chain has spent.
  Status CheckPoolAgainstChain() {
    for (const Hash32& id : pool->TxIDBytes()) {
      for (const auto& in : pool->Pooled(id)->Tx.Vin) {
        if (KWO_TRY(node->RingState->KISet->Has(in.KeyImage))) {
          return Fail(Error("pooled transaction spends a key image spent on chain: txid=" + HexEncode(id)));
        }
      }
    }
    return Ok();
  }

  std::string Deliver(uint8_t which) {
    if (withheld.empty()) return "deliver nothing";
    const size_t i = which % withheld.size();
    const Withheld w = withheld[i];
    withheld.erase(withheld.begin() + ptrdiff_t(i));
    Apply(w.hash, w.payload);
    return "deliver " + HexEncode(w.hash);
  }

  std::string Add(uint8_t which) {
    (void)pool->AddTx(Transfer(which), NextHeight());
    return "add transfer " + std::to_string(which % g_world->transfers.size());
  }

  std::string Remove(uint8_t which) {
    pool->RemoveTx(Transfer(which).TxID());
    return "remove transfer " + std::to_string(which % g_world->transfers.size());
  }

  // A selection lists every pooled entry once, includes pooled transactions only, stays within both
  // budgets and never includes two spends of one key image, nor a spend of one spent on chain.
  std::string Select(uint8_t w, uint8_t c, size_t op) {
    static constexpr uint32_t kWeights[4] = {0, 150'000, 400'000, UINT32_MAX};
    static constexpr uint64_t kCosts[4] = {0, 200'000, 1'000'000, UINT64_MAX};
    const uint32_t maxWeight = kWeights[w & 3];
    const uint64_t maxCost = kCosts[c & 3];
    const auto sel = pool->SelectForBlockV21WithDiagnostics(maxWeight, maxCost);
    const std::string what = "select within " + std::to_string(maxWeight) + " and " + std::to_string(maxCost);
    uint64_t weight = 0, cost = 0;
    std::set<Hash32> keyImages;
    bool ok = sel.Diagnostics.size() == pool->TxIDBytes().size() && sel.Txs.size() == sel.TxIDs.size();
    for (size_t i = 0; ok && i < sel.Txs.size(); ++i) {
      const mempool::EntryV21* e = pool->Pooled(sel.TxIDs[i]);
      ok = e != nullptr && e->Tx == sel.Txs[i];
      if (!ok) break;
      weight += e->Weight;
      cost += e->Cost.Total;
      for (const auto& vin : sel.Txs[i].Vin) {
        ok = ok && keyImages.insert(vin.KeyImage).second && !node->RingState->KISet->Has(vin.KeyImage).value_or(true);
      }
    }
    if (!ok || weight > maxWeight || cost > maxCost) Broken(op, what, Error("selection breaks its budget or the pool"));
    return what;
  }

  std::string Rewind(uint8_t a) {
    const int64_t target = Tip().Height - 1 - (a & 15);
    (void)node->RewindToHeight(target, (a & 0x80) != 0);
    return "rewind to " + std::to_string(target) + ((a & 0x80) ? " pruning" : "");
  }

  std::string Drain() {
    (void)node->DrainReorgRingTransactions(pool.get(), NextHeight());
    return "drain";
  }

  Node node;
  std::unique_ptr<mempool::MempoolV21> pool;
  std::vector<Hash32> leaves;  // blocks mined on, or mined, that no later block builds on (so far)
  std::vector<Withheld> withheld;
  uint64_t mined = 0;
};

World* BuildWorld() {
  auto* w = new World;
  w->params = chain::testing::HalvingEveryBlock();  // the subsidy is 0 above height 33: mints carry fees only
  Node base(w->params);
  chain::testing::RingWorld ring;
  ring.MintBlocks(base);
  w->base = base.Dump();
  // Transfers 0 and 1 spend the first note; 2 and 5 the second at different fees; 3 and 4 others.
  const int notes[] = {0, 0, 1, 2, 3, 1};
  const uint64_t fees[] = {kFee, kFee, 2 * kFee, kFee, kFee, kFee};
  for (size_t i = 0; i < std::size(notes); ++i) {
    w->transfers.push_back(ring.Transfer(ring.mints[size_t(notes[i])].note, fees[i], false));
  }
  w->mints.resize(kMaxFeeMultiple);
  for (uint64_t m = 0; m < kMaxFeeMultiple; ++m) {
    for (size_t c = 0; c < kMintCopies; ++c) w->mints[m].push_back(ring.Mint(m * kFee).tx);
  }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_trace = std::getenv("KWO_FUZZ_TRACE") != nullptr;
  // Refusals are expected; their log lines are noise here unless tracing.
  if (!g_trace) log::SetSinkForTest([](const std::string&) {});
  g_world = BuildWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Run run;
  for (size_t op = 0; op < kMaxOps && in.more(); ++op) run.Step(in, op);
  return 0;
}
