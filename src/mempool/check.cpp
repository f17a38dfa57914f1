// The pool's consistency check (check.h).
#include <climits>

#include "base/gofmt.h"
#include "base/hex.h"
#include "mempool/check.h"
#include "mempool/mempool_v21.h"

namespace kwo::mempool {

namespace {

Error Broken(const ErrorId& id, const std::string& detail) { return Error(id, std::string(id.text) + ": " + detail); }

}  // namespace

// The age list and the reason map must describe the same set. Equal sizes alone would not show
// that, so each list node must also be the very node its slot points back to. A txid listed twice
// fails here, since its slot can point to only one of the two nodes.
Status RejectMemory::Check() const {
  if (byTxID_.size() > capacity_) {
    return Fail(Broken(ErrCheckRejectBound, Sprintf("size=%d capacity=%d", byTxID_.size(), capacity_)));
  }
  if (order_.size() != byTxID_.size()) {
    return Fail(Broken(ErrCheckRejectOrder, Sprintf("order=%d reasons=%d", order_.size(), byTxID_.size())));
  }
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    const auto slot = byTxID_.find(*it);
    if (slot == byTxID_.end() || slot->second.age != it) {
      return Fail(Broken(ErrCheckRejectOrder, "txid=" + HexEncode(*it)));
    }
  }
  return Ok();
}

// Recomputes from the entries what AddTx and RemoveTx maintain step by step, then compares. It
// stops at the first mismatch and changes nothing.
Status MempoolV21::Check() const {
  uint64_t bytes = 0, weight = 0, vweight = 0;
  for (const auto& [id, e] : TxMap) {
    if (e.TxID != id) return Fail(Broken(ErrCheckEntryKey, "key=" + HexEncode(id) + " entry=" + HexEncode(e.TxID)));
    // Clamped the same way as in AddTx, so an encoding longer than 32 bits can count still agrees
    // with its stored weight.
    const uint32_t w = e.RawBytes > UINT32_MAX ? UINT32_MAX : uint32_t(e.RawBytes);
    if (e.Fee != e.Tx.Fee || e.Weight != w) {
      return Fail(Broken(ErrCheckEntryFields, Sprintf("txid=%s fee=%d/%d weight=%d raw=%d", HexEncode(id), e.Fee,
                                                      e.Tx.Fee, e.Weight, e.RawBytes)));
    }
    // Admission saturates its sums; a pool that reaches 2^64 of anything is broken anyway.
    bytes += e.RawBytes;
    weight += e.Weight;
    vweight += e.VWeight;
    // Forward direction: each input's key image must map to this entry. Two pooled entries sharing
    // an image would fail, because the map can name only one of them.
    for (const auto& in : e.Tx.Vin) {
      const auto k = KeyImageSpend.find(in.KeyImage);
      if (k == KeyImageSpend.end() || k->second != id) {
        return Fail(Broken(ErrCheckKeyImageUnmapped, "txid=" + HexEncode(id) + " key_image=" + HexEncode(in.KeyImage)));
      }
    }
  }
  if (bytes != TotalBytes) return Fail(Broken(ErrCheckTotalBytes, Sprintf("total=%d sum=%d", TotalBytes, bytes)));
  if (weight != TotalWeight) return Fail(Broken(ErrCheckTotalWeight, Sprintf("total=%d sum=%d", TotalWeight, weight)));
  if (vweight != TotalVWeight) {
    return Fail(Broken(ErrCheckTotalVWeight, Sprintf("total=%d sum=%d", TotalVWeight, vweight)));
  }

  // Reverse direction: a mapping left behind after its transaction went would make AddTx refuse a
  // valid spend as a pool conflict.
  for (const auto& [ki, txid] : KeyImageSpend) {
    const auto it = TxMap.find(txid);
    bool spends = false;
    if (it != TxMap.end()) {
      for (const auto& in : it->second.Tx.Vin) spends = spends || in.KeyImage == ki;
    }
    if (!spends) return Fail(Broken(ErrCheckKeyImageStale, "key_image=" + HexEncode(ki) + " txid=" + HexEncode(txid)));
  }

  // The limits evictIfNeeded enforces after every admission.
  const uint64_t txLimit = Params != nullptr ? Params->MaxMempoolTxs : 0;
  const uint64_t byteLimit =
      Params != nullptr && Params->MaxMempoolBytes != 0 ? Params->MaxMempoolBytes : kDefaultMaxMempoolBytes;
  // Must use the same limits as evictIfNeeded, or a pool it leaves alone would be reported here. A
  // txLimit of 0 means no limit on the count.
  if ((txLimit != 0 && TxMap.size() > txLimit) || TotalBytes > byteLimit || largeTxCount() > kMaxLargeTxs) {
    return Fail(Broken(ErrCheckCapacity, Sprintf("txs=%d/%d bytes=%d/%d large=%d/%d", TxMap.size(), txLimit,
                                                 TotalBytes, byteLimit, largeTxCount(), kMaxLargeTxs)));
  }
  return Rejects.Check();
}

}  // namespace kwo::mempool
