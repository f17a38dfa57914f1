#include "mempool/transparent.h"

#include <mutex>

#include "mempool/mempool_v21.h"

namespace kwo::mempool {

Status Mempool::AddTx(const wire::TxV1& tx, int64_t /*height*/) {
  std::unique_lock lock(mu);
  // Transparent spends are refused by every block on this chain, and a coinbase never travels
  // alone: whoever relays either breaks the rules.
  if (!tx.IsCoinbase()) return Refuse(RefusalKind::ConsensusInvalid, ErrTransparentNonCoinbase);
  if (TxMap.contains(tx.TxID())) return Refuse(RefusalKind::ConflictPool, ErrAlreadyInMempool);
  return Refuse(RefusalKind::ConsensusInvalid, ErrCoinbaseNotAllowed);
}

std::optional<wire::TxV1> Mempool::GetTx(const Hash32& txid) const {
  std::shared_lock lock(mu);
  auto it = TxMap.find(txid);
  if (it == TxMap.end()) return std::nullopt;
  return it->second.Tx;
}

MempoolStats Mempool::Stats() const {
  std::shared_lock lock(mu);
  return MempoolStats{.Txs = int(TxMap.size()),
                      .Bytes = int64_t(TotalBytes),
                      .Evicted = EvictedTotal,
                      .RejectedLowFee = RejectLowFee};
}

Status AddTx(Mempool* mp, const wire::TxV1& tx, int64_t height) {
  if (mp == nullptr) return Fail(ErrNilMempool);
  return mp->AddTx(tx, height);
}

MempoolStats Stats(const Mempool* mp) { return mp != nullptr ? mp->Stats() : MempoolStats{}; }

}  // namespace kwo::mempool
