// Wallet sync: reading every privacy output of the chain in global-index order, offering each to
// the output scanner and storing what the wallet owns; the rescan that forgets from a height on
// and syncs again; the status report the wallet commands print.
//
// Outputs come from an OutputSource: the local chain database or a node over JSON-RPC. Each batch's
// discoveries are committed before the checkpoint that covers them, so an interrupted sync repeats
// at most the batch in progress, and repeating one changes nothing (the store's upsert keeps what
// it knows).
//
// The checkpoint carries the hash of the block at its height. When a later sync finds another
// block at that height the chain was reorganised under the wallet: it first forgets the outputs of
// the deepest window a reorganisation can replace and reads them again.
//
// Spends: every owned output carries its key image (keyimage.h). Behind the output walk, the sync
// reads the privacy transactions of each block once (the spend scan, from its own stored height)
// and marks spent the owned outputs whose key image a transaction reveals, whoever built it: a
// wallet restored from its words learns in its first sync what it spent before. A block is read
// only once every output up to it is stored, so a spend is never read before the output it
// spends. A reorganisation or a rescan makes the spends of the replaced blocks unspent again and
// reads those blocks anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "rpcclient/client.h"
#include "wire/xolun/native_tx.h"

namespace kwo::chain {
class Chain;
}

namespace kwo::wallet {

inline const ErrorId ErrNilOutputSource{"nil output source"};
inline const ErrorId ErrChainStateUnavailable{"xolunnative chainstate unavailable"};
inline const ErrorId ErrWalletMLKEMPrivMissing{"wallet ML-KEM private key missing"};
inline const ErrorId ErrBadWalletMLKEMPriv{"bad wallet ML-KEM private key"};
// A source that cannot list a block's transactions (a node without the payload method): the sync
// reads outputs as before and leaves the spend scan where it stood.
inline const ErrorId ErrBlockSpendsUnsupported{"block transactions not served by this source"};

// How far back a sync re-reads when the block under its checkpoint changed: the deepest
// reorganisation the chain accepts.
inline constexpr uint64_t kReorgRewindDepth = 144;
inline constexpr uint64_t kDefaultSyncBatch = 512;
// Range size of the first-index search.
inline constexpr uint64_t kFirstGIDXSearchBatch = 1024;

// One chain output as the sync sees it.
struct OutputRecord {
  uint64_t GIDX = 0;
  uint64_t Height = 0;
  Hash32 TxID{};
  uint32_t Vout = 0;
  wire::TxOutXolunNative Output;
};

struct SyncProgress {
  uint64_t StartGIDX = 0;
  uint64_t CurrentGIDX = 0;
  uint64_t TotalOuts = 0;
  uint64_t Processed = 0;
  uint64_t Discovered = 0;
};
using SyncProgressFunc = std::function<void(const SyncProgress&)>;

// One privacy transaction of a block as the spend scan sees it: its id and the key images its
// inputs reveal.
struct BlockSpend {
  Hash32 TxID{};
  std::vector<Hash32> KeyImages;
};

class OutputSource {
 public:
  virtual ~OutputSource() = default;
  // Number of privacy outputs (indexes 0 to count-1).
  virtual Result<uint64_t> GetOutCount() = 0;
  // An absent index is nullopt without error.
  virtual Result<std::optional<OutputRecord>> GetOutputRecord(uint64_t gidx) = 0;
  // Up to limit records from start in ascending order (limit 0: the source's default); *total is
  // the source's output count. On error *records holds what was read before it.
  virtual Status GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                                 uint64_t* total) = 0;
  // The canonical block hash at height; nullopt when the chain has no block there.
  virtual Result<std::optional<Hash32>> GetBlockHash(uint64_t height) = 0;
  // The privacy transactions of the canonical block at height (its ring payload; none when the
  // block has no payload); nullopt when the chain has no block there.
  virtual Result<std::optional<std::vector<BlockSpend>>> GetBlockSpends(uint64_t height) = 0;

