#include "mining/template.h"

#include "base/checked.h"

namespace kwo::mining {

Result<TemplateV21> BuildTemplateV21(const mempool::MempoolV21* pool, uint32_t maxWeight, uint64_t maxCost) {
  if (pool == nullptr) return Fail(mempool::ErrNilMempool);
  mempool::SelectionV21 sel = pool->SelectForBlockV21WithDiagnostics(maxWeight, maxCost);
  TemplateV21 t;
  for (size_t i = 0; i < sel.Txs.size(); ++i) {
    const wire::XolunNativeTxV1& tx = sel.Txs[i];
    t.TotalFees = SaturatingAdd(t.TotalFees, tx.Fee);
    const mempool::EntryV21* pooled = pool->Pooled(sel.TxIDs[i]);
    // The pooled entry holds the transaction's Weight already; the selection keeps the sum within
    // maxWeight, so it cannot saturate.
    t.TotalWeight = SaturatingAdd(t.TotalWeight, pooled ? pooled->Weight : tx.Weight());
    if (pooled) t.TotalCost = SaturatingAdd(t.TotalCost, pooled->Cost.Total);
  }
  t.Txns = std::move(sel.Txs);
  t.InclusionDiagnostics = std::move(sel.Diagnostics);
  return t;
}

}  // namespace kwo::mining
