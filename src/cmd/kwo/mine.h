// Block making: the payout target, the block assembler shared by the node's miner thread and the
// `mine` command, its parallel nonce search, the hot-plug decision that keeps a node from mining
// on a stale tip or racing peers at start-up, and the miner thread itself.
//
// Locking: the assembler takes the chain's engine lock around each engine and pool call (shared
// for reads, exclusive for writes) and holds nothing while it hashes headers, builds mints or
// while the miner announces a block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "chain/chain.h"
#include "chain/payload.h"
#include "params/params.h"
#include "pow/header.h"

namespace kwo::mempool {
class MempoolV21;
}
namespace kwo::p2p {
class Node;
struct SyncSnapshot;
}  // namespace kwo::p2p

namespace kwo::cmd {

class HashMeter;
// The least time between two of the miner's hash-rate lines.
inline constexpr std::chrono::seconds kHashRateEvery{30};

inline const ErrorId ErrChainNoHead{"chain db has no head (genesis not initialized)"};
inline const ErrorId ErrProductionNeedsAddress{"production mining requires -address kwo1... (empty coinbase disabled)"};
inline const ErrorId ErrTransparentPayoutDisabled{
    "transparent mining payout is disabled on mainnet production path; use kwo1..."};
inline const ErrorId ErrMiningStopped{"mining stopped"};

inline constexpr std::string_view kMarkerHotplug = "KWO_R1C17_MINER_HOTPLUG_FAILOVER=1";
inline constexpr std::string_view kMarkerInclusionGatefix = "KWO_R1C22F_MINER_MEMPOOL_V21_INCLUSION_GATEFIX=1";
inline constexpr std::string_view kMarkerSoftVWeightOnly = "KWO_R1C22F_SOFT_VWEIGHT_WARNING_ONLY=1";
inline constexpr std::string_view kMarkerCostBudgetFloor = "KWO_CURRENT_RELEASE_MINER_COST_BUDGET_FLOOR_R1CO=1";
inline constexpr std::string_view kMarkerInclusionDiag = "KWO_R1C22F_MINER_INCLUSION_DIAGNOSTICS=1";
inline constexpr uint64_t kMinerCostBudgetFloor = 5'000'000;
inline constexpr uint64_t kSoftVWeightFigure = 8'000'000;
inline constexpr uint64_t kHardTxVWeightFigure = 75'000'000;

// Where a block's reward goes: the coinbase output script and, for a ring payout, the address.
struct MineTarget {
  Bytes Script;
  std::string RingAddress;  // empty for the archived transparent or empty payouts
};
Result<MineTarget> parseMineTarget(const params::ChainParams& p, std::string_view address);

// A uniform draw in [0, max) from the OS random source; 0 when max is not above 0.
std::chrono::nanoseconds durationJitter(std::chrono::nanoseconds max);
// The draw for one raw 64-bit value: its magnitude, read as unsigned so INT64_MIN works like any
// other value, modulo max.
std::chrono::nanoseconds jitterFromRaw(std::chrono::nanoseconds max, int64_t raw);

struct MineDecision {
  bool Allowed = false;
  std::string Reason;
};
MineDecision mineHotplugSyncDecision(const p2p::SyncSnapshot& s, int peers, bool requirePeers, bool syncSafe,
                                     int64_t maxLag, std::chrono::nanoseconds minTipAge,
                                     std::chrono::system_clock::time_point now);
MineDecision mineHotplugSyncSafe(p2p::Node* node, bool requirePeers, bool syncSafe, int64_t maxLag,
                                 std::chrono::nanoseconds minTipAge);

// CPUs of the process's affinity mask (at least 1).
unsigned minerThreadCount();

// The nonce search: the lowest nonce from 0 whose header meets its bits; after every 2^32 misses
// the header time goes up by one and nextBits(time) gives the bits again. threads workers (0: the
// affinity mask's CPUs) scan chunks in nonce order, and the answer is the one a sequential scan
// gives whatever their count and timing. The header comes back with time, bits and nonce set.
// stop is checked between chunks; once it has ended the search returns ErrMiningStopped. A meter,
// when given, counts the hashes tried and the time spent.
Result<pow::HeaderV1> searchNonce(pow::HeaderV1 h, const params::ChainParams& p,
                                  const std::function<Result<uint32_t>(uint32_t)>& nextBits, unsigned threads,
                                  const Context& stop, uint32_t firstNonce = 0, HashMeter* meter = nullptr);

struct MinedBlock {
  Hash32 Hash{};
  int64_t Height = 0;
  uint32_t Nonce = 0;
  chain::RingPayload Payload;
  // The block was the head after it was stored, with its payload (when any) applied: only then
  // did its transactions leave the pool, and only then is it paid out in the pool's books.
  bool BecameHead = false;
  std::optional<Error> err;  // on error before storing, Hash, Height and Nonce are zero
  bool ok() const { return !err.has_value(); }
};

struct MineOptions {
  unsigned Threads = 0;                 // nonce search workers; 0: the affinity mask's CPUs
  Context Stop = Context::Background();  // ends the nonce search early
  // Called after the nonce search and before the block is stored, with no lock held: where
  // another block may become the head in a running node (tests make it happen here).
  std::function<void()> AfterSearch;
  HashMeter* Meter = nullptr;  // counts the search's hashes; none when null
  // The time written into the block (at least its parent's time + 1); the system clock when null.
  const Clock* ChainClock = nullptr;
};

// Assembles, solves, stores and applies the next block on the head of c. pool may be null (the
// `mine` command); then only the mint (if any) is in the payload.
MinedBlock mineNextBlock(chain::Chain* c, const params::ChainParams* p, mempool::MempoolV21* pool,
                         const Bytes& script, std::string_view ringAddress, std::string_view message,
                         const MineOptions& opt = {}) EXCLUDES(c->engineMu);

// The miner's interval: -mine-interval when above 0, else -mine-every when above 0, else the
// target spacing.
std::chrono::nanoseconds mineInterval(const params::ChainParams& p, std::chrono::nanoseconds every,
                                      std::chrono::nanoseconds interval);

// What node start-up hands the miner thread.
struct MinerConfig {
  std::chrono::nanoseconds StartupJitter = std::chrono::seconds(20);
  std::chrono::nanoseconds TickJitter = std::chrono::seconds(30);
  bool RequirePeers = true;
  bool SyncSafe = true;
  int64_t MaxLag = 0;
  std::chrono::nanoseconds MinTipAge = std::chrono::seconds(3);
  chain::Chain* Chain = nullptr;
  const params::ChainParams* Params = nullptr;
  MineTarget Target;
  std::string Message = "node";
  std::string PoolConfig;  // the -pool-config option; blank: no pool accounting
  std::string PoolPath;    // poolPathFromFlags
  std::chrono::nanoseconds Interval{0};  // mineInterval; 0 or less: the target spacing
  unsigned Threads = 0;
  // The clock whose time goes into mined blocks (a test chain's fast clock); the system clock when
  // null. Every wait of the miner keeps real time.
  std::shared_ptr<const Clock> ChainClock;
};

// The miner thread's body: runs until stop ends. node() is read again before every attempt (the
// node is published after start-up and may be missing at first).
void runMiner(const MinerConfig& cfg, const std::function<p2p::Node*()>& node, const Context& stop);

// The pool bookkeeping of one mined block that became the head (one exclusive cycle over the
// pool file); prints its lines.
void recordPoolPayout(const std::string& poolPath, const params::ChainParams& p, int64_t height,
                      const chain::RingPayload& payload);

// After a mined block was announced: its pool bookkeeping (only when the block became the head
// and a pool file is configured), then the mined line.
void reportMined(const MinerConfig& cfg, const MinedBlock& mb);

// The lines a process writes: each one whole in one write, then flushed.
void writeLine(std::FILE* f, const std::string& line);

}  // namespace kwo::cmd