  // What the sync reads next, for a source whose reads wait on a network: the range it asks for
  // after the one in hand, and the blocks it reads in order, from `from` through `through`. The
  // source may fetch them meanwhile; the reads themselves answer as ever.
  virtual void WillReadOutputs(uint64_t /*start*/, uint64_t /*limit*/) {}
  virtual void WillReadBlocks(uint64_t /*from*/, uint64_t /*through*/) {}
};

// The local chain's privacy output set; each read takes its own shared hold of the engine lock.
class chainOutputSource final : public OutputSource {
 public:
  explicit chainOutputSource(chain::Chain* c) : Chain(c) {}
  chain::Chain* Chain;

  Result<uint64_t> GetOutCount() override;
  Result<std::optional<OutputRecord>> GetOutputRecord(uint64_t gidx) override;
  Status GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                         uint64_t* total) override;
  Result<std::optional<Hash32>> GetBlockHash(uint64_t height) override;
  Result<std::optional<std::vector<BlockSpend>>> GetBlockSpends(uint64_t height) override;
};

// A node over JSON-RPC; each call runs under the client's time-out. The node's "invalid params"
// answer (-32602) to a single-record or block query means not found.
//
// Told what comes next, it fetches while the sync scans: the next output range on a thread of its
// own, and the announced blocks a few at a time, at most a short window ahead of the one the sync
// reads. A fetched answer is handed out only to the read it was fetched for, in the order
// announced; any other read drops what was fetched ahead and asks the node itself.
class RPCOutputSource final : public OutputSource {
 public:
  explicit RPCOutputSource(rpcclient::Client* c);
  ~RPCOutputSource() override;
  RPCOutputSource(const RPCOutputSource&) = delete;
  RPCOutputSource& operator=(const RPCOutputSource&) = delete;
  rpcclient::Client* Client;

  Result<uint64_t> GetOutCount() override;
  Result<std::optional<OutputRecord>> GetOutputRecord(uint64_t gidx) override;
  Status GetOutputsRange(uint64_t start, uint64_t limit, std::vector<OutputRecord>* records,
                         uint64_t* total) override;
  Result<std::optional<Hash32>> GetBlockHash(uint64_t height) override;
  Result<std::optional<std::vector<BlockSpend>>> GetBlockSpends(uint64_t height) override;
  void WillReadOutputs(uint64_t start, uint64_t limit) override;
  void WillReadBlocks(uint64_t from, uint64_t through) override;

 private:
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
};

// Syncs from the stored position; limit 0 reads to the tip, batch 0 means 512. Returns the number
// of owned outputs discovered in this call, also alongside an error.
struct SyncOutcome {
  uint64_t Discovered = 0;
  std::optional<Error> Err;
  bool ok() const { return !Err.has_value(); }
};
SyncOutcome SyncRingWalletFromSource(OutputSource* source, const std::string& walletDir, uint64_t limit,
                                     uint64_t batch, const SyncProgressFunc& progress);
// Forgets the outputs at startHeight and above and syncs again from the first output at or above it.
SyncOutcome RescanRingWalletFromSource(OutputSource* source, const std::string& walletDir, uint64_t startHeight,
                                       uint64_t batch, const SyncProgressFunc& progress);
// The rescan over the node, then a refresh of the sent transactions (its outcome ignored).
SyncOutcome RescanRingWalletFromRPC(rpcclient::Client* client, const std::string& walletDir, uint64_t startHeight,
                                    uint64_t batch, const SyncProgressFunc& progress);

// The first global index at or above height (the total when none is); a linear walk from 0.
Result<uint64_t> findFirstGIDXForHeight(OutputSource* source, uint64_t height);

// KWO_V19_CUTOVER_HEIGHT, else KWO_V19_STATE_MIGRATION_CUTOVER_HEIGHT; 0 when empty or not a number.
uint64_t v19CutoverHeightCO();

// The status report, members in ascending name order. Fails only when the wallet cannot be opened.
Result<json::Value> RingWalletStatus(const std::string& walletDir);

}  // namespace kwo::wallet
