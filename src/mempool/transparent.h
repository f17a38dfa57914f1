// The pool of transparent transactions. Spends on this chain are privacy transactions only, so it
// admits nothing: a non-coinbase transparent transaction is pointed to the privacy transaction
// path, and a coinbase never enters a pool. It exists for its callers (relay, RPC, metrics), which
// see an empty pool with zero counters.
//
// Locking: its own reader/writer lock, a leaf taken after the engine lock when both are held; it
// reads no chain state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "params/params.h"
#include "wire/tx.h"

namespace kwo::utxo {
class ChainState;
}

namespace kwo::mempool {

inline const ErrorId ErrTransparentNonCoinbase{
    "transparent non-coinbase tx rejected in PQ-only mempool; use Xolun-v3 native transaction path"};
inline const ErrorId ErrCoinbaseNotAllowed{"coinbase not allowed in mempool"};

struct Entry {
  wire::TxV1 Tx;
};

struct MempoolStats {
  int Txs = 0;
  int64_t Bytes = 0;
  uint64_t Evicted = 0;
  uint64_t RejectedLowFee = 0;
};

class Mempool {
 public:
  Mempool(const params::ChainParams* p, const utxo::ChainState* cs) : Params(p), CS(cs) {}

  mutable SharedMutex mu;
  const params::ChainParams* Params = nullptr;
  const utxo::ChainState* CS = nullptr;
  std::map<Hash32, mempool::Entry> TxMap GUARDED_BY(mu);  // stays empty
  uint32_t TotalWeight GUARDED_BY(mu) = 0;
  uint64_t TotalBytes GUARDED_BY(mu) = 0;
  uint64_t EvictedTotal GUARDED_BY(mu) = 0;
  uint64_t RejectLowFee GUARDED_BY(mu) = 0;

  // Always an error.
  Status AddTx(const wire::TxV1& tx, int64_t height) EXCLUDES(mu);
  // Never found.
  std::optional<wire::TxV1> GetTx(const Hash32& txid) const EXCLUDES(mu);
  MempoolStats Stats() const EXCLUDES(mu);
};

// A missing pool: AddTx answers "nil mempool", Stats zeros.
Status AddTx(Mempool* mp, const wire::TxV1& tx, int64_t height);
MempoolStats Stats(const Mempool* mp);

}  // namespace kwo::mempool
