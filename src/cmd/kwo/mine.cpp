// The block assembler, its nonce search, the hot-plug decision and the miner thread.
#include "cmd/kwo/mine.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "addr/addr.h"
#include "chain/payload.h"
#include "base/checked.h"
#include "base/gofmt.h"
#include "base/rand.h"
#include "base/strings.h"
#include "cmd/kwo/hash_meter.h"
#include "consensus/consensus.h"
#include "hash/hash.h"
#include "kwopool/pool.h"
#include "log/log.h"
#include "mempool/mempool_v21.h"
#include "mining/template.h"
#include "p2p/node.h"
#include "pow/nonce_scan.h"
#include "pow/pow.h"
#include "wallet/recipient.h"
#include "xolunnative/backend.h"

namespace kwo::cmd {
namespace {

using std::chrono::nanoseconds;

bool archivedMineAllowed() {
  const char* v = std::getenv("KWO_ALLOW_ARCHIVED_MINE");
  return v != nullptr && std::string_view(v) == "1";
}

std::string joinHex(const std::vector<Hash32>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += hash::Hex32LE(ids[i]);
  }
  return out;
}

wire::TxV1 coinbaseTx(const std::string& message, int64_t value, const Bytes& script) {
  wire::TxV1 cb;
  cb.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xffffffff;
  in.ScriptSig = ToBytes(message);
  in.Sequence = 0xffffffff;
  cb.TxIn.push_back(std::move(in));
  cb.TxOut.push_back(wire::TxOut{value, script});
  cb.LockTime = 0;
  return cb;
}

int64_t unixNanos() {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The size and verification cost of the coinbase mint come off the template's budgets before
// selection, so the mint always fits beside what was selected.
struct Budgets {
  uint32_t Weight = 0;
  uint64_t Cost = 0;
};

Result<Budgets> budgetsAfterMint(const params::ChainParams& p, std::string_view ring, int64_t subsidy) {
  Budgets b{p.MaxBlockWeight, std::max<uint64_t>(p.VerifyBudgetMax, kMinerCostBudgetFloor)};
  if (ring.empty()) return b;
  const wire::XolunNativeTxV1 trial = KWO_TRY(wallet::BuildRingCoinbaseMintTx(ring, uint64_t(std::max<int64_t>(subsidy, 0))));
  const uint64_t size = trial.SerializeFull().size();
  const uint32_t weight = uint32_t(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
  b.Weight = weight >= b.Weight ? 0 : b.Weight - weight;
  const xolunnative::stubBackend stub;
  if (auto cost = mempool::ComputeTxCost(trial, &stub)) {
    b.Cost = cost->Total >= b.Cost ? 0 : b.Cost - cost->Total;
  }
  return b;
}

// Selects the pool's transactions for the next block and logs the template lines.
Result<std::vector<wire::XolunNativeTxV1>> selectFromPool(chain::Chain& c, mempool::MempoolV21& pool, int64_t height,
                                                          const Budgets& b) EXCLUDES(c.engineMu) {
  mining::TemplateV21 t;
  mempool::InfoV21 info;
  {
    chain::ReaderLock lock(c.engineMu);
    info = pool.Info();
    t = KWO_TRY(mining::BuildTemplateV21(&pool, b.Weight, b.Cost));
  }
  log::Printf(
      "[Mine][R1C22F][R1CO] template_start height=%d mempool_txs=%d mempool_bytes=%d mempool_weight=%d "
      "mempool_vweight=%d max_weight=%d max_cost=%d soft_vweight=%d hard_tx_vweight=%d marker=%s soft_marker=%s "
      "cost_budget_floor_marker=%s",
      height, info.Txs, info.Bytes, info.Weight, info.VWeight, b.Weight, b.Cost, kSoftVWeightFigure,
      kHardTxVWeightFigure, kMarkerInclusionGatefix, kMarkerSoftVWeightOnly, kMarkerCostBudgetFloor);
  for (const auto& d : t.InclusionDiagnostics) {
    log::Printf(
        "[Mine][R1C22F] inclusion height=%d txid=%s mempool_v21_seen=%v miner_considered=%v "
        "included_in_candidate_block=%v miner_skipped_reason=%q skipped_by_soft_vweight=%v vweight=%d "
        "soft_vweight=%d hard_tx_vweight=%d marker=%s",
        height, d.TxID, d.MempoolV21Seen, d.MinerConsidered, d.IncludedInCandidateBlock, d.MinerSkippedReason,
        d.SkippedBySoftVWeight, d.VWeight, d.PolicySoftVWeight, d.PolicyHardVWeight, kMarkerInclusionDiag);
  }
  std::vector<Hash32> ids;
  for (const auto& tx : t.Txns) ids.push_back(tx.TxID());
  log::Printf("[Mine][R1C22F] template_selected height=%d selected=%d fees=%d weight=%d cost=%d txids=%s marker=%s",
              height, t.Txns.size(), t.TotalFees, t.TotalWeight, t.TotalCost, joinHex(ids), kMarkerInclusionGatefix);
  return std::move(t.Txns);
}

// Checks the payload the block will commit to, as every node will when it applies it. A pooled
// transaction that fails on its own leaves the pool (true: build the template again); a refusal
// that no single pooled transaction explains is returned as the error.
Result<bool> dropRefusedFromPool(chain::Chain& c, mempool::MempoolV21* pool, int64_t height,
                                 const chain::RingPayload& payload, size_t firstSelected) EXCLUDES(c.engineMu) {
  chain::WriterLock lock(c.engineMu);
  const std::optional<Error> refusal = KWO_TRY(c.CheckRingPayload(height, payload));
  if (!refusal) return false;
  bool dropped = false;
  if (pool) {
    for (size_t i = firstSelected; i < payload.size(); ++i) {
      const std::optional<Error> own = KWO_TRY(c.CheckRingPayload(height, chain::RingPayload{payload[i]}));
      if (!own) continue;
      const Hash32 id = payload[i].TxID();
      log::Printf("[Mine] dropped pooled tx txid=%s height=%d err=%v", hash::Hex32LE(id), height, *own);
      pool->RemoveTx(id);
      dropped = true;
    }
  }
  if (!dropped) return Fail(*refusal);
  return true;
}

// One round of the parallel scan over nonces [first, 2^32): the offset from first of the lowest
// hit, or nothing; stopped tells a round that ended on the stop signal.
std::optional<uint64_t> scanRound(const pow::NonceScanner& scanner, uint32_t first, unsigned threads,
                                  const Context& stop, bool& stopped, HashMeter* meter) {
  // Chunks of 2^16 nonces take a few milliseconds on one core: short enough for the stop signal
  // and for workers to stop soon after a hit, long enough that taking a chunk costs nothing.
  constexpr uint64_t kChunk = uint64_t(1) << 16;
  const uint64_t total = (uint64_t(1) << 32) - first;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> best{std::numeric_limits<uint64_t>::max()};
  std::atomic<bool> halted{false};
  // Chunks are taken in nonce order and a chunk is skipped only when it starts above the best hit
  // so far, so every chunk below the final answer is scanned whole: the lowest hit is found
  // whatever the timing.
  auto work = [&] {
    for (;;) {
      if (stop.Done()) {
        halted.store(true);
        return;
      }
      const uint64_t off = next.fetch_add(1) * kChunk;
      if (off >= total || off > best.load()) return;
      const uint64_t n = std::min(kChunk, total - off);
      const auto hit = scanner.FindFirst(uint32_t(first + off), n);
      if (meter != nullptr) meter->Counted(hit ? uint64_t(*hit) - first - off + 1 : n);
      if (hit) {
        const uint64_t at = uint64_t(*hit) - first;
        uint64_t cur = best.load();
        while (at < cur && !best.compare_exchange_weak(cur, at)) {
        }
        return;
      }
    }
  };
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  }
  stopped = halted.load();
  const uint64_t b = best.load();
  if (b == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return b;
}

Hash32 headOrOther(chain::Chain& c) REQUIRES_SHARED(c.engineMu) {
  auto h = c.Head();
  return h ? *h : Hash32{};  // an unreadable head counts as another head
}

}  // namespace

void writeLine(std::FILE* f, const std::string& line) {
  std::string s = line;
  if (s.empty() || s.back() != '\n') s += '\n';
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

Result<MineTarget> parseMineTarget(const params::ChainParams& p, std::string_view address) {
  const std::string a(TrimSpace(address));
  const bool mainnet = p.Net == params::Mainnet;
  if (!a.empty()) {
    if (addr::DecodeRingAddress(&p, a)) return MineTarget{Bytes{0x51}, a};
    Bytes prog = KWO_TRY(addr::DecodeSegWitV0(p.Bech32HRP, a));
    if (mainnet && !archivedMineAllowed()) return Fail(Error(ErrTransparentPayoutDisabled));
    Bytes script{0x00, 0x14};
    script.insert(script.end(), prog.begin(), prog.end());
    return MineTarget{std::move(script), ""};
  }
  if (mainnet && !archivedMineAllowed()) return Fail(Error(ErrProductionNeedsAddress));
  return MineTarget{Bytes{0x51}, ""};
}

nanoseconds jitterFromRaw(nanoseconds max, int64_t raw) {
  if (max.count() <= 0) return nanoseconds(0);
  const uint64_t mag = raw < 0 ? uint64_t(0) - uint64_t(raw) : uint64_t(raw);
  return nanoseconds(int64_t(mag % uint64_t(max.count())));
}

nanoseconds durationJitter(nanoseconds max) {
  if (max.count() <= 0) return nanoseconds(0);
  // RandomUint64 ends the process when the kernel source fails, so there is no weaker fallback.
  return jitterFromRaw(max, int64_t(RandomUint64()));
}

MineDecision mineHotplugSyncDecision(const p2p::SyncSnapshot& s, int peers, bool requirePeers, bool syncSafe,
                                     int64_t maxLag, nanoseconds minTipAge,
                                     std::chrono::system_clock::time_point now) {
  if (requirePeers && peers <= 0) return {false, "no peers connected"};
  if (!syncSafe) return {true, ""};
  if (maxLag < 0) maxLag = 0;
  const int64_t local = s.CurrentHeight, remote = s.RemoteTip;
  if (local < 0) return {false, "local tip unknown"};
  if (remote > 0) {
    if (remote - local > maxLag) {
      return {false, Sprintf("sync-safe gate lag=%d max_lag=%d local=%d remote=%d status=%s", remote - local, maxLag,
                             local, remote, s.Status)};
    }
  }
  // With no remote tip above 0, a local tip of 0 and peers connected, every peer the node knows of
  // is at genesis: a new network starts here, the start-up jitter letting headers arrive first. A
  // node that heard of a higher tip waits above.
  if (minTipAge.count() > 0 && s.LastBlockAt != std::chrono::system_clock::time_point{}) {
    const auto age = now - s.LastBlockAt;
    if (age.count() >= 0 && age < minTipAge) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(age);
      return {false, Sprintf("tip age %s below min %s", FormatDuration(ms), FormatDuration(minTipAge))};
    }
  }
  return {true, ""};
}

MineDecision mineHotplugSyncSafe(p2p::Node* node, bool requirePeers, bool syncSafe, int64_t maxLag,
                                 nanoseconds minTipAge) {
  if (node == nullptr) return {false, "node not ready"};
  const p2p::SyncSnapshot snap = node->SyncSnapshot();
  const int peers = node->PeerCount();
  return mineHotplugSyncDecision(snap, peers, requirePeers, syncSafe, maxLag, minTipAge,
                                 std::chrono::system_clock::now());
}

unsigned minerThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<pow::HeaderV1> searchNonce(pow::HeaderV1 h, const params::ChainParams& p,
                                  const std::function<Result<uint32_t>(uint32_t)>& nextBits, unsigned threads,
                                  const Context& stop, uint32_t firstNonce, HashMeter* meter) {
  if (threads == 0) threads = minerThreadCount();
  if (meter != nullptr) meter->SearchStarted();
  struct SearchEnd {
    HashMeter* m;
    ~SearchEnd() {
      if (m != nullptr) m->SearchEnded();
    }
  } searchEnd{meter};
  uint32_t first = firstNonce;
  for (;;) {
    h.Nonce = first;
    // A target no hash can meet (zero, or above the limit) would keep the search going forever.
    if (auto st = pow::ValidateHeaderPoW(h, p); !st && !Is(st.error(), pow::ErrInsufficientWork)) {
      return Fail(st.error());
    }
    const pow::NonceScanner scanner(h, pow::BitsToTarget(h.Bits));
    bool stopped = false;
    const auto hit = scanRound(scanner, first, threads, stop, stopped, meter);
    if (hit) {
      h.Nonce = uint32_t(first + *hit);
      KWO_TRY(pow::ValidateHeaderPoW(h, p));
      return h;
    }
    if (stopped) return Fail(Error(ErrMiningStopped));
    h.Time += 1;
    h.Bits = KWO_TRY(nextBits(h.Time));
    first = 0;
  }
}

MinedBlock mineNextBlock(chain::Chain* c, const params::ChainParams* p, mempool::MempoolV21* pool,
                         const Bytes& script, std::string_view ringAddress, std::string_view message,
                         const MineOptions& opt) {
  auto fail = [](Error e) {
    MinedBlock r;
    r.err = std::move(e);
    return r;
  };
  if (c == nullptr || p == nullptr) return fail(Error(chain::ErrNilChain));
  chain::BlockIndex headBI;
  {
    chain::ReaderLock lock(c->engineMu);
    auto head = c->Head();
    if (!head) return fail(head.error());
    if (*head == Hash32{}) return fail(Error(ErrChainNoHead));
    auto bi = c->GetBI(*head);
    if (!bi) return fail(bi.error());
    if (!*bi) return fail(Error(chain::ErrMissingHeadBlockIndex));
    headBI = **bi;
  }
  const int64_t height = headBI.Height + 1;
  const int64_t subsidy = consensus::Subsidy(*p, height);
  int64_t outValue = subsidy;
  const std::string ring(TrimSpace(ringAddress));

  chain::RingPayload payload;
  std::vector<wire::XolunNativeTxV1> selected;
  for (;;) {
    selected.clear();
    if (pool) {
      auto budgets = budgetsAfterMint(*p, ring, subsidy);
      if (!budgets) return fail(budgets.error());
      if (!ring.empty()) outValue = 0;
      auto sel = selectFromPool(*c, *pool, height, *budgets);
      if (!sel) return fail(sel.error());
      selected = std::move(*sel);
    }
    uint64_t minted = uint64_t(std::max<int64_t>(subsidy, 0));
    for (const auto& tx : selected) {
      auto sum = CheckedAdd(minted, tx.Fee);
      if (!sum) return fail(Error(chain::ErrRingPayloadMintOverflow));
      minted = *sum;
    }
    payload.clear();
    if (!ring.empty()) {
      auto mint = wallet::BuildRingCoinbaseMintTx(ring, minted);
      if (!mint) return fail(mint.error());
      payload.push_back(std::move(*mint));
      outValue = 0;
    }
    const size_t firstSelected = payload.size();
    payload.insert(payload.end(), selected.begin(), selected.end());
    if (payload.empty()) break;
    auto again = dropRefusedFromPool(*c, pool, height, payload, firstSelected);
    if (!again) return fail(again.error());
    if (!*again) break;
  }

  std::string msg = Sprintf("coinbase:%d:%d:%s", height, unixNanos(), message);
  if (!payload.empty()) msg += Sprintf(":%s%s", chain::kRingPayloadMarker, chain::ringPayloadCommitmentHex(payload));
  wire::BlockV1 b;
  b.Txns.push_back(coinbaseTx(msg, outValue, script));
  b.Header.Version = 1;
  b.Header.PrevHash = headBI.Hash;
  b.Header.MerkleRoot = b.Txns[0].TxID();  // the root of a one-element list is that element

  const Clock& chainClock = opt.ChainClock ? *opt.ChainClock : SystemClock::Instance();
  uint32_t t = uint32_t(chainClock.UnixSeconds());
  if (headBI.Time >= t) t = headBI.Time + 1;
  auto nextBits = [c](uint32_t time) -> Result<uint32_t> {
    chain::ReaderLock lock(c->engineMu);
    return c->ExpectedNextBits(time);
  };
  auto bits = nextBits(t);
  if (!bits) return fail(bits.error());
  b.Header.Time = t;
  b.Header.Bits = *bits;
  b.Header.Nonce = 0;

  // No lock is held while hashing: the engine stays free for peers and RPC, and a block found
  // after the head moved is stored on its old parent like any other side block.
  auto solved = searchNonce(b.Header, *p, nextBits, opt.Threads, opt.Stop, 0, opt.Meter);
  if (!solved) return fail(solved.error());
  b.Header = *solved;
  if (opt.AfterSearch) opt.AfterSearch();

  MinedBlock out;
  chain::WriterLock lock(c->engineMu);
  // The block, its payload, the connection and the payload's application in one commit.
  auto stored = c->StoreBlock(b, &payload);
  if (!stored) return fail(stored.error());
  out.Hash = *stored;
  out.Height = height;
  out.Nonce = b.Header.Nonce;
  out.Payload = payload;
  if (payload.empty()) {
    out.BecameHead = headOrOther(*c) == out.Hash;
    return out;
  }
  // The payload is one the miner checked and committed to, so it is stored; a store that left it
  // out is refused here as it was before the one commit.
  if (auto raw = chain::LoadXolunNativeBlockPayloadRaw(c->DB, out.Hash); !raw || !*raw || (*raw)->empty()) {
    if (auto st = c->StoreXolunNativeBlockPayload(out.Hash, payload); !st) {
      out.err = st.error();
      return out;
    }
  }
  if (headOrOther(*c) != out.Hash) return out;
  auto bi = c->GetBI(out.Hash);
  if (!bi) {
    out.err = bi.error();
    return out;
  }
  if (!*bi) return out;
  if (auto st = c->MaybeApplyStoredXolunNativeForCanonicalBlock(**bi); !st) {
    out.err = st.error();
    return out;
  }
  if (pool) {
    for (const auto& tx : selected) pool->RemoveTx(tx.TxID());
  }
  out.BecameHead = true;
  return out;
}

void recordPoolPayout(const std::string& poolPath, const params::ChainParams& p, int64_t height,
                      const chain::RingPayload& payload) {
  // One exclusive cycle: no other writer of the pool file runs between the load and the save.
  auto lock = kwopool::LockPoolFile(poolPath);
  if (!lock) {
    writeLine(stdout, Sprintf("[Pool] load_failed path=%s err=%v", poolPath, lock.error()));
    return;
  }
  auto cfg = kwopool::Load(poolPath);
  if (!cfg) {
    writeLine(stdout, Sprintf("[Pool] load_failed path=%s err=%v", poolPath, cfg.error()));
    return;
  }
  uint64_t amount = uint64_t(std::max<int64_t>(consensus::Subsidy(p, height), 0));
  for (size_t i = 1; i < payload.size(); ++i) amount = CheckedAdd(amount, payload[i].Fee).value_or(UINT64_MAX);
  auto plan = cfg->PayoutPlan(amount);
  if (!plan) {
    writeLine(stdout, Sprintf("[Pool] payout_plan_failed height=%d err=%v", height, plan.error()));
    return;
  }
  cfg->MarkPayout(uint64_t(height));
  if (auto st = kwopool::Save(poolPath, *cfg); !st) {
    writeLine(stdout, Sprintf("[Pool] save_failed path=%s err=%v", poolPath, st.error()));
  }
  writeLine(stdout, Sprintf("[Pool] payout_accounting height=%d amount_atomic=%d participants=%d mode=%s marker=%s",
                            height, amount, plan->size(), cfg->AccountingMode, kwopool::kMarker));
}

nanoseconds mineInterval(const params::ChainParams& p, nanoseconds every, nanoseconds interval) {
  if (interval.count() > 0) return interval;
  if (every.count() > 0) return every;
  return std::chrono::seconds(p.TargetSpacing);
}

void reportMined(const MinerConfig& cfg, const MinedBlock& mb) {
  // Only a block that is the head with its payload applied pays out; one that lost the race
  // leaves the books alone.
  if (!TrimSpace(cfg.PoolConfig).empty() && mb.BecameHead && cfg.Params) {
    recordPoolPayout(cfg.PoolPath, *cfg.Params, mb.Height, mb.Payload);
  }
  writeLine(stdout, Sprintf("[Mine] mined height=%d hash(le)=%s nonce=%d ring_payload_txs=%d marker=%s", mb.Height,
                            hash::Hex32LE(mb.Hash), mb.Nonce, mb.Payload.size(), kMarkerHotplug));
}

void runMiner(const MinerConfig& cfg, const std::function<p2p::Node*()>& node, const Context& stop) {
  const nanoseconds startup = durationJitter(cfg.StartupJitter);
  if (startup.count() > 0) {
    writeLine(stdout, Sprintf("[Mine][R1C17] startup jitter wait=%s marker=%s", FormatDuration(startup), kMarkerHotplug));
    if (stop.WaitFor(startup)) return;
  }
  const nanoseconds interval =
      cfg.Params == nullptr ? cfg.Interval : mineInterval(*cfg.Params, nanoseconds(0), cfg.Interval);
  const unsigned threads = cfg.Threads == 0 ? minerThreadCount() : cfg.Threads;
  HashMeter meter("[Mine]", threads, kHashRateEvery, [](const std::string& l) { writeLine(stdout, l); });
  while (!stop.Done()) {
    p2p::Node* n = node ? node() : nullptr;
    const MineDecision d = mineHotplugSyncSafe(n, cfg.RequirePeers, cfg.SyncSafe, cfg.MaxLag, cfg.MinTipAge);
    if (!d.Allowed) {
      writeLine(stdout, Sprintf("[Mine][R1C17] skipped: %s marker=%s", d.Reason, kMarkerHotplug));
    } else {
      MinedBlock mb = mineNextBlock(cfg.Chain, cfg.Params, n->MP21.get(), cfg.Target.Script, cfg.Target.RingAddress,
                                    cfg.Message, MineOptions{threads, stop, nullptr, &meter, cfg.ChainClock.get()});
      if (!mb.ok()) {
        if (stop.Done()) return;
        writeLine(stdout, Sprintf("[Mine] failed: %v", *mb.err));
      } else {
        n->broadcastInvBlock(mb.Hash, "");
        if (!mb.Payload.empty()) n->BroadcastXolunNativeBlockSidecar(mb.Hash, mb.Payload);
        reportMined(cfg, mb);
      }
    }
    nanoseconds wait = interval + durationJitter(cfg.TickJitter);
    if (wait.count() <= 0) wait = interval;
    if (stop.WaitFor(wait)) return;
  }
}

}  // namespace kwo::cmd
